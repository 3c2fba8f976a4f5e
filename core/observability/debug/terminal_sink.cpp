// The debug trace's console: the diagnostics' sink under its own record map.

#include "core/observability/debug/terminal_sink.hpp"

#include <chrono>

namespace movra {

// Adapts the diagnostics' console sink to the debug trace. Creation turns fractional seconds into
// whole nanoseconds, so 0.25 is passed on as 250'000'000 ns; writing forwards the key and line to
// write_terminal_diagnostic.
DebugTraceTerminalSink DebugTraceTerminalSink::create(double window_seconds,
                                                      std::shared_ptr<platform::ConsoleStream> console) {
  const auto window =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(window_seconds));
  return DebugTraceTerminalSink(TerminalDiagnosticSink::create(window, std::move(console)));
}

void DebugTraceTerminalSink::write(const DebugTerminalKey& key, std::string line) const {
  write_terminal_diagnostic(sink_, key, std::move(line));
}

// Converted back from the sink's window, so fractions of a nanosecond given to create are gone.
double DebugTraceTerminalSink::window_seconds() const noexcept {
  return std::chrono::duration<double>(sink_.window()).count();
}

}  // namespace movra
