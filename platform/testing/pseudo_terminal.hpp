#pragma once
// A pseudo-terminal for tests of serial code: the slave side is the "port"
// the code under test opens by name, the master side is the device. The
// device side can be closed early to unplug it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace movra::platform::testing {

// Whether the terminal keeps its own descriptor of the port side. Held, the
// terminal lives while tests open and close the port; released, the device
// side can tell whether some program has the port open (port_open()), as a
// simulator that stays silent towards a closed port needs.
enum class PortHold : std::uint8_t { Held, Released };

// For a forked child only: starts a new session and opens `port` as its
// controlling terminal, canonical with echo and UTF-8 erase as a terminal
// emulator sets it, so the child's process group is the terminal's
// foreground. The descriptor, or -1.
[[nodiscard]] int open_as_controlling_terminal(const std::string& port);

// Every field of the terminal settings of `port`, its two speeds as rates
// (opened by name just for the reading, never as a controlling terminal) as
// one text, so that two readings compare field by field and a difference
// shows which; none when the port cannot be opened or read.
[[nodiscard]] std::optional<std::string> terminal_settings_text(const std::string& port);

// Another program's descriptor of a port, opened by name (never as a
// controlling terminal) and kept while this lives: for tests of what a
// port's opener leaves to the terminal and to its other holders.
class TerminalHolder {
 public:
  // Throws std::runtime_error when the port cannot be opened.
  explicit TerminalHolder(const std::string& port);
  ~TerminalHolder();
  TerminalHolder(const TerminalHolder&) = delete;
  TerminalHolder& operator=(const TerminalHolder&) = delete;

  // Both speeds `baud`, set as a rate rather than a B constant, as a program
  // sets a rate no constant names (31,250 baud, say); false when refused.
  bool set_speed(std::uint32_t baud);
  // Makes the terminal exclusive (TIOCEXCL): from then on only a privileged
  // opener gets in. False when refused.
  bool make_exclusive();
  // Whether the terminal is exclusive; none when it cannot tell.
  [[nodiscard]] std::optional<bool> exclusive() const;
  // terminal_settings_text's text, read through this descriptor.
  [[nodiscard]] std::optional<std::string> settings_text() const;

 private:
  int fd_ = -1;
};

class PseudoTerminal {
 public:
  // Throws std::runtime_error when no pseudo-terminal can be made. A released
  // port starts in raw mode, so nothing the device writes is echoed back
  // before the first opener configures it.
  explicit PseudoTerminal(PortHold hold = PortHold::Held);
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  [[nodiscard]] const std::string& port_name() const noexcept { return name_; }
  // The device side's descriptor; -1 once unplugged.
  [[nodiscard]] int device() const noexcept { return master_; }
  // Closes the device side: the port then reads end of stream or fails.
  void unplug();
  // Whether a program has the port side open: always while it is held here,
  // never once unplugged.
  [[nodiscard]] bool port_open() const;

  // Device-side I/O for simulators that run on their own thread (one thread
  // at a time; not with unplug() from another thread).
  // Waits up to `timeout` for bytes the port side wrote and reads what is
  // there: the count, 0 after the time-out, none once unplugged or failing.
  [[nodiscard]] std::optional<std::size_t> read_device(std::span<std::uint8_t> buffer,
                                                       std::chrono::milliseconds timeout);
  // Waits up to `timeout` for room and writes what fits without blocking: the
  // count written (0 when the port side's buffer stayed full), none once
  // unplugged or failing. A port nobody reads fills up; a simulator that
  // waited for all of it would hang.
  [[nodiscard]] std::optional<std::size_t> write_device(std::span<const std::uint8_t> bytes,
                                                        std::chrono::milliseconds timeout);

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string name_;
};

}  // namespace movra::platform::testing
