// Open file description locks (F_OFD_SETLK): per handle, unlike F_SETLK and
// lockf, whose locks belong to the process, never conflict within it and all
// vanish when any descriptor of the file is closed.

#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "platform/posix/file_hooks.hpp"
#include "platform/posix/syscall.hpp"

namespace movra::platform {
namespace {

int set_lock(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end of the file, however long it grows
  lock.l_pid = 0;  // required for OFD locks
  return ::fcntl(fd, F_OFD_SETLK, &lock);
}

}  // namespace

std::expected<FileLock, IoError> FileLock::open(const std::filesystem::path& path) {
  const auto opened =
      posix::retry_eintr([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666); });
  if (!opened.ok()) return std::unexpected(IoError{opened.error, "open lock file"});
  posix::record_disk_change("create", path);
  return FileLock(opened.value);
}

std::expected<void, LockError> FileLock::try_lock(LockMode mode) {
  const short type = mode == LockMode::Shared ? F_RDLCK : F_WRLCK;
  const auto locked = posix::retry_eintr([&] { return set_lock(static_cast<int>(handle_), type); });
  if (locked.ok()) return {};
  const bool busy = locked.error == EAGAIN || locked.error == EACCES;
  return std::unexpected(LockError{busy, IoError{locked.error, "lock file"}});
}

void FileLock::unlock() noexcept {
  if (handle_ != -1) (void)set_lock(static_cast<int>(handle_), F_UNLCK);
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
