#pragma once
// The console through which the debug trace reports its own write failures.
// Failures can come in bursts (every record of a broken disk fails), so a
// line that repeats within the suppression window is held back and counted,
// and the count rides on the next line printed for the same record.
//
// It is the diagnostics' console sink (one implementation of suppression,
// colour and escaping), with a record map of its own: the trace's lines and
// the hub's never hold back each other.

#include <memory>
#include <string>

#include "core/observability/diagnostics/terminal_sink.hpp"
#include "platform/console.hpp"

namespace movra {

// Which lines count as repeats: same level, code, source and target.
using DebugTerminalKey = TerminalRecordKey;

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
  // than the window ago, in which case it is only counted. Control
  // characters in the line are escaped; the level word of warning and error
  // lines is coloured on a terminal without NO_COLOR.
  void write(const DebugTerminalKey& key, std::string line) const;

  [[nodiscard]] double window_seconds() const noexcept;

 private:
  explicit DebugTraceTerminalSink(TerminalDiagnosticSink sink) : sink_(std::move(sink)) {}

  TerminalDiagnosticSink sink_;
};

}  // namespace movra
