// The tests' pseudo-terminal.
#include "platform/testing/pseudo_terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <string>

#include "platform/posix/terminal_mode.hpp"

namespace movra::platform::testing {

int open_as_controlling_terminal(const std::string& port) {
  if (::setsid() == -1) return -1;
  // A session leader without a terminal acquires the first one it opens
  // without O_NOCTTY.
  const int fd = ::open(port.c_str(), O_RDWR);
  if (fd < 0) return -1;
  termios mode{};
  if (::tcgetattr(fd, &mode) != 0) return -1;
  mode.c_lflag |= ICANON | ECHO;
  mode.c_iflag |= ICRNL | IUTF8;
  if (::tcsetattr(fd, TCSANOW, &mode) != 0) return -1;
  return fd;
}

namespace {

int open_by_name(const std::string& port) {
  int fd = -1;
  do {
    fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::optional<std::string> settings_text_of(int fd) {
  const auto mode = posix::TerminalMode::read(fd);
  if (!mode) return std::nullopt;
  return mode->text();
}

}  // namespace

std::optional<std::string> terminal_settings_text(const std::string& port) {
  const int fd = open_by_name(port);
  if (fd < 0) return std::nullopt;
  auto text = settings_text_of(fd);
  ::close(fd);
  return text;
}

TerminalHolder::TerminalHolder(const std::string& port) : fd_(open_by_name(port)) {
  if (fd_ < 0) throw std::runtime_error("cannot open " + port);
}

TerminalHolder::~TerminalHolder() { ::close(fd_); }

bool TerminalHolder::set_speed(std::uint32_t baud) {
  auto mode = posix::TerminalMode::read(fd_);
  if (!mode) return false;
  mode->set_speed(baud);
  if (mode->apply(fd_) != 0) return false;
  // A driver may round a rate it cannot make; the test needs this one.
  const auto now = posix::TerminalMode::read(fd_);
  return now && now->output_speed() == baud && now->input_speed() == baud;
}

bool TerminalHolder::make_exclusive() { return ::ioctl(fd_, TIOCEXCL, nullptr) == 0; }

std::optional<bool> TerminalHolder::exclusive() const {
  int flag = 0;
  if (::ioctl(fd_, TIOCGEXCL, &flag) != 0) return std::nullopt;
  return flag != 0;
}

std::optional<std::string> TerminalHolder::settings_text() const { return settings_text_of(fd_); }

PseudoTerminal::PseudoTerminal(PortHold hold) {
  std::array<char, 128> name{};
  termios raw{};
  ::cfmakeraw(&raw);
  if (::openpty(&master_, &slave_, name.data(), hold == PortHold::Released ? &raw : nullptr, nullptr) != 0) {
    throw std::runtime_error("openpty failed");
  }
  name_ = name.data();
  if (hold == PortHold::Released) {
    ::close(slave_);
    slave_ = -1;
  }
}

PseudoTerminal::~PseudoTerminal() {
  unplug();
  // The slave is held open so that the terminal lives while tests open and
  // close the port by name.
  if (slave_ >= 0) ::close(slave_);
}

void PseudoTerminal::unplug() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

bool PseudoTerminal::port_open() const {
  if (master_ < 0) return false;
  // The device side hangs up while no descriptor of the port side is open.
  pollfd entry{master_, 0, 0};
  while (::poll(&entry, 1, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return (entry.revents & POLLHUP) == 0;
}

namespace {

// Waits for `events` on `fd`: true when ready, false after the time-out,
// none on failure (a closed or hung-up device side included).
std::optional<bool> wait_for(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::nullopt;
    if (ready == 0) return false;
    if ((entry.revents & events) != 0) return true;
    return std::nullopt;  // POLLERR, POLLHUP or POLLNVAL alone
  }
}

}  // namespace

std::optional<std::size_t> PseudoTerminal::read_device(std::span<std::uint8_t> buffer,
                                                       std::chrono::milliseconds timeout) {
  if (master_ < 0) return std::nullopt;
  const auto ready = wait_for(master_, POLLIN, timeout);
  if (!ready) return std::nullopt;
  if (!*ready) return 0;
  for (;;) {
    const ssize_t got = ::read(master_, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return 0;
    if (got <= 0) return std::nullopt;
    return static_cast<std::size_t>(got);
  }
}

std::optional<std::size_t> PseudoTerminal::write_device(std::span<const std::uint8_t> bytes,
                                                        std::chrono::milliseconds timeout) {
  if (master_ < 0) return std::nullopt;
  if (bytes.empty()) return 0;
  const auto ready = wait_for(master_, POLLOUT, timeout);
  if (!ready) return std::nullopt;
  if (!*ready) return 0;
  // Non-blocking only for this write: a blocking write of more than the room
  // left would wait for a reader that may never come.
  const int flags = ::fcntl(master_, F_GETFL);
  if (flags < 0 || ::fcntl(master_, F_SETFL, flags | O_NONBLOCK) < 0) return std::nullopt;
  ssize_t written = 0;
  int error = 0;
  do {
    written = ::write(master_, bytes.data(), bytes.size());
    error = written < 0 ? errno : 0;
  } while (written < 0 && error == EINTR);
  ::fcntl(master_, F_SETFL, flags);
  if (written < 0) {
    if (error == EAGAIN) return 0;
    return std::nullopt;
  }
  return static_cast<std::size_t>(written);
}

}  // namespace movra::platform::testing
