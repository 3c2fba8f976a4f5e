#pragma once
// A pseudo-terminal for tests of serial code: the slave side is the "port"
// the code under test opens by name, the master side is the device. The
// device side can be closed early to unplug it.

#include <string>

namespace movra::platform::testing {

class PseudoTerminal {
 public:
  // Throws std::runtime_error when no pseudo-terminal can be made.
  PseudoTerminal();
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  [[nodiscard]] const std::string& port_name() const noexcept { return name_; }
  // The device side's descriptor; -1 once unplugged.
  [[nodiscard]] int device() const noexcept { return master_; }
  // Closes the device side: the port then reads end of stream or fails.
  void unplug();

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string name_;
};

}  // namespace movra::platform::testing
