// Standard input for the POSIX backend: the kind of a descriptor, a poll with
// a zero timeout and FIONREAD for what is waiting, and one plain read.

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "platform/console.hpp"
#include "platform/posix/syscall.hpp"

namespace movra::platform {

bool is_terminal(int fd) noexcept { return ::isatty(fd) == 1; }

bool is_foreground_terminal(int fd) noexcept {
  if (!is_terminal(fd)) return false;
  // Fails (ENOTTY) for a terminal that is not our controlling one.
  const pid_t foreground = ::tcgetpgrp(fd);
  return foreground != -1 && foreground == ::getpgrp();
}

InputKind input_kind(int fd) noexcept {
  if (is_terminal(fd)) return InputKind::Terminal;
  struct stat status {};
  if (::fstat(fd, &status) != 0) return InputKind::Other;
  if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) return InputKind::Pipe;
  return InputKind::Other;
}

std::expected<InputReadiness, int> input_readiness(int fd) noexcept {
  pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
  const auto polled = posix::retry_eintr([&] { return ::poll(&entry, 1, 0); });
  if (!polled.ok()) return std::unexpected(polled.error);
  if (polled.value == 0) return InputReadiness{};
  if ((entry.revents & POLLNVAL) != 0) return std::unexpected(EBADF);
  int count = 0;
  if (::ioctl(fd, FIONREAD, &count) != 0) return std::unexpected(errno);
  return InputReadiness{.available = count > 0 ? static_cast<std::size_t>(count) : 0,
                        .readable = (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0};
}

std::expected<std::size_t, int> read_input(int fd, std::span<char> buffer) noexcept {
  const auto got = posix::retry_eintr([&] { return ::read(fd, buffer.data(), buffer.size()); });
  if (!got.ok()) return std::unexpected(got.error);
  return static_cast<std::size_t>(got.value);
}

}  // namespace movra::platform
