// The POSIX backend's shared call helpers and OS error texts.

#include "platform/posix/syscall.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/fs.hpp"

namespace movra::platform {
namespace {

// strerror() is not thread-safe; strerror_r comes in two flavours depending
// on the feature macros, and overloads pick whichever this libc declares.
[[maybe_unused]] std::string strerror_result(int result, const char* buffer, int code) {
  if (result != 0) {
    return "Unknown error " + std::to_string(code);
  }
  return buffer;
}
[[maybe_unused]] std::string strerror_result(const char* result, const char*, int) { return result; }

std::string system_message(int code) {
  char buffer[256] = {};
  return strerror_result(::strerror_r(code, buffer, sizeof buffer), buffer, code);
}

}  // namespace

std::string os_error_text(int code) {
  return system_message(code) + " (os error " + std::to_string(code) + ")";
}

std::string IoError::text() const { return detail.empty() ? os_error_text(code) : detail; }

std::string IoError::message() const { return context + ": " + text(); }

namespace posix {

void close_fd(int fd) noexcept {
  if (fd >= 0) {
    ::close(fd);
  }
}

int write_all_no_sigpipe(int fd, std::string_view text) noexcept {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);

  // A SIGPIPE already pending belongs to someone else: leave it be. One
  // raised by our write is consumed below, before the old mask returns.
  sigset_t pending;
  sigemptyset(&pending);
  const bool was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;

  sigset_t previous;
  if (const int blocked = pthread_sigmask(SIG_BLOCK, &pipe_only, &previous); blocked != 0) {
    return blocked;  // cannot make the write safe: better lose the line
  }

  int failure = 0;
  bool raised = false;
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const auto written = retry_eintr([&] { return ::write(fd, data, left); });
    if (!written.ok() || written.value == 0) {
      failure = written.ok() ? EIO : written.error;
      raised = written.error == EPIPE;
      break;
    }
    data += written.value;
    left -= static_cast<std::size_t>(written.value);
  }

  if (raised && !was_pending) {
    const timespec no_wait{};
    retry_eintr([&] { return ::sigtimedwait(&pipe_only, nullptr, &no_wait); });
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return failure;
}

void write_stderr_no_sigpipe(std::string_view text) noexcept { write_all_no_sigpipe(STDERR_FILENO, text); }

}  // namespace posix
}  // namespace movra::platform
