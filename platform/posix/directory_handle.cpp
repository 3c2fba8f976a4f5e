// Descriptor-relative tree building for the POSIX backend: mkdirat, and
// openat with O_NOFOLLOW for every component.

#include "platform/directory_handle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "platform/posix/entries.hpp"
#include "platform/posix/file_hooks.hpp"
#include "platform/posix/syscall.hpp"

namespace movra::platform {

std::expected<void, IoError> NewFile::write_all(std::span<const std::byte> bytes) {
  if (const int fault = posix::take_file_fault(testing::FileFaultStep::Write); fault != 0) {
    return std::unexpected(IoError{fault, "write file"});
  }
  while (!bytes.empty()) {
    const auto written = posix::retry_eintr([&] { return ::write(fd_, bytes.data(), bytes.size()); });
    if (written.ok() && written.value > 0 && posix::recording_every_change()) {
      posix::record_write_at(fd_, std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::size_t>(written.value)));
    }
    if (!written.ok()) {
      return std::unexpected(IoError{written.error, "write file"});
    }
    if (written.value == 0) {
      return std::unexpected(IoError{EIO, "write file"});  // no progress would loop for ever
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written.value));
  }
  return {};
}

std::expected<void, IoError> NewFile::sync() {
  if (const int fault = posix::take_file_fault(testing::FileFaultStep::Sync); fault != 0) {
    return std::unexpected(IoError{fault, "flush file"});
  }
  const auto synced = posix::retry_eintr([&] { return ::fsync(fd_); });
  if (!synced.ok()) {
    return std::unexpected(IoError{synced.error, "flush file"});
  }
  posix::record_file_flush(fd_);
  return {};
}

std::expected<void, IoError> NewFile::close() {
  if (fd_ < 0) {
    return {};
  }
  // Linux releases the descriptor even when close fails: report, never retry.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) {
    return std::unexpected(IoError{errno, "close file"});
  }
  return {};
}

NewFile::NewFile(NewFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      posix::close_fd(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

NewFile::~NewFile() {
  if (fd_ >= 0) {
    posix::close_fd(fd_);
  }
}

std::expected<DirectoryHandle, IoError> DirectoryHandle::open(const std::filesystem::path& path) {
  const auto opened =
      posix::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (!opened.ok()) {
    return std::unexpected(IoError{opened.error, "open directory"});
  }
  return DirectoryHandle(opened.value);
}

std::expected<DirectoryHandle, IoError> DirectoryHandle::open_or_create_child(std::string_view name) const {
  if (!posix::is_single_component(name)) {
    return std::unexpected(IoError{EINVAL, "create directory"});
  }
  const std::string child(name);
  const auto made = posix::retry_eintr([&] { return ::mkdirat(fd_, child.c_str(), posix::kFolderMode); });
  if (!made.ok() && made.error != EEXIST) {
    return std::unexpected(IoError{made.error, "create directory"});
  }
  if (made.ok()) posix::record_disk_change_at(testing::DiskEventKind::MakeDirectory, fd_, child);
  const auto opened = posix::retry_eintr(
      [&] { return ::openat(fd_, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (!opened.ok()) {
    return std::unexpected(IoError{opened.error, "create directory"});
  }
  return DirectoryHandle(opened.value);
}

std::expected<DirectoryHandle, IoError> DirectoryHandle::open_child(std::string_view name) const {
  if (!posix::is_single_component(name)) {
    return std::unexpected(IoError{EINVAL, "open directory"});
  }
  const std::string child(name);
  const auto opened = posix::retry_eintr(
      [&] { return ::openat(fd_, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (!opened.ok()) {
    return std::unexpected(IoError{opened.error, "open directory"});
  }
  return DirectoryHandle(opened.value);
}

std::expected<NewFile, IoError> DirectoryHandle::create_file(std::string_view name) const {
  if (!posix::is_single_component(name)) {
    return std::unexpected(IoError{EINVAL, "create file"});
  }
  if (const int fault = posix::take_file_fault(testing::FileFaultStep::Create); fault != 0) {
    return std::unexpected(IoError{fault, "create file"});
  }
  const std::string child(name);
  const auto opened = posix::retry_eintr([&] {
    return ::openat(fd_, child.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                    posix::kFileMode);
  });
  if (!opened.ok()) {
    return std::unexpected(IoError{opened.error, "create file"});
  }
  posix::record_disk_change_at(testing::DiskEventKind::Create, fd_, child);
  return NewFile(opened.value);
}

DirectoryHandle::DirectoryHandle(DirectoryHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DirectoryHandle& DirectoryHandle::operator=(DirectoryHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      posix::close_fd(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DirectoryHandle::~DirectoryHandle() {
  if (fd_ >= 0) {
    posix::close_fd(fd_);
  }
}

}  // namespace movra::platform
