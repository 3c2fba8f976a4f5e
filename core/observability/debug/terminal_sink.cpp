// Suppression, colour and output of the debug trace's console lines.

#include "core/observability/debug/terminal_sink.hpp"

#include "platform/clock.hpp"
#include "platform/env.hpp"

namespace movra {
namespace {

constexpr std::string_view kEscape = "\x1b";

void colour_level(std::string& line, std::string_view level) {
  std::string_view colour;
  if (level == "warning") {
    colour = "[33m";
  } else if (level == "error") {
    colour = "[1;31m";
  } else {
    return;
  }
  const std::string plain = "[movra-sdk][" + std::string(level) + "]";
  const auto at = line.find(plain);
  if (at == std::string::npos) return;
  std::string coloured = "[movra-sdk][";
  coloured += kEscape;
  coloured += colour;
  coloured += level;
  coloured += kEscape;
  coloured += "[0m]";
  line.replace(at, plain.size(), coloured);
}

}  // namespace

DebugTraceTerminalSink DebugTraceTerminalSink::create(double window_seconds,
                                                      std::shared_ptr<platform::ConsoleStream> console) {
  return DebugTraceTerminalSink(std::make_shared<platform::Mutex<RecordMap>>(), window_seconds, std::move(console));
}

void DebugTraceTerminalSink::write(const DebugTerminalKey& key, std::string line) const {
  // Read before the lock: a reading older than a concurrent print counts as
  // no time elapsed, so the line is held back rather than doubled.
  const double now = platform::monotonic_seconds();
  {
    // A failed earlier holder cannot leave the map in a state worse than a
    // stale count, and failure reports must still get through.
    auto records = records_->lock_ignoring_poison();
    const auto found = records->find(key);
    if (found == records->end()) {
      records->emplace(key, DebugTerminalRecordState{0, now});
    } else {
      const double elapsed = now > found->second.last_printed ? now - found->second.last_printed : 0.0;
      if (elapsed < window_seconds_) {
        ++found->second.suppressed_count;
        return;
      }
      found->second.last_printed = now;
      const std::uint64_t held_back = found->second.suppressed_count;
      found->second.suppressed_count = 0;
      if (held_back > 0) line += " suppressed_count=" + std::to_string(held_back);
    }
  }
  if (console_->is_terminal() && !platform::env_var("NO_COLOR").has_value() && console_->enable_escape_sequences()) {
    colour_level(line, key.level);
  }
  line += '\n';
  console_->write(line, "[movra-sdk] terminal output failed\n");
}

}  // namespace movra
