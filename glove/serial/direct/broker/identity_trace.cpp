/*
 * Builds a short and a full JSON form of a glove's identity and emits them as one debug sample.
 * The full form starts from the short one, so the two agree on their shared keys. An inactive
 * recorder returns before any context or probe is built.
 */
#include "glove/serial/direct/broker/identity_trace.hpp"

#include <string>
#include <utility>

#include "core/observability/debug/samples.hpp"

namespace movra {

json::Value summarize_identity_frame(const GloveDeviceInfo& identity) {
  json::Value out = json::Object{};
  out["canonical_sn"] = identity.canonical_sn;
  out["device_type"] = identity.device_type;
  out["hand"] = std::string(to_text(identity.hand));
  out["message_type"] = "id";
  return out;
}

json::Value project_identity_frame(const GloveDeviceInfo& identity) {
  json::Value out = summarize_identity_frame(identity);
  out["firmware_version"] = identity.firmware_version;
  out["hand_source"] = identity.hand_source;
  out["model"] = identity.model;
  return out;
}

void record_identity_frame(const DebugTraceRecorder& recorder, std::string_view source,
                           const GloveDeviceInfo& identity) {
  if (!recorder.is_active()) return;
  DebugContext context;
  context.sample_source = std::string(source);
  context.source = std::string(source);
  context.always_record = true;
  // The full projection comes first and the summary second; both have the same type, so the
  // compiler would not notice a swap. Neither captures anything: each works on the identity passed
  // to it.
  auto probe = DebugProbe<GloveDeviceInfo>::create(
      "device", "identity_frame", /*lossy=*/false, std::move(context),
      DebugProjection<GloveDeviceInfo>([](const GloveDeviceInfo& value) -> DebugProjectionResult {
        return project_identity_frame(value);
      }),
      DebugProjection<GloveDeviceInfo>([](const GloveDeviceInfo& value) -> DebugProjectionResult {
        return summarize_identity_frame(value);
      }));
  emit_debug_sample(recorder, std::move(probe), identity);
}

}  // namespace movra
