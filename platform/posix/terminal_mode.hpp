#pragma once

// Shared by the POSIX backend (and its test helpers) only: a terminal's
// whole mode as the kernel keeps it, its two speeds included. The record of
// <termios.h> carries no speed of its own on Linux, only the B constant in
// c_cflag: a rate no constant names (set through BOTHER) reads back as
// BOTHER, and writing that back applies whatever speed the terminal has by
// then. Each system defines the class in its own folder: on Linux the
// kernel's own record lives in platform/linux/terminal_mode.cpp, the one
// file that includes <asm/termbits.h>, which clashes with <termios.h>.

#include <array>
#include <cstdint>
#include <expected>
#include <string>

namespace movra::platform::posix {

class TerminalMode {
 public:
  // The mode of the terminal `fd`, or the errno.
  [[nodiscard]] static std::expected<TerminalMode, int> read(int fd);
  // Applies the mode at once, not after the output drained (a device that
  // stopped reading must not hold a close up): 0 or the errno.
  [[nodiscard]] int apply(int fd) const;

  [[nodiscard]] std::uint32_t input_speed() const;
  [[nodiscard]] std::uint32_t output_speed() const;
  // Both speeds `baud`, given as a rate (BOTHER) rather than a B constant,
  // so any rate the driver can make is taken.
  void set_speed(std::uint32_t baud);
  // Every field as one text, so that two readings compare field by field and
  // a difference shows which.
  [[nodiscard]] std::string text() const;

 private:
  TerminalMode() = default;
  // The kernel's record, copied as it stands; terminal_mode.cpp checks that
  // it fits.
  alignas(8) std::array<unsigned char, 64> record_{};
};

}  // namespace movra::platform::posix
