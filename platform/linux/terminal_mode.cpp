// A terminal's mode through TCGETS2 and TCSETS2 (see terminal_mode.hpp).
// Linux only; <termios.h> must stay out of this file.
#include "platform/posix/terminal_mode.hpp"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/syscall.hpp"

namespace movra::platform::posix {

namespace {

// The mode is kept as 64 raw bytes, so this stops the build on a platform where termios2 would
// overrun them in the copies below.
static_assert(sizeof(termios2) <= 64 && alignof(termios2) <= 8);

// Copying the bytes out, instead of casting the array's pointer, keeps the access within the
// aliasing rules.
termios2 record_of(const std::array<unsigned char, 64>& bytes) {
  termios2 mode{};
  std::memcpy(&mode, bytes.data(), sizeof mode);
  return mode;
}

}  // namespace

std::expected<TerminalMode, int> TerminalMode::read(int fd) {
  termios2 mode{};
  const auto got = retry_eintr([&] { return ::ioctl(fd, TCGETS2, &mode); });
  if (!got.ok()) return std::unexpected(got.error);
  TerminalMode out;
  std::memcpy(out.record_.data(), &mode, sizeof mode);
  return out;
}

int TerminalMode::apply(int fd) const {
  const termios2 mode = record_of(record_);
  // TCSETS2 takes effect at once, without waiting for queued output to drain or discarding unread
  // input.
  return retry_eintr([&] { return ::ioctl(fd, TCSETS2, &mode); }).error;
}

std::uint32_t TerminalMode::input_speed() const { return record_of(record_).c_ispeed; }

std::uint32_t TerminalMode::output_speed() const { return record_of(record_).c_ospeed; }

// Changes only the stored record; a terminal sees the new speed once apply() runs.
void TerminalMode::set_speed(std::uint32_t baud) {
  termios2 mode = record_of(record_);
  mode.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  // BOTHER makes the kernel take the speeds from c_ispeed and c_ospeed, so a rate with no B
  // constant, such as 250000, works; the copy shifted by IBSHIFT does this for input.
  mode.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  mode.c_ispeed = baud;
  mode.c_ospeed = baud;
  std::memcpy(record_.data(), &mode, sizeof mode);
}

std::string TerminalMode::text() const {
  const termios2 mode = record_of(record_);
  std::string text = "iflag=" + std::to_string(mode.c_iflag) + " oflag=" + std::to_string(mode.c_oflag) +
                     " cflag=" + std::to_string(mode.c_cflag) + " lflag=" + std::to_string(mode.c_lflag) +
                     " line=" + std::to_string(mode.c_line) + " cc=";
  for (std::size_t i = 0; i < NCCS; ++i) {
    // Each control character prints as its number, so byte 3 gives "3".
    text += (i == 0 ? "" : ",") + std::to_string(mode.c_cc[i]);
  }
  text += " ispeed=" + std::to_string(mode.c_ispeed) + " ospeed=" + std::to_string(mode.c_ospeed);
  return text;
}

}  // namespace movra::platform::posix
