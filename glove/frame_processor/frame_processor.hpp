#pragma once
// The output side of one glove source: its five topics (status, feature
// telemetry, IMU telemetry, raw frame text, haptics state), the numbering of
// its telemetry and its diagnostics. Every glove driver keeps one per glove
// it serves and calls it under its own lock; the processor has no lock and no
// thread. Until a runtime is attached every publication is dropped.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/device/physical_driver.hpp"
#include "core/errors/device_runtime_error.hpp"
#include "core/ids/ids.hpp"
#include "core/models/diagnostics.hpp"
#include "core/models/status.hpp"
#include "core/models/telemetry.hpp"
#include "core/topic_pubsub/topic_slot.hpp"
#include "glove/payload/payload.hpp"
#include "glove/topics/haptics/haptics.hpp"

namespace movra {

using GloveFeatureTelemetry = Telemetry<GloveFeaturePayload>;
using GloveImuTelemetry = Telemetry<GloveImuPayload>;

struct GloveFrameProcessorTestAccess;

class GloveFrameProcessor {
 public:
  [[nodiscard]] static GloveFrameProcessor create(SourceId source);

  // Binds the five topics (status, telemetry, IMU, raw, haptics) and, with a
  // debug trace, installs one lossy observer on each; keeps the attachment.
  // A key bound to another value type, or a slot holding another observer,
  // is a broken invariant (InvariantFailure).
  void attach_runtime(DeviceRuntimeContext runtime);

  // The next feature telemetry and its sequence number; changes nothing.
  // "glove telemetry sequence exhausted" once the counter is at its end.
  [[nodiscard]] std::expected<std::pair<GloveFeatureTelemetry, std::uint64_t>, DeviceRuntimeError>
  build_feature_telemetry(GloveFeaturePayload payload) const;
  // Publishes with the meta timestamp as source time, then stores
  // `next_sequence`. Dropped (the counter kept) while detached.
  std::expected<void, DeviceRuntimeError> publish_pose(GloveFeatureTelemetry telemetry,
                                                       std::uint64_t next_sequence);
  // Both steps; a copy of what was published.
  std::expected<GloveFeatureTelemetry, DeviceRuntimeError> publish_feature_payload(
      GloveFeaturePayload payload);
  // "glove IMU sequence exhausted" at the counter's end, attached or not.
  std::expected<void, DeviceRuntimeError> publish_imu(GloveImuPayload payload, double time);
  std::expected<void, DeviceRuntimeError> publish_raw_frame(std::string text,
                                                            std::optional<double> source_time = std::nullopt);
  void publish_status(const DeviceStatus& status);
  void publish_diagnostic(DiagnosticLevel level, std::string_view code, std::string_view message,
                          json::Object fields);

  [[nodiscard]] const SourceId& source() const noexcept { return source_; }
  [[nodiscard]] bool attached() const noexcept { return runtime_.has_value(); }
  // The haptics state topic once a runtime is attached; null before.
  [[nodiscard]] const std::shared_ptr<TopicSlot<Haptics>>& haptics_topic() const noexcept {
    return haptics_topic_;
  }
  [[nodiscard]] std::uint64_t telemetry_sequence() const noexcept { return telemetry_sequence_; }
  [[nodiscard]] std::uint64_t imu_sequence() const noexcept { return imu_sequence_; }

 private:
  friend struct GloveFrameProcessorTestAccess;

  explicit GloveFrameProcessor(SourceId source) : source_(std::move(source)) {}

  std::optional<DeviceRuntimeContext> runtime_;
  SourceId source_;
  std::shared_ptr<TopicSlot<DeviceStatus>> status_topic_;
  std::shared_ptr<TopicSlot<GloveFeatureTelemetry>> telemetry_topic_;
  std::shared_ptr<TopicSlot<GloveImuTelemetry>> imu_topic_;
  std::shared_ptr<TopicSlot<std::string>> raw_topic_;
  std::shared_ptr<TopicSlot<Haptics>> haptics_topic_;
  std::uint64_t telemetry_sequence_ = 0;
  std::uint64_t imu_sequence_ = 0;
};

// {"valid": every raw_valid_mask entry true, "quality_flags", "raw_valid_mask"}.
[[nodiscard]] json::Object glove_feature_quality(const GloveFeaturePayload& payload);

}  // namespace movra
