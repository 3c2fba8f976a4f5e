// Open file description locks (F_OFD_SETLK): per handle, unlike F_SETLK and
// lockf, whose locks belong to the process, never conflict within it and all
// vanish when any descriptor of the file is closed.

#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/posix/file_hooks.hpp"
#include "platform/posix/syscall.hpp"

namespace movra::platform {
namespace {

// `length` 0: to the end of the file, however long it grows.
int set_lock(int fd, short type, std::uint64_t start = 0, std::uint64_t length = 0,
             int command = F_OFD_SETLK) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(start);
  lock.l_len = static_cast<off_t>(length);
  lock.l_pid = 0;  // required for OFD locks
  return ::fcntl(fd, command, &lock);
}

short lock_type(LockMode mode) { return mode == LockMode::Shared ? F_RDLCK : F_WRLCK; }

bool busy_code(int code) { return code == EAGAIN || code == EACCES; }

}  // namespace

std::expected<FileLock, IoError> FileLock::open(const std::filesystem::path& path) {
  const auto opened =
      posix::retry_eintr([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666); });
  if (!opened.ok()) return std::unexpected(IoError{opened.error, "open lock file"});
  posix::record_disk_change(testing::DiskEventKind::Create, path);
  return FileLock(opened.value);
}

std::expected<void, LockError> FileLock::try_lock(LockMode mode) {
  const auto locked =
      posix::retry_eintr([&] { return set_lock(static_cast<int>(handle_), lock_type(mode)); });
  if (locked.ok()) return {};
  return std::unexpected(LockError{busy_code(locked.error), IoError{locked.error, "lock file"}});
}

void FileLock::unlock() noexcept {
  if (handle_ != -1) (void)set_lock(static_cast<int>(handle_), F_UNLCK);
}

std::expected<void, IoError> FileLock::wait_lock_byte(LockMode mode, std::uint64_t offset) {
  const auto locked = posix::retry_eintr(
      [&] { return set_lock(static_cast<int>(handle_), lock_type(mode), offset, 1, F_OFD_SETLKW); });
  if (locked.ok()) return {};
  return std::unexpected(IoError{locked.error, "lock file"});
}

std::expected<void, LockError> FileLock::try_lock_byte(LockMode mode, std::uint64_t offset) {
  const auto locked =
      posix::retry_eintr([&] { return set_lock(static_cast<int>(handle_), lock_type(mode), offset, 1); });
  if (locked.ok()) return {};
  return std::unexpected(LockError{busy_code(locked.error), IoError{locked.error, "lock file"}});
}

void FileLock::unlock_byte(std::uint64_t offset) noexcept {
  if (handle_ != -1) (void)set_lock(static_cast<int>(handle_), F_UNLCK, offset, 1);
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() { close(); }

void FileLock::close() noexcept {
  if (handle_ != -1) {
    posix::close_fd(static_cast<int>(handle_));
    handle_ = -1;
  }
}

}  // namespace movra::platform
