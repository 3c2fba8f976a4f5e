// The tests' pseudo-terminal.
#include "platform/testing/pseudo_terminal.hpp"

#include <pty.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

namespace movra::platform::testing {

PseudoTerminal::PseudoTerminal() {
  std::array<char, 128> name{};
  if (::openpty(&master_, &slave_, name.data(), nullptr, nullptr) != 0) {
    throw std::runtime_error("openpty failed");
  }
  name_ = name.data();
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

}  // namespace movra::platform::testing
