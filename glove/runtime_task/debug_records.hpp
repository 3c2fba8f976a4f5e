#pragma once
// The debug records of the glove retargeting task and their projections:
// each submitted frame ("retargeting" / "submit"), each result taken back
// ("retargeting" / "result"), each failure ("retargeting" / "error") and the
// commands published on a target's output topics ("output" /
// "joint_command", "output" / "pose_command"). Records share the sample,
// the target list and the route output with the task, read-only; the
// projections run on the recorder's writer thread, only for kept records.
// Every projection returns an object value, whose members are written in
// byte order of their names.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/retargeting/execution/chain/chain.hpp"
#include "core/ids/ids.hpp"
#include "core/json/value.hpp"
#include "core/models/telemetry.hpp"
#include "core/observability/debug/probe.hpp"
#include "core/topic_pubsub/topic_sample.hpp"
#include "glove/commands/hand_joint_command.hpp"
#include "glove/payload/payload.hpp"
#include "glove/skeleton_pose/skeleton_pose.hpp"

namespace movra {

using GloveTelemetry = Telemetry<GloveFeaturePayload>;

struct RetargetingSubmitRecord {
  SharedTopicSample<GloveTelemetry> sample;
  std::shared_ptr<const std::vector<TargetId>> targets;
};

struct RetargetingResultRecord {
  std::shared_ptr<const algorithms::RouteOutputCompleted> output;
  std::optional<std::uint64_t> sequence;  // looked up for the frame; absent once evicted
  double timestamp = 0.0;                 // the frame's
};

struct RetargetingErrorRecord {
  std::optional<double> timestamp;
  std::optional<std::uint64_t> sequence;
  std::string error;
};

// "source", "targets", "timestamp", "sequence", "topic_sequence",
// "observation_sequence"; the full form adds "input_pose".
[[nodiscard]] json::Value project_retargeting_submit_summary(const RetargetingSubmitRecord& record);
[[nodiscard]] json::Value project_retargeting_submit_full(const RetargetingSubmitRecord& record);
// "source", "target", "timestamp", "sequence", "command_count",
// "diagnostic_count", "calibration_count"; the full form adds "command",
// "diagnostics", "metadata", "calibrations".
[[nodiscard]] json::Value project_retargeting_result_summary(const RetargetingResultRecord& record);
[[nodiscard]] json::Value project_retargeting_result_full(const RetargetingResultRecord& record);
// "error", "sequence", "timestamp" (null when absent or not finite); one form.
[[nodiscard]] json::Value project_retargeting_error(const RetargetingErrorRecord& record);
// "target", "timestamp", "joint_count", "topic_sequence",
// "observation_sequence"; the full form adds "command".
[[nodiscard]] json::Value project_joint_command_summary(const TopicSample<HandJointCommand>& sample);
[[nodiscard]] json::Value project_joint_command_full(const TopicSample<HandJointCommand>& sample);
// "timestamp", "hand_side", "coordinate_frame", "node_count",
// "topic_sequence", "observation_sequence"; the full form adds "command".
[[nodiscard]] json::Value project_pose_command_summary(const TopicSample<HandSkeletonPose>& sample);
[[nodiscard]] json::Value project_pose_command_full(const TopicSample<HandSkeletonPose>& sample);
// The calibration entry's six members, absent texts as null.
[[nodiscard]] json::Value calibration_debug_event_value(
    const algorithms::RetargetingCalibrationDebugEvent& event);

// The probes, with the task's contexts: the source for "submit", the source
// and the target for the others. The error probe is never sampled away.
[[nodiscard]] DebugProbe<RetargetingSubmitRecord> retargeting_submit_probe(const std::string& source);
[[nodiscard]] DebugProbe<RetargetingResultRecord> retargeting_result_probe(const std::string& source,
                                                                           const std::string& target);
[[nodiscard]] DebugProbe<RetargetingErrorRecord> retargeting_error_probe(const std::string& source,
                                                                         const std::string& target);
[[nodiscard]] DebugProbe<TopicSample<HandJointCommand>> joint_command_probe(const std::string& source,
                                                                            const std::string& target);
[[nodiscard]] DebugProbe<TopicSample<HandSkeletonPose>> pose_command_probe(const std::string& source,
                                                                           const std::string& target);

}  // namespace movra
