#pragma once
// The payloads and projections of the debug records that the SDK core and
// the system runtime produce themselves: the one-time instance records, the
// configuration resolution steps, connection transitions, runtime overruns
// and emitted diagnostics. Each projection runs on the writer thread.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/value.hpp"
#include "core/models/diagnostics.hpp"
#include "core/observability/debug/probe.hpp"

namespace movra {

// "system" / "sdk_initialized".
struct SdkInitializedPayload {
  std::string sdk_version;
  std::uint32_t abi_version = 0;
};

// {"abi_version", "code": "sdk_initialized", "level": "info",
// "message": "SDK initialized", "sdk_version"}; both details.
[[nodiscard]] DebugProjectionResult project_sdk_initialized(const SdkInitializedPayload& payload);

// "system" / "config_resolved".
struct ConfigResolvedPayload {
  json::Value user_config;
  json::Value resolved_config;
};

// {"resolved_config", "user_config"}, copies of the two values; both details.
[[nodiscard]] DebugProjectionResult project_config_resolved(const ConfigResolvedPayload& payload);

// "diagnostics" / "event_emitted", full detail: the serialized event.
[[nodiscard]] DebugProjectionResult project_diagnostic_event_full(const DiagnosticEvent& event);
// Summary detail: whichever of level, code, message, source, target and
// source_time the serialized event has; never its fields or condition.
[[nodiscard]] DebugProjectionResult project_diagnostic_event_summary(const DiagnosticEvent& event);

// "system" / "config_resolution_started", "config_resolution_failed",
// "config_resolution_completed".
struct ConfigResolutionStep {
  std::string stage;
  std::optional<std::string> error;
};

// {"stage", "error" only when present}; both details. Cannot fail.
[[nodiscard]] DebugProjectionResult project_config_resolution_step(const ConfigResolutionStep& step);

// "system" / "connection_lost", "reconnected", "reconnect_attempt",
// "reconnect_failed".
struct ConnectionTransition {
  std::optional<std::uint64_t> attempt;
  std::string source;  // the source identifier's text
  std::optional<std::string> error;
  std::string stage;
  std::optional<std::string> error_class;
  std::optional<bool> resume_receiving;
  std::optional<bool> resumed_receiving;
};

// {"source", "stage"} plus "attempt", "resume_receiving",
// "resumed_receiving", "error" and "error_class" when present; both details.
[[nodiscard]] DebugProjectionResult project_connection_transition(const ConnectionTransition& transition);

// "runtime" / "overrun": a task that took longer than its period.
struct RuntimeOverrunPayload {
  std::string task;
  double elapsed = 0.0;  // seconds
  double period = 0.0;   // seconds
};

// {"elapsed", "period", "task"}; both details.
[[nodiscard]] DebugProjectionResult runtime_overrun_debug_fields(const RuntimeOverrunPayload& overrun);

}  // namespace movra
