// The test seam of the console texts program: the process's standard error
// on a pseudo-terminal whose other side the program reads, as a user's
// terminal window would show it, and standard input from a pipe the program
// writes the operator's answers into. MOVRA_INTERACTIVE_CONSOLE is "1" (the
// input is no terminal) and NO_COLOR is set, so the library writes no escape
// of its own: any escape that reaches the terminal came from a text.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "platform/testing/descriptors.hpp"
#include "platform/testing/pseudo_terminal.hpp"
#include "platform/testing/stderr_pipe.hpp"

namespace {

struct Console {
  movra::platform::testing::PseudoTerminal terminal;
  movra::platform::testing::TestPipe answers;
  std::optional<movra::platform::testing::StdinFrom> input;
  std::optional<movra::platform::testing::StderrToFile> error;
};

std::optional<Console>& console() {
  static std::optional<Console> instance;
  return instance;
}

}  // namespace

// Standard error on the terminal, standard input from the answers' pipe, the
// two variables set; 1 on success.
extern "C" int console_pty_begin(void) {
  try {
    Console& c = console().emplace();
    c.input.emplace(c.answers.read_end());
    c.error.emplace(c.terminal.port_name());
    const bool set = ::setenv("MOVRA_INTERACTIVE_CONSOLE", "1", 1) == 0 && ::setenv("NO_COLOR", "1", 1) == 0;
    return set ? 1 : 0;
  } catch (...) {
    console().reset();
    return 0;
  }
}

// Types `line` as the operator's answer.
extern "C" void console_pty_answer(const char* line) {
  if (console()) console()->answers.write(line);
}

// Appends what the terminal received since the last call (waiting up to
// `wait_ms` for the first byte) to `drawn`, which holds `*used` bytes of
// `capacity`, and keeps a NUL after them; the bytes appended.
extern "C" size_t console_pty_read(char* drawn, size_t* used, size_t capacity, long wait_ms) {
  if (!console() || *used + 1 >= capacity) return 0;
  std::size_t appended = 0;
  auto wait = std::chrono::milliseconds(wait_ms);
  while (*used + 1 < capacity) {
    auto* at = reinterpret_cast<std::uint8_t*>(drawn + *used);
    const auto got = console()->terminal.read_device(std::span<std::uint8_t>(at, capacity - 1 - *used), wait);
    if (!got || *got == 0) break;
    *used += *got;
    appended += *got;
    wait = std::chrono::milliseconds(0);
  }
  drawn[*used] = '\0';
  return appended;
}

// Both streams back as they were, the variables removed, the terminal gone.
extern "C" void console_pty_end(void) {
  ::unsetenv("MOVRA_INTERACTIVE_CONSOLE");
  ::unsetenv("NO_COLOR");
  console().reset();
}
