// The two one-time records of an SDK instance.

#include "core/observability/debug/samples.hpp"

#include <string>

namespace movra {
namespace {

// Builds the two one-time probes and records each at most once per runtime. Each record function
// takes the runtime from the recorder and swaps a flag kept there; only the caller that finds the
// flag clear builds a payload and passes it with a fresh probe to emit_debug_sample. Both probes
// share the context made here, and each passes one projection function for both of its projection
// arguments.
DebugContext always_recorded() {
  DebugContext context;
  context.always_record = true;
  return context;
}

}  // namespace

DebugProbe<SdkInitializedPayload> sdk_initialized_probe() {
  return DebugProbe<SdkInitializedPayload>::create(
      "system", "sdk_initialized", false, always_recorded(),
      DebugProjection<SdkInitializedPayload>(project_sdk_initialized),
      DebugProjection<SdkInitializedPayload>(project_sdk_initialized));
}

DebugProbe<ConfigResolvedPayload> config_resolved_probe() {
  return DebugProbe<ConfigResolvedPayload>::create(
      "system", "config_resolved", false, always_recorded(),
      DebugProjection<ConfigResolvedPayload>(project_config_resolved),
      DebugProjection<ConfigResolvedPayload>(project_config_resolved));
}

void record_sdk_initialized(const DebugTraceRecorder& recorder, std::string_view sdk_version,
                            std::uint32_t abi_version) {
  const auto& runtime = recorder.runtime();
  if (!runtime) return;
  // Swapped before any other test, so a first call that records nothing
  // (session not started, close begun) still uses the one chance.
  if (runtime->sdk_initialized_recorded.exchange(true, std::memory_order_acq_rel)) return;
  emit_debug_sample(recorder, sdk_initialized_probe(),
                    SdkInitializedPayload{std::string(sdk_version), abi_version});
}

void record_config_resolved(const DebugTraceRecorder& recorder, const json::Value& user_config,
                            const json::Value& resolved_config) {
  const auto& runtime = recorder.runtime();
  if (!runtime) return;
  // The exchange is one atomic step: of two threads arriving together, one reads false and goes
  // on, the other reads true and returns before either JSON value is copied.
  if (runtime->config_resolved_recorded.exchange(true, std::memory_order_acq_rel)) return;
  emit_debug_sample(recorder, config_resolved_probe(), ConfigResolvedPayload{user_config, resolved_config});
}

}  // namespace movra
