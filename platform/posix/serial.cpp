// Serial ports over termios. A pseudo-terminal behaves like a port here,
// except that it has no modem lines (those ioctls fail with ENOTTY, which
// counts as "no lines"), which is what the tests run against; the seams of
// platform/testing/serial_seams.hpp give it lines.
#include "platform/serial.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/fs.hpp"
#include "platform/posix/serial_drain.hpp"
#include "platform/posix/syscall.hpp"
#include "platform/posix/terminal_mode.hpp"
#include "platform/testing/serial_seams.hpp"

namespace movra::platform {

struct SerialPort::FoundSettings {
  // Speeds included: a custom rate survives only in the kernel's own record.
  posix::TerminalMode mode;
  // The TIOCM_DTR and TIOCM_RTS bits as found; none for a terminal without
  // modem lines.
  std::optional<int> modem_lines;
};

namespace {

constexpr int kHeldLines = TIOCM_DTR | TIOCM_RTS;

// The live ScopedModemLines' lines (its bits), or -1 while none lives.
std::atomic<int> modeled_lines{-1};
// The live ScopedSerialOpenHook's call, or null.
std::atomic<const std::function<void(const std::string&)>*> open_hook{nullptr};

int seam_bits(int lines) {
  return ((lines & TIOCM_DTR) != 0 ? static_cast<int>(testing::kModemDtr) : 0) |
         ((lines & TIOCM_RTS) != 0 ? static_cast<int>(testing::kModemRts) : 0);
}

int modem_bits(int seam) {
  return ((seam & static_cast<int>(testing::kModemDtr)) != 0 ? TIOCM_DTR : 0) |
         ((seam & static_cast<int>(testing::kModemRts)) != 0 ? TIOCM_RTS : 0);
}

bool no_modem_lines(int code) { return code == ENOTTY || code == EINVAL; }

// The port's DTR and RTS bits; none when it has no modem lines; the errno of
// another failure.
std::expected<std::optional<int>, int> read_modem_lines(int fd) {
  if (const int modeled = modeled_lines.load(); modeled >= 0) return modem_bits(modeled);
  int lines = 0;
  if (::ioctl(fd, TIOCMGET, &lines) == 0) return lines & kHeldLines;
  if (no_modem_lines(errno)) return std::nullopt;
  return std::unexpected(errno);
}

// Drops (TIOCMBIC) or raises (TIOCMBIS) the `lines`: 0, also for a port
// without modem lines, or the errno.
int change_modem_lines(int fd, unsigned long request, int lines) {
  if (modeled_lines.load() >= 0) {
    if (request == TIOCMBIC) {
      modeled_lines.fetch_and(~seam_bits(lines));
    } else {
      modeled_lines.fetch_or(seam_bits(lines));
    }
    return 0;
  }
  if (::ioctl(fd, request, &lines) == 0 || no_modem_lines(errno)) return 0;
  return errno;
}

}  // namespace

namespace testing {

ScopedModemLines::ScopedModemLines(unsigned initial) noexcept {
  modeled_lines.store(static_cast<int>(initial & (kModemDtr | kModemRts)));
}

ScopedModemLines::~ScopedModemLines() { modeled_lines.store(-1); }

unsigned ScopedModemLines::lines() const noexcept { return static_cast<unsigned>(modeled_lines.load()); }

ScopedSerialOpenHook::ScopedSerialOpenHook(std::function<void(const std::string& port)> after_open)
    : after_open_(std::move(after_open)) {
  open_hook.store(&after_open_);
}

ScopedSerialOpenHook::~ScopedSerialOpenHook() { open_hook.store(nullptr); }

}  // namespace testing

namespace {

SerialIoKind kind_of(int code) {
  switch (code) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EIO:  // what a tty read gives once its device (or a pty's master) is gone
      return SerialIoKind::NotFound;
    case ECONNRESET:
      return SerialIoKind::ConnectionReset;
    case ECONNABORTED:
      return SerialIoKind::ConnectionAborted;
    case EPIPE:
      return SerialIoKind::BrokenPipe;
    case EACCES:
    case EPERM:
      return SerialIoKind::PermissionDenied;
    case ETIMEDOUT:
      return SerialIoKind::TimedOut;
    default:
      return SerialIoKind::Other;
  }
}

SerialIoError io_error(int code) { return SerialIoError{kind_of(code), code, os_error_text(code)}; }

}  // namespace

SerialOpenError serial_open_error_of(int code) {
  // By errno, not by text: the device gone, no permission, or held elsewhere.
  switch (code) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EIO:
      return SerialOpenError{SerialOpenError::Category::Io, SerialIoKind::NotFound, os_error_text(code)};
    case EACCES:
    case EPERM:
      return SerialOpenError{SerialOpenError::Category::Io, SerialIoKind::PermissionDenied,
                             os_error_text(code)};
    case EBUSY:
      return SerialOpenError{SerialOpenError::Category::NoDevice, SerialIoKind::Other, os_error_text(code)};
    default:
      return SerialOpenError{SerialOpenError::Category::Io, kind_of(code), os_error_text(code)};
  }
}

namespace {

std::optional<speed_t> speed_of(std::uint32_t baud) {
  switch (baud) {
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 500000:
      return B500000;
    case 921600:
      return B921600;
    case 1000000:
      return B1000000;
    case 2000000:
      return B2000000;
    default:
      return std::nullopt;
  }
}

int poll_for(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd entry{fd, events, 0};
  const auto ready = posix::retry_eintr([&] { return ::poll(&entry, 1, static_cast<int>(timeout.count())); });
  if (!ready.ok()) return -ready.error;
  if (ready.value == 0) return 0;
  return entry.revents;
}

}  // namespace

std::expected<SerialPort, SerialOpenError> SerialPort::open(const std::string& name,
                                                            const SerialSettings& settings) {
  const auto speed = speed_of(settings.baud_rate);
  if (!speed) {
    return std::unexpected(SerialOpenError{SerialOpenError::Category::InvalidInput, SerialIoKind::Other,
                                           "unsupported baud rate " + std::to_string(settings.baud_rate)});
  }
  const auto opened =
      posix::retry_eintr([&] { return ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
  if (!opened.ok()) return std::unexpected(serial_open_error_of(opened.error));
  const int fd = opened.value;
  SerialPort port(fd, settings);
  // TIOCEXCL keeps other openers out, but not root (CI runs as root): the
  // flock makes a second opener of ours see the port as busy as well.
  if (posix::retry_eintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }).error == EWOULDBLOCK) {
    return std::unexpected(
        SerialOpenError{SerialOpenError::Category::NoDevice, SerialIoKind::Other, "serial port is busy"});
  }
  if (!isatty(fd)) {
    return std::unexpected(
        SerialOpenError{SerialOpenError::Category::InvalidInput, SerialIoKind::Other, "not a serial port"});
  }
  if (const auto* hook = open_hook.load()) (*hook)(name);
  // Everything the open changes is read before it changes, so every later
  // failure and the close put the port back as it was found.
  auto mode = posix::TerminalMode::read(fd);
  if (!mode) return std::unexpected(serial_open_error_of(mode.error()));
  auto lines = read_modem_lines(fd);
  if (!lines) return std::unexpected(serial_open_error_of(lines.error()));
  // A kernel that cannot tell (before Linux 3.8) counts as not exclusive.
  int found_exclusive = 0;
  if (::ioctl(fd, TIOCGEXCL, &found_exclusive) != 0) found_exclusive = 0;
  port.found_ = std::make_unique<FoundSettings>(FoundSettings{*mode, *lines});
  // Exclusive use for non-root openers. The flag belongs to the terminal, not
  // to this descriptor: close() clears it again when this open set it, or the
  // port stays shut to everyone but root for as long as anything else holds
  // the terminal open. An exclusivity another holder set (a privileged opener
  // gets past it) stays theirs. (TIOCEXCL takes no argument; one is passed
  // so that no undefined register goes to the call, which valgrind reports.)
  if (found_exclusive == 0 && ::ioctl(fd, TIOCEXCL, nullptr) == 0) port.exclusive_ = true;
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return std::unexpected(serial_open_error_of(errno));
  ::cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS);
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, *speed);
  ::cfsetospeed(&tio, *speed);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return std::unexpected(serial_open_error_of(errno));
  // DTR and RTS stay inactive while the port is open.
  if (const int failed = change_modem_lines(fd, TIOCMBIC, kHeldLines); failed != 0) {
    return std::unexpected(serial_open_error_of(failed));
  }
  // Whatever was written while nobody had the port open is stale.
  (void)::tcflush(fd, TCIOFLUSH);
  return port;
}

SerialPort::SerialPort(std::intptr_t handle, SerialSettings settings) noexcept
    : handle_(handle), settings_(settings) {}

SerialPort::SerialPort(SerialPort&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)),
      settings_(other.settings_),
      exclusive_(std::exchange(other.exclusive_, false)),
      found_(std::move(other.found_)) {}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kClosed);
    settings_ = other.settings_;
    exclusive_ = std::exchange(other.exclusive_, false);
    found_ = std::move(other.found_);
  }
  return *this;
}

SerialPort::~SerialPort() { close(); }

void SerialPort::close() noexcept {
  if (handle_ == kClosed) return;
  const int fd = static_cast<int>(handle_);
  // A failure leaves nothing more to do.
  if (found_) {
    (void)found_->mode.apply(fd);
    // The open dropped both lines: those that were up go up again.
    if (found_->modem_lines && *found_->modem_lines != 0) {
      (void)change_modem_lines(fd, TIOCMBIS, *found_->modem_lines);
    }
  }
  found_.reset();
  // Only an exclusivity this port set: neither a refused second opener nor
  // an opener that found another holder's may lift it.
  if (exclusive_) (void)::ioctl(fd, TIOCNXCL, nullptr);
  posix::close_fd(fd);
  handle_ = kClosed;
  exclusive_ = false;
}

std::expected<std::shared_ptr<SerialReadWaker>, std::string> SerialReadWaker::create() {
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return std::unexpected(io_error(errno).description);
  return std::shared_ptr<SerialReadWaker>(new SerialReadWaker(ends[0], ends[1]));
}

SerialReadWaker::~SerialReadWaker() {
  posix::close_fd(static_cast<int>(read_end_));
  posix::close_fd(static_cast<int>(write_end_));
}

void SerialReadWaker::wake() noexcept {
  const std::uint8_t byte = 1;
  // A full pipe already holds a wake; nothing else can go wrong that matters.
  (void)posix::retry_eintr([&] { return ::write(static_cast<int>(write_end_), &byte, 1); });
}

void SerialReadWaker::drain() noexcept {
  std::uint8_t bytes[64];
  for (;;) {
    const auto n =
        posix::retry_eintr([&] { return ::read(static_cast<int>(read_end_), bytes, sizeof bytes); });
    if (!n.ok() || n.value <= 0) return;
  }
}

std::expected<std::size_t, SerialIoError> SerialPort::read(std::span<std::uint8_t> buffer,
                                                           SerialReadWaker& waker) {
  return read_within(buffer, &waker, settings_.timeout);
}

std::expected<std::size_t, SerialIoError> SerialPort::read(std::span<std::uint8_t> buffer) {
  return read_within(buffer, nullptr, settings_.timeout);
}

std::expected<std::size_t, SerialIoError> SerialPort::read_within(std::span<std::uint8_t> buffer,
                                                                  SerialReadWaker* waker,
                                                                  std::chrono::milliseconds wait) {
  const int fd = static_cast<int>(handle_);
  const auto limit = std::clamp(wait, std::chrono::milliseconds{0}, settings_.timeout);
  pollfd entries[2] = {{fd, POLLIN, 0}, {waker ? static_cast<int>(waker->read_end_) : -1, POLLIN, 0}};
  const nfds_t count = waker ? 2 : 1;
  const auto ready =
      posix::retry_eintr([&] { return ::poll(entries, count, static_cast<int>(limit.count())); });
  if (!ready.ok()) return std::unexpected(io_error(ready.error));
  if (waker && entries[1].revents != 0) waker->drain();
  if (entries[0].revents == 0) {
    return std::unexpected(SerialIoError{SerialIoKind::TimedOut, 0, "operation timed out"});
  }
  return read_ready(buffer);
}

std::expected<std::size_t, SerialIoError> SerialPort::read_ready(std::span<std::uint8_t> buffer) {
  const int fd = static_cast<int>(handle_);
  const auto n = posix::retry_eintr([&] { return ::read(fd, buffer.data(), buffer.size()); });
  if (!n.ok()) {
    if (n.error == EAGAIN)
      return std::unexpected(SerialIoError{SerialIoKind::TimedOut, 0, "operation timed out"});
    return std::unexpected(io_error(n.error));
  }
  return static_cast<std::size_t>(n.value);
}

std::expected<void, SerialIoError> SerialPort::write_all(std::span<const std::uint8_t> bytes) {
  const int fd = static_cast<int>(handle_);
  while (!bytes.empty()) {
    const auto n = posix::retry_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n.ok()) {
      bytes = bytes.subspan(static_cast<std::size_t>(n.value));
      continue;
    }
    if (n.error != EAGAIN) return std::unexpected(io_error(n.error));
    const int ready = poll_for(fd, POLLOUT, settings_.timeout);
    if (ready < 0) return std::unexpected(io_error(-ready));
    if (ready == 0) return std::unexpected(SerialIoError{SerialIoKind::TimedOut, 0, "operation timed out"});
  }
  return {};
}

std::expected<void, SerialIoError> SerialPort::flush() {
  const int fd = static_cast<int>(handle_);
  return posix::drain_output(
      [fd]() -> std::expected<int, int> {
        int queued = 0;
        if (::ioctl(fd, TIOCOUTQ, &queued) != 0) return std::unexpected(errno);
        return queued;
      },
      settings_.timeout);
}

namespace posix {

std::expected<void, SerialIoError> drain_output(const std::function<std::expected<int, int>()>& queued_bytes,
                                                std::chrono::milliseconds timeout) {
  // tcdrain() has no time-out, and a stalled adapter never empties its queue:
  // watch the queue instead, for at most the port's time-out.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto queued = queued_bytes();
    if (!queued) {
      // A driver that cannot tell its queue: nothing to wait for.
      if (queued.error() == ENOTTY || queued.error() == EINVAL) return {};
      return std::unexpected(io_error(queued.error()));
    }
    if (*queued <= 0) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(SerialIoError{SerialIoKind::TimedOut, 0, "operation timed out"});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace posix

}  // namespace movra::platform
