// Console detection over the platform's terminal test and the line reader's
// byte rules.
#include "terminal/console/console.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "core/text/utf8.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace movra::terminal {
namespace {

constexpr std::size_t kReadLimit = 256;

// Exact comparison: unset, empty or "true" all count as no.
bool variable_is_one(const ConsoleContext& context, std::string_view name) {
  const auto value = context.variable(name);
  return value && *value == "1";
}

bool input_passes_terminal_test(const ConsoleContext& context) {
  return platform::is_foreground_terminal(context.input);
}

ConsolePoll error_poll(int code) {
  return ConsolePoll{ConsolePoll::Kind::Error, platform::os_error_text(code)};
}

}  // namespace

// An empty lookup falls back to the process environment. One that is set replaces it entirely, so
// its nullopt means unset and isn't looked up again.
std::optional<std::string> ConsoleContext::variable(std::string_view name) const {
  return environment ? environment(name) : platform::env_var(name);
}

bool stderr_is_terminal(const ConsoleContext& context) { return platform::is_terminal(context.error); }

// The variables are asked only after the terminal test fails. MOVRA_INTERACTIVE_CONSOLE then
// decides without looking at the descriptors, while PYCHARM_HOSTED still needs both to be pipes.
bool is_interactive_console(const ConsoleContext& context) {
  if (input_passes_terminal_test(context) && stderr_is_terminal(context)) return true;
  if (variable_is_one(context, "MOVRA_INTERACTIVE_CONSOLE")) return true;
  if (variable_is_one(context, "PYCHARM_HOSTED")) {
    return platform::input_kind(context.input) == platform::InputKind::Pipe &&
           platform::input_kind(context.error) == platform::InputKind::Pipe;
  }
  return false;
}

bool is_interactive_input(const ConsoleContext& context) {
  return input_passes_terminal_test(context) || variable_is_one(context, "PYCHARM_HOSTED");
}

bool enable_virtual_terminal(const ConsoleContext& context) { return stderr_is_terminal(context); }

bool terminal_color_enabled(const ConsoleContext& context) {
  if (!stderr_is_terminal(context)) return false;
  if (context.variable("NO_COLOR").has_value()) return false;
  return enable_virtual_terminal(context);
}

// Results left from an earlier read go out first, without touching the descriptor. If one read
// brings "a\nb\n", this poll returns "a" and the next takes "b" from the queue.
ConsolePoll ConsoleLineReader::poll_line() {
  if (!queue_.empty()) {
    ConsolePoll item = std::move(queue_.front());
    queue_.pop_front();
    return item;
  }
  switch (platform::input_kind(input_)) {
    case platform::InputKind::Terminal:
      if (!platform::is_foreground_terminal(input_)) return {};
      break;
    case platform::InputKind::Pipe:
      break;
    case platform::InputKind::Other:
      return error_poll(ESPIPE);
  }
  const auto ready = platform::input_readiness(input_);
  if (!ready) return error_poll(ready.error());
  if (!ready->readable) return {};
  // Readable with nothing counted: a hang-up or a terminal's end-of-file
  // mark, which the read takes as its 0 bytes.
  std::array<char, kReadLimit> buffer{};
  // Asks for no more than is waiting, so the read need not wait for more: 0 counted becomes 1, 40
  // stays 40, and 1000 becomes 256 with the rest left for later polls.
  const std::size_t want = std::clamp<std::size_t>(ready->available, 1, kReadLimit);
  const auto got = platform::read_input(input_, std::span<char>(buffer.data(), want));
  if (!got) return error_poll(got.error());
  // An unterminated last line isn't delivered here; its bytes stay in pending_ until
  // complete_line() takes them.
  if (*got == 0) return ConsolePoll{ConsolePoll::Kind::EndOfInput, {}};
  for (std::size_t i = 0; i < *got; ++i) take(buffer[i]);
  if (queue_.empty()) return {};
  ConsolePoll item = std::move(queue_.front());
  queue_.pop_front();
  return item;
}

void ConsoleLineReader::take(char byte) {
  switch (byte) {
    case '\x04':
      if (pending_.empty()) {
        // Queued rather than returned, so lines finished earlier in the same read are delivered
        // before the end.
        queue_.push_back(ConsolePoll{ConsolePoll::Kind::EndOfInput, {}});
        return;
      }
      pending_.push_back(byte);
      return;
    case '\x08':
    case '\x7f':
      // Reaches only into the unfinished line; lines already queued can't be edited.
      remove_last_character();
      return;
    case '\n':
      // Just one CR goes: "ok\r\r\n" gives "ok\r".
      if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
      queue_.push_back(ConsolePoll{ConsolePoll::Kind::Line, complete_line()});
      return;
    default:
      pending_.push_back(byte);
  }
}

// For "a" followed by the bytes C3 A9, `end` goes from 3 to 2 and stops at C3, so one byte is
// left. On an empty line nothing happens.
void ConsoleLineReader::remove_last_character() {
  std::size_t end = pending_.size();
  while (end > 0 && (static_cast<unsigned char>(pending_[end - 1]) & 0xC0U) == 0x80U) --end;
  // `end` is past the sequence's first byte, or 0 for continuation bytes only.
  pending_.resize(end > 0 ? end - 1 : 0);
}

// Decoding waits for the whole line, so a character split between two reads is joined again before
// invalid bytes are replaced.
std::string ConsoleLineReader::complete_line() {
  std::string line = text::utf8_lossy(pending_);
  pending_.clear();
  return line;
}

}  // namespace movra::terminal
