#pragma once

// Shared by the POSIX backend only: the one way this backend calls the OS.

#include <cerrno>
#include <string_view>

namespace movra::platform::posix {

// The outcome of one system call: its return value and, when it failed,
// errno read right after the call (before anything else can overwrite it).
template <class R>
struct SysResult {
  R value;
  int error;  // 0 on success
  bool ok() const { return error == 0; }
};

// Runs `call` (returning -1 and setting errno on failure) until it ends with
// anything but EINTR. Never use for close(): Linux releases the descriptor
// even when close reports EINTR, so a retry could close someone else's.
template <class Call>
auto retry_eintr(Call call) -> SysResult<decltype(call())> {
  for (;;) {
    auto value = call();
    if (value != -1) {
      return {value, 0};
    }
    const int error = errno;
    if (error != EINTR) {
      return {value, error};
    }
  }
}

// close() once, ignoring its outcome (see retry_eintr).
void close_fd(int fd) noexcept;

// Writes all of `text` to `fd` with SIGPIPE blocked for the calling thread,
// so a closed pipe cannot kill the host; a SIGPIPE our own write raised is
// consumed before the old mask returns. 0 when every byte was written, else
// the error of the failing step (EIO for a write that took no byte).
int write_all_no_sigpipe(int fd, std::string_view text) noexcept;
// The same on standard error, best effort: errors are dropped.
void write_stderr_no_sigpipe(std::string_view text) noexcept;

}  // namespace movra::platform::posix
