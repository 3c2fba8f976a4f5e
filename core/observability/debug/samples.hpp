#pragma once
// Direct debug samples: one event recorded on the spot, without a topic in
// between. The steps are those of an observer that lives for one call, so a
// direct sample and a topic observer of the same module, event and sample
// source advance one counter under one sampling rule.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/json/value.hpp"
#include "core/observability/debug/core_projections.hpp"
#include "core/observability/debug/observer.hpp"
#include "core/observability/debug/probe.hpp"
#include "core/observability/debug/recorder.hpp"

namespace movra {

// Records `payload` with `probe`, or drops both: an empty recorder, a
// session whose manifest was not written, a module that is not enabled, a
// recorder whose close has begun, a value the sample rule leaves out. A
// lossy probe never waits; the others wait while the record queue is full.
// Reports nothing. Any thread. Stops only with "debug trace sample lock
// poisoned".
template <class P>
void emit_debug_sample(const DebugTraceRecorder& recorder, DebugProbe<P> probe, P payload) {
  std::optional<DebugObserver<P>> observer = recorder.observer(std::move(probe));
  if (!observer) return;
  observer->observe(std::make_shared<const P>(std::move(payload)));
}

// The same for a payload that is already shared (a published topic sample),
// which the record then holds instead of a copy.
template <class P>
void emit_debug_sample(const DebugTraceRecorder& recorder, DebugProbe<P> probe,
                       std::shared_ptr<const P> payload) {
  std::optional<DebugObserver<P>> observer = recorder.observer(std::move(probe));
  if (!observer) return;
  observer->observe(std::move(payload));
}

// The "system" / "sdk_initialized" probe: always_record, not lossy, no texts.
[[nodiscard]] DebugProbe<SdkInitializedPayload> sdk_initialized_probe();
// The "system" / "config_resolved" probe, likewise.
[[nodiscard]] DebugProbe<ConfigResolvedPayload> config_resolved_probe();

// At most one "sdk_initialized" record per recorder: the first call on an
// active recorder uses the chance up, whether or not it records.
void record_sdk_initialized(const DebugTraceRecorder& recorder, std::string_view sdk_version,
                            std::uint32_t abi_version);

// At most one "config_resolved" record per recorder (a flag of its own); the
// two values are copied into the payload.
void record_config_resolved(const DebugTraceRecorder& recorder, const json::Value& user_config,
                            const json::Value& resolved_config);

}  // namespace movra
