#pragma once
// The console through which the debug trace reports its own write failures.
// Failures can come in bursts (every record of a broken disk fails), so a
// line that repeats within the suppression window is held back and counted,
// and the count rides on the next line printed for the same record.
//
// The trace keeps a sink of its own, with its own suppression state, apart
// from the diagnostics hub's console: the two never hold back each other's
// lines.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/console.hpp"
#include "platform/mutex.hpp"

namespace movra {

// Which lines count as repeats: same level, code, source and target.
struct DebugTerminalKey {
  std::string level;  // "debug", "info", "warning" or "error"
  std::string code;
  std::optional<std::string> source;
  std::optional<std::string> target;

  auto operator<=>(const DebugTerminalKey&) const = default;
  bool operator==(const DebugTerminalKey&) const = default;
};

struct DebugTerminalRecordState {
  std::uint64_t suppressed_count = 0;  // held back since the last print
  double last_printed = 0.0;           // platform::monotonic_seconds of the last print
};

// Copies share the record map and the console. Thread-safe; the map is
// locked only for the lookup and update, never while writing.
class DebugTraceTerminalSink {
 public:
  // An empty record map over `console` (standard error unless a test hands
  // in its own); `window_seconds` is the suppression window.
  [[nodiscard]] static DebugTraceTerminalSink create(
      double window_seconds = 1.0,
      std::shared_ptr<platform::ConsoleStream> console = platform::standard_error_console());

  // Prints `line` (without its line feed) unless the key was printed less
  // than the window ago, in which case it is only counted. The level word
  // of warning and error lines is coloured on a terminal without NO_COLOR.
  void write(const DebugTerminalKey& key, std::string line) const;

  [[nodiscard]] double window_seconds() const noexcept { return window_seconds_; }

 private:
  using RecordMap = std::map<DebugTerminalKey, DebugTerminalRecordState>;

  DebugTraceTerminalSink(std::shared_ptr<platform::Mutex<RecordMap>> records, double window_seconds,
                         std::shared_ptr<platform::ConsoleStream> console)
      : records_(std::move(records)), window_seconds_(window_seconds), console_(std::move(console)) {}

  std::shared_ptr<platform::Mutex<RecordMap>> records_;
  double window_seconds_;
  std::shared_ptr<platform::ConsoleStream> console_;
};

}  // namespace movra
