// Tree walking without following links, for the POSIX backend.

#include "platform/file_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/posix/file_faults.hpp"
#include "platform/posix/syscall.hpp"

namespace movra::platform {
namespace {

namespace fs = std::filesystem;

std::unexpected<IoError> fail(int code, const char* context) {
  return std::unexpected(IoError{code, context});
}

EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

}  // namespace

std::expected<std::optional<EntryKind>, IoError> entry_kind(const fs::path& path) {
  struct stat info {};
  const auto got = posix::retry_eintr([&] { return ::lstat(path.c_str(), &info); });
  if (!got.ok()) {
    if (got.error == ENOENT) return std::optional<EntryKind>();
    return fail(got.error, "inspect path");
  }
  return std::optional<EntryKind>(kind_of(info.st_mode));
}

std::expected<ReadFile, IoError> ReadFile::open_no_follow(const fs::path& path) {
  const auto opened = posix::retry_eintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
  if (!opened.ok()) return fail(opened.error, "open file");
  struct stat info {};
  const auto got = posix::retry_eintr([&] { return ::fstat(opened.value, &info); });
  if (!got.ok()) {
    posix::close_fd(opened.value);
    return fail(got.error, "inspect file");
  }
  return ReadFile(opened.value, kind_of(info.st_mode), static_cast<std::uint64_t>(info.st_size));
}

std::expected<std::size_t, IoError> ReadFile::read(std::span<std::byte> out) {
  const auto got =
      posix::retry_eintr([&] { return ::read(static_cast<int>(handle_), out.data(), out.size()); });
  if (!got.ok()) return fail(got.error, "read file");
  return static_cast<std::size_t>(got.value);
}

std::expected<std::string, IoError> ReadFile::read_to_end() {
  std::string out;
  out.reserve(static_cast<std::size_t>(size_));
  char chunk[64 * 1024];
  while (true) {
    const auto got =
        posix::retry_eintr([&] { return ::read(static_cast<int>(handle_), chunk, sizeof chunk); });
    if (!got.ok()) return fail(got.error, "read file");
    if (got.value == 0) return out;
    out.append(chunk, static_cast<std::size_t>(got.value));
  }
}

std::expected<void, IoError> ReadFile::sync() {
  const int fault = posix::take_file_fault(FileFaultStep::Sync);
  const auto synced = fault != 0 ? posix::SysResult<int>{-1, fault}
                                 : posix::retry_eintr([&] { return ::fsync(static_cast<int>(handle_)); });
  if (!synced.ok()) return fail(synced.error, "sync file");
  return {};
}

ReadFile::ReadFile(ReadFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), kind_(other.kind_), size_(other.size_) {}

ReadFile& ReadFile::operator=(ReadFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
    kind_ = other.kind_;
    size_ = other.size_;
  }
  return *this;
}

ReadFile::~ReadFile() { close(); }

void ReadFile::close() noexcept {
  if (handle_ != -1) {
    posix::close_fd(static_cast<int>(handle_));
    handle_ = -1;
  }
}

std::expected<void, IoError> remove_file(const fs::path& path) {
  const auto removed = posix::retry_eintr([&] { return ::unlink(path.c_str()); });
  if (!removed.ok()) return fail(removed.error, "remove file");
  return {};
}

std::expected<void, IoError> remove_empty_directory(const fs::path& path) {
  const auto removed = posix::retry_eintr([&] { return ::rmdir(path.c_str()); });
  if (!removed.ok()) return fail(removed.error, "remove directory");
  return {};
}

}  // namespace movra::platform
