// The test seam of the port settings program: a terminal on which nothing
// answers, set up as a terminal is for a person (echo, line editing, output
// processing), standing for the user's own terminal named by mistake; and
// the settings of a port by its path (a custom speed given first), recorded
// once and compared later.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "platform/testing/pseudo_terminal.hpp"

namespace {

std::unique_ptr<movra::platform::testing::PseudoTerminal>& silent() {
  static std::unique_ptr<movra::platform::testing::PseudoTerminal> instance;
  return instance;
}

std::optional<std::string>& recorded() {
  static std::optional<std::string> settings;
  return settings;
}

}  // namespace

// A new terminal with the kernel's default settings; its port path, valid
// until port_seam_silent_end, or null.
extern "C" const char* port_seam_silent_begin(void) {
  try {
    silent() = std::make_unique<movra::platform::testing::PseudoTerminal>();
    return silent()->port_name().c_str();
  } catch (...) {
    return nullptr;
  }
}

extern "C" void port_seam_silent_end(void) { silent().reset(); }

// Gives `port` the speed `baud` both ways as a rate, as a program sets one
// that no B constant names: 1 when the terminal took it.
extern "C" int port_seam_set_speed(const char* port, unsigned baud) {
  try {
    movra::platform::testing::TerminalHolder holder(port);
    return holder.set_speed(baud) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// Records every field of the settings of `port`: 1 when they could be read.
extern "C" int port_seam_record(const char* port) {
  recorded() = movra::platform::testing::terminal_settings_text(port);
  return recorded() ? 1 : 0;
}

// 1 when the settings of `port` equal the recorded ones; otherwise both are
// printed and the result is 0.
extern "C" int port_seam_unchanged(const char* port) {
  const auto now = movra::platform::testing::terminal_settings_text(port);
  if (recorded() && now && *now == *recorded()) return 1;
  std::fprintf(stderr, "settings of %s\n  before: %s\n  after:  %s\n", port,
               recorded() ? recorded()->c_str() : "<unread>", now ? now->c_str() : "<unread>");
  return 0;
}
