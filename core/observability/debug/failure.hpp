#pragma once
// Recording a failure of the debug trace. Tracing must never stop the SDK,
// so a failure (session start, record writing, summary, projection) only
// marks the session partial, keeps the latest text for the summary and
// prints one console line, held back when it repeats within a second.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "core/observability/debug/terminal_sink.hpp"
#include "platform/mutex.hpp"

namespace movra {

inline constexpr std::string_view kDebugTraceLockPoisoned = "debug trace lock poisoned";

// The session fields a failure report changes; they live in the recorder's
// runtime and outlive every report.
struct DebugFailureReport {
  std::atomic<bool>& write_failed;
  platform::Mutex<std::optional<std::string>>& last_error;  // the "debug trace lock"
  const DebugTraceTerminalSink& terminal_sink;
};

// Sets `write_failed`, replaces `last_error` with "{context}: {message}"
// and prints the console line of report_debug_trace_write_failure. Stops
// with "debug trace lock poisoned" when a holder of that lock failed.
void record_debug_write_failure_text(const DebugFailureReport& report, std::string_view context,
                                     std::string_view message);

// The same with an error value, written with its display text.
template <class Error>
void record_debug_write_failure(const DebugFailureReport& report, std::string_view context,
                                const Error& error) {
  record_debug_write_failure_text(report, context, error.message());
}

// "[movra-sdk][error][system] debug_trace_write_failed: Debug trace write
// failed context={context} error={error}", keyed ("error",
// "debug_trace_write_failed", no source, no target).
void report_debug_trace_write_failure(const DebugTraceTerminalSink& sink, std::string_view context,
                                      std::string_view error);

}  // namespace movra
