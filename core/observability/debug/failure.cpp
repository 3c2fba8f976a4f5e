// Failure records of the debug trace.

#include "core/observability/debug/failure.hpp"

namespace movra {

// Turns a failure into three effects: a raised flag, the latest text under the lock, and a console
// line. The context "projection" with the message "bad value" is stored as "projection: bad
// value". The second function touches no session state and needs only a sink.
void record_debug_write_failure_text(const DebugFailureReport& report, std::string_view context,
                                     std::string_view message) {
  // Raised before locking, so it stands even when a poisoned lock stops the rest.
  report.write_failed.store(true, std::memory_order_release);
  std::string text;
  text.reserve(context.size() + 2 + message.size());
  text.append(context).append(": ").append(message);
  {
    auto last_error = report.last_error.lock(kDebugTraceLockPoisoned);
    *last_error = std::move(text);
  }
  // The console takes its own lock; ours is released first.
  report_debug_trace_write_failure(report.terminal_sink, context, message);
}

void report_debug_trace_write_failure(const DebugTraceTerminalSink& sink, std::string_view context,
                                      std::string_view error) {
  std::string line = "[movra-sdk][error][system] debug_trace_write_failed: Debug trace write failed context=";
  line.append(context).append(" error=").append(error);
  sink.write(DebugTerminalKey{"error", "debug_trace_write_failed", std::nullopt, std::nullopt},
             std::move(line));
}

}  // namespace movra
