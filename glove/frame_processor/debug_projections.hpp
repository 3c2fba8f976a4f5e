#pragma once
// The debug projections of a glove's five topics: what a trace record of
// each published sample holds. Every projection starts from the sample's
// metadata ("topic", "source_time", "observed_at", "observation_sequence",
// "topic_sequence"); each full projection extends the summary of its topic.
// Pure functions of the shared, immutable sample.

#include <string>

#include "core/models/status.hpp"
#include "core/models/telemetry.hpp"
#include "core/observability/debug/probe.hpp"
#include "core/topic_pubsub/topic_sample.hpp"
#include "glove/payload/payload.hpp"
#include "glove/topics/haptics/haptics.hpp"

namespace movra {

template <class T>
[[nodiscard]] json::Value topic_sample_metadata(const TopicSample<T>& sample);

[[nodiscard]] DebugProjectionResult glove_pose_summary(
    const TopicSample<Telemetry<GloveFeaturePayload>>& sample);
[[nodiscard]] DebugProjectionResult glove_pose_full(
    const TopicSample<Telemetry<GloveFeaturePayload>>& sample);
[[nodiscard]] DebugProjectionResult glove_imu_summary(const TopicSample<Telemetry<GloveImuPayload>>& sample);
[[nodiscard]] DebugProjectionResult glove_imu_full(const TopicSample<Telemetry<GloveImuPayload>>& sample);
[[nodiscard]] DebugProjectionResult glove_raw_frame_summary(const TopicSample<std::string>& sample);
[[nodiscard]] DebugProjectionResult glove_raw_frame_full(const TopicSample<std::string>& sample);
[[nodiscard]] DebugProjectionResult glove_status_summary(const TopicSample<DeviceStatus>& sample);
[[nodiscard]] DebugProjectionResult glove_status_full(const TopicSample<DeviceStatus>& sample);
[[nodiscard]] DebugProjectionResult glove_haptics_summary(const TopicSample<Haptics>& sample);
[[nodiscard]] DebugProjectionResult glove_haptics_full(const TopicSample<Haptics>& sample);

}  // namespace movra
