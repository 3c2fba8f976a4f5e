// Open file description locks (F_OFD_SETLK), Linux's lock of an open handle:
// unlike F_SETLK and lockf, whose locks belong to the process, never
// conflict within it and all vanish when any descriptor of the file is
// closed. Never F_OFD_SETLKW: a wait in the OS has no bound (file_lock.hpp).

#include <fcntl.h>

#include "platform/posix/syscall.hpp"
#include "platform/posix/system_calls.hpp"

namespace movra::platform::posix {

int set_handle_lock(int fd, short type, std::uint64_t start, std::uint64_t length) noexcept {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(start);
  lock.l_len = static_cast<off_t>(length);
  lock.l_pid = 0;  // required for OFD locks
  return retry_eintr([&] { return ::fcntl(fd, F_OFD_SETLK, &lock); }).error;
}

}  // namespace movra::platform::posix
