// The file steps of the POSIX backend that every file call shares.

#include "platform/posix/file_steps.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/posix/entries.hpp"
#include "platform/posix/file_hooks.hpp"
#include "platform/posix/io_failure.hpp"
#include "platform/posix/syscall.hpp"

namespace movra::platform::posix {

int status_at(int folder, const char* name, LinkRule links, struct stat& info) noexcept {
  const int flags = links == LinkRule::Follow ? 0 : AT_SYMLINK_NOFOLLOW;
  return retry_eintr([&] { return ::fstatat(folder, name, &info, flags); }).error;
}

// Only ENOENT counts as absence. Other failures, such as ENOTDIR when a parent in the path is a
// file, come back as errors, so an entry that could not be inspected is not taken for a missing
// one.
std::expected<std::optional<EntryKind>, IoError> kind_at(int folder, const char* name, LinkRule links,
                                                         const char* context) {
  struct stat info {};
  if (const int error = status_at(folder, name, links, info); error != 0) {
    if (error == ENOENT) return std::optional<EntryKind>();
    return fail(error, context);
  }
  return std::optional<EntryKind>(kind_of_mode(info.st_mode));
}

std::expected<OpenedFile, IoError> open_file_at(int folder, const char* name, int access, LinkRule links) {
  const int flags = access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links == LinkRule::Follow ? 0 : O_NOFOLLOW);
  // The mode matters only when `access` holds O_CREAT; openat ignores it otherwise.
  const auto opened = retry_eintr([&] { return ::openat(folder, name, flags, kFileMode); });
  if (!opened.ok()) return fail(opened.error, "open file");
  OpenedFile file{opened.value, {}};
  // Asked of the descriptor, not of the name: the name may lead to another file by now, while
  // `info` must describe the one opened.
  const auto got = retry_eintr([&] { return ::fstat(file.fd, &file.info); });
  if (!got.ok()) {
    close_fd(file.fd);
    return fail(got.error, "inspect file");
  }
  return file;
}

std::expected<OpenedFile, IoError> open_regular_file_at(int folder, const char* name, LinkRule links) {
  auto file = open_file_at(folder, name, O_RDONLY, links);
  // A failed open returns here too, with its own error; testing it first keeps `file->info` from
  // being read without a value.
  if (!file || S_ISREG(file->info.st_mode)) return file;
  close_fd(file->fd);
  // The system lets a folder be opened read-only, so EISDIR has to be produced here.
  return fail(S_ISDIR(file->info.st_mode) ? EISDIR : EINVAL, "open file");
}

std::expected<void, IoError> read_chunks(int fd, std::span<std::byte> buffer,
                                         const std::function<void(std::span<const std::byte>)>& on_chunk) {
  // An empty buffer ends at once with success and nothing read. Each read fills the same buffer
  // from its start, so `on_chunk` must use or copy its span before it returns.
  while (!buffer.empty()) {
    const auto got = retry_eintr([&] { return ::read(fd, buffer.data(), buffer.size()); });
    if (!got.ok()) return fail(got.error, "read file");
    if (got.value == 0) break;
    on_chunk(std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(got.value)));
  }
  return {};
}

std::expected<void, IoError> read_to_end(int fd, std::string& out) {
  std::vector<std::byte> buffer(64 * 1024);
  // Chunks are appended as they arrive: after a failed read `out` still holds its old content plus
  // what was read before the failure.
  return read_chunks(fd, buffer, [&](std::span<const std::byte> chunk) {
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  });
}

// `written` is kept current on failure as well. For 10 bytes where the first write takes 6 and the
// second fails, the errno is returned with `written` at 6.
int write_fully(int fd, std::string_view bytes, std::size_t& written) noexcept {
  written = 0;
  while (written < bytes.size()) {
    const auto wrote =
        retry_eintr([&] { return ::write(fd, bytes.data() + written, bytes.size() - written); });
    if (!wrote.ok()) return wrote.error;
    if (wrote.value == 0) return EIO;
    written += static_cast<std::size_t>(wrote.value);
  }
  return 0;
}

std::expected<void, IoError> flush_handle(int fd, const char* context, testing::DiskEventKind kind,
                                          const std::filesystem::path* path) {
  const int fault = take_file_fault(testing::FileFaultStep::Sync);
  // An armed fault takes the place of fsync, and both outcomes share the check below, so a failed
  // flush is not recorded.
  const auto synced = fault != 0 ? SysResult<int>{-1, fault} : retry_eintr([&] { return ::fsync(fd); });
  if (!synced.ok()) return fail(synced.error, context);
  if (path != nullptr) {
    record_disk_event(kind, *path);
  } else {
    record_file_flush(fd);
  }
  return {};
}

}  // namespace movra::platform::posix
