#pragma once
// Console detection and line input for the terminal progress view. All of it
// reads standard input and standard error only (standard output is never
// used, whatever it is); the descriptors and the environment lookup come in
// a ConsoleContext, so tests hand in pipes, pseudo-terminals and an
// environment of their own. Detection may be called from any thread.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/console.hpp"

namespace movra::terminal {

using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;

struct ConsoleContext {
  int input = platform::kStandardInput;
  int error = platform::kStandardError;
  // nullopt when unset, "" when set to the empty text; the process
  // environment by default.
  EnvironmentLookup environment;

  [[nodiscard]] std::optional<std::string> variable(std::string_view name) const;
};

// Standard error is a terminal.
[[nodiscard]] bool stderr_is_terminal(const ConsoleContext& context = {});
// Both standard input (in the foreground process group) and standard error
// are terminals; else MOVRA_INTERACTIVE_CONSOLE is exactly "1"; else
// PYCHARM_HOSTED is "1" and both are pipes.
[[nodiscard]] bool is_interactive_console(const ConsoleContext& context = {});
// Standard input is a foreground terminal, or PYCHARM_HOSTED is "1": the
// answer may be typed on the prompt's own line.
[[nodiscard]] bool is_interactive_input(const ConsoleContext& context = {});
// Terminals here interpret escape sequences without being asked: true
// exactly when standard error is a terminal.
[[nodiscard]] bool enable_virtual_terminal(const ConsoleContext& context = {});
// Standard error is a terminal and NO_COLOR is absent (present counts, even
// empty): the renderer may erase lines.
[[nodiscard]] bool terminal_color_enabled(const ConsoleContext& context = {});

// What one poll of the line reader gives.
struct ConsolePoll {
  enum class Kind : std::uint8_t { Line, EndOfInput, NothingYet, Error };
  Kind kind = Kind::NothingYet;
  std::string text;  // the line without its terminator, or the error's text

  bool operator==(const ConsolePoll&) const = default;
};

// The operator's answers, one line per poll, never blocking. On a terminal
// the kernel's canonical mode edits and echoes; the reader takes what it
// hands over by the same byte rules as a pipe: EOT (4) on an empty line is
// the end of input, BS (8) and DEL (127) remove the last whole character, LF
// ends a line (one CR before it dropped), every other byte is kept. At most
// 256 bytes are read per poll, only as many as are waiting. A terminal of a
// background job is never read (it would stop the process). Anything but a
// terminal or a pipe gives an error on every poll. One thread only.
class ConsoleLineReader {
 public:
  explicit ConsoleLineReader(int input = platform::kStandardInput) : input_(input) {}

  [[nodiscard]] ConsolePoll poll_line();
  // Takes the pending bytes out as a line, invalid UTF-8 replaced by U+FFFD.
  [[nodiscard]] std::string complete_line();

 private:
  void take(char byte);
  void remove_last_character();

  int input_;
  std::string pending_;
  std::deque<ConsolePoll> queue_;
};

}  // namespace movra::terminal
