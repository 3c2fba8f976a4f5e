// Projections of the core's own debug records.

#include "core/observability/debug/core_projections.hpp"

namespace movra {

// Level, code and message are fixed texts; just the two versions vary with the payload.
DebugProjectionResult project_sdk_initialized(const SdkInitializedPayload& payload) {
  json::Value fields = json::Value::object();
  fields["level"] = "info";
  fields["code"] = "sdk_initialized";
  fields["message"] = "SDK initialized";
  fields["sdk_version"] = payload.sdk_version;
  // Widening from 32 to 64 unsigned bits keeps the value unchanged.
  fields["abi_version"] = static_cast<std::uint64_t>(payload.abi_version);
  return fields;
}

// The cost of the two copies grows with the size of the configuration.
DebugProjectionResult project_config_resolved(const ConfigResolvedPayload& payload) {
  json::Value fields = json::Value::object();
  fields["user_config"] = payload.user_config;
  fields["resolved_config"] = payload.resolved_config;
  return fields;
}

DebugProjectionResult project_diagnostic_event_full(const DiagnosticEvent& event) {
  return event.serialize();
}

// Builds the full form first and condenses that, so a summary costs at least one whole
// serialization.
DebugProjectionResult project_diagnostic_event_summary(const DiagnosticEvent& event) {
  return diagnostic_event_summary(event.serialize());
}

DebugProjectionResult project_config_resolution_step(const ConfigResolutionStep& step) {
  json::Value fields = json::Value::object();
  fields["stage"] = step.stage;
  // Without an error the key is left out rather than set to null, so consumers must test for its
  // presence.
  if (step.error) fields["error"] = *step.error;
  return fields;
}

DebugProjectionResult project_connection_transition(const ConnectionTransition& transition) {
  json::Value fields = json::Value::object();
  fields["source"] = transition.source;
  fields["stage"] = transition.stage;
  if (transition.attempt) fields["attempt"] = *transition.attempt;
  // Tests whether the optional is set, not the flag inside: a present false is written as false,
  // and just nullopt drops the key. The same holds for resumed_receiving and for an attempt of 0.
  if (transition.resume_receiving) fields["resume_receiving"] = *transition.resume_receiving;
  if (transition.resumed_receiving) fields["resumed_receiving"] = *transition.resumed_receiving;
  if (transition.error) fields["error"] = *transition.error;
  if (transition.error_class) fields["error_class"] = *transition.error_class;
  return fields;
}

// Copies both times without comparing them, so the caller decides beforehand that the task
// overran.
DebugProjectionResult runtime_overrun_debug_fields(const RuntimeOverrunPayload& overrun) {
  json::Value fields = json::Value::object();
  fields["task"] = overrun.task;
  fields["elapsed"] = overrun.elapsed;
  fields["period"] = overrun.period;
  return fields;
}

}  // namespace movra
