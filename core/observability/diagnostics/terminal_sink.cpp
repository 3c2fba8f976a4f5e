// Diagnostic console lines: formatting, suppression of repeats and colour.

#include "core/observability/diagnostics/terminal_sink.hpp"

#include <functional>
#include <stdexcept>
#include <utility>

#include "core/json/writer.hpp"
#include "core/observability/diagnostics/key_hash.hpp"
#include "core/text/debug_quote.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"

namespace movra {
namespace {

using diagnostics_hash::combine_hash;
using diagnostics_hash::hash_optional;

constexpr std::string_view kLinePrefix = "[movra-sdk][";

// Replaces the first "[movra-sdk][{level}]" by the same text with the level
// word wrapped in `colour` and a reset; the brackets stay plain.
void colour_level_word(std::string& line, std::string_view level, std::string_view colour) {
  std::string plain(kLinePrefix);
  plain += level;
  plain += ']';
  const std::size_t at = line.find(plain);
  if (at == std::string::npos) {
    return;
  }
  std::string coloured(kLinePrefix);
  coloured += '\x1b';
  coloured += colour;
  coloured += level;
  coloured += "\x1b[0m]";
  line.replace(at, plain.size(), coloured);
}

// The colour steps in their order; the first failing one leaves the line plain.
void apply_colour(platform::ConsoleStream& console, const TerminalRecordKey& key, std::string& line) {
  if (!console.is_terminal()) {
    return;
  }
  if (platform::env_var("NO_COLOR").has_value()) {
    return;
  }
  // Done for every line that gets this far, whatever its level, so the
  // console is ready before the first coloured line.
  if (!console.enable_escape_sequences()) {
    return;
  }
  if (key.level == "warning") {
    colour_level_word(line, "warning", "[33m");
  } else if (key.level == "error") {
    colour_level_word(line, "error", "[1;31m");
  }
}

}  // namespace

TerminalRecordKey TerminalRecordKey::create(std::string_view level, std::string_view code,
                                            std::optional<std::string> source,
                                            std::optional<std::string> target) {
  return TerminalRecordKey{
      .level = std::string(level),
      .code = std::string(code),
      .source = std::move(source),
      .target = std::move(target),
  };
}

std::size_t TerminalRecordKeyHash::operator()(const TerminalRecordKey& key) const noexcept {
  std::size_t seed = std::hash<std::string_view>{}(key.level);
  combine_hash(seed, std::hash<std::string_view>{}(key.code));
  combine_hash(seed, hash_optional(key.source));
  combine_hash(seed, hash_optional(key.target));
  return seed;
}

TerminalDiagnosticSink TerminalDiagnosticSink::create(std::chrono::nanoseconds window,
                                                      std::shared_ptr<platform::ConsoleStream> console) {
  if (!console) {
    throw InvariantFailure("terminal diagnostic sink needs a console");
  }
  return TerminalDiagnosticSink(std::make_shared<platform::Mutex<TerminalRecordMap>>(), window,
                                std::move(console));
}

std::string diagnostic_field_text(const json::Value& value) {
  if (value.is_null()) {
    return {};
  }
  if (value.is_string()) {
    return value.get_ref<const std::string&>();
  }
  return json::to_compact(value);
}

std::vector<std::string> format_diagnostic_fields(const json::Object& fields) {
  std::vector<std::string> texts;
  texts.reserve(fields.size());
  for (const auto& [key, value] : fields) {
    std::string text = key;
    text += '=';
    text += diagnostic_field_text(value);
    texts.push_back(std::move(text));
  }
  return texts;
}

std::string diagnostic_terminal_line(const DiagnosticEvent& event) {
  std::string line(kLinePrefix);
  line += to_text(event.level);
  line += "][";
  // The bracket shows the source, never the target.
  line += event.source ? std::string_view(*event.source) : std::string_view("-");
  line += "] ";
  line += event.code;
  line += ": ";
  line += event.message;
  for (const std::string& field : format_diagnostic_fields(event.fields)) {
    line += ' ';
    line += field;
  }
  return line;
}

void write_terminal_diagnostic(const TerminalDiagnosticSink& sink, const TerminalRecordKey& key,
                               std::string line) {
  // Read before locking: a thread that waited for the lock then compares an
  // older reading with a newer last print, which counts as zero elapsed.
  const double now = platform::monotonic_seconds();
  {
    // Suppression state stays usable even after a holder failed mid-update:
    // at worst one count is off.
    auto records = sink.records().lock_ignoring_poison();
    if (auto found = records->find(key); found != records->end()) {
      TerminalRecordState& state = found->second;
      const std::chrono::duration<double> elapsed(now > state.last_printed ? now - state.last_printed : 0.0);
      if (elapsed < sink.window()) {
        state.suppressed_count += 1;
        return;
      }
      state.last_printed = now;
      const std::uint64_t held_back = std::exchange(state.suppressed_count, 0);
      if (held_back > 0) {
        line += " suppressed_count=";
        line += std::to_string(held_back);
      }
    } else {
      records->emplace(key, TerminalRecordState{.suppressed_count = 0, .last_printed = now});
    }
  }

  // Messages, sources and field values are outside text: a line feed or a
  // terminal escape in one must not split the line, forge another one or
  // drive the terminal. Escaped before colour, whose escapes are ours.
  if (needs_debug_escape(line)) {
    line = debug_escaped(line);
  }
  platform::ConsoleStream& console = sink.console();
  apply_colour(console, key, line);
  line += '\n';
  console.write(line, kTerminalOutputFailedNotice);
}

void format_diagnostic_terminal_line(const TerminalDiagnosticSink& sink,
                                     const SharedTopicSample<DiagnosticEvent>& sample) noexcept {
  try {
    if (!sample || !sample->value) {
      throw InvariantFailure("diagnostic sample should hold an event");
    }
    const DiagnosticEvent& event = *sample->value;
    TerminalRecordKey key =
        TerminalRecordKey::create(to_text(event.level), event.code, event.source, event.target);
    write_terminal_diagnostic(sink, key, diagnostic_terminal_line(event));
  } catch (...) {
    report_terminal_callback_failure(sink.console(), kDiagnosticTerminalCallbackPanicked);
  }
}

void report_dropped_terminal_diagnostics(const TerminalDiagnosticSink& sink, std::uint64_t dropped) noexcept {
  try {
    const TerminalRecordKey key = TerminalRecordKey::create("warning", "diagnostic_records_dropped",
                                                            std::string("system"), std::nullopt);
    std::string line =
        "[movra-sdk][warning][system] diagnostic_records_dropped: Diagnostic terminal records dropped "
        "dropped_record_count=";
    line += std::to_string(dropped);
    write_terminal_diagnostic(sink, key, std::move(line));
  } catch (...) {
    report_terminal_callback_failure(sink.console(), kDiagnosticLossCallbackPanicked);
  }
}

void report_terminal_callback_failure(platform::ConsoleStream& console, std::string_view message) noexcept {
  try {
    std::string line = "[movra-sdk] ";
    line += message;
    line += '\n';
    console.write(line, {});
  } catch (...) {
    // Nowhere left to report to.
  }
}

void report_terminal_callback_failure(std::string_view message) noexcept {
  try {
    report_terminal_callback_failure(*platform::standard_error_console(), message);
  } catch (...) {
  }
}

}  // namespace movra
