// The projections of the retargeting task's debug records.
#include "glove/runtime_task/debug_records.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/json/writer.hpp"
#include "glove/runtime_task/tests/task_fixture.hpp"

namespace movra {
namespace {

using testing::target;

// Collects member names in the order items() yields them, so the comparisons below check the order
// of the members as well as their names.
std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Wraps a value as a sample with no source time and no key. The two sequences are separate
// arguments, so a test can give them different numbers and notice a projection that swaps them.
template <class T>
SharedTopicSample<T> sample_of(T value, std::uint64_t topic_sequence, std::uint64_t observation_sequence) {
  // The value gets a shared pointer of its own inside the shared sample, since TopicSample holds
  // its payload by pointer.
  return std::make_shared<const TopicSample<T>>(
      TopicSample<T>{.source_time = std::nullopt,
                     .key = nullptr,
                     .value = std::make_shared<const T>(std::move(value)),
                     .observed_at = 0.0,
                     .observation_sequence = observation_sequence,
                     .topic_sequence = topic_sequence});
}

// Checks that the summary reduces the joints to a count while the full form nests the whole
// command under "command", each with its members in alphabetical order.
TEST(RetargetingDebugRecords, JointCommandMembersAreWrittenInKeyOrder) {
  HandJointCommand command{.target = target("hand.robot.left"),
                           .joints = {},
                           .timestamp = 2.5,
                           .source = std::string("retargeting"),
                           .metadata = {}};
  // The 25 names j0 to j24 are distinct, so emplace drops none and joint_count has to be 25.
  for (int i = 0; i < 25; ++i) command.joints.emplace("j" + std::to_string(i), i);
  // Topic sequence 3 and observation sequence 9 differ on purpose: the assertions below tell them
  // apart.
  auto joint = sample_of(command, 3, 9);
  const json::Value summary = project_joint_command_summary(*joint);
  EXPECT_EQ(keys_of(summary), (std::vector<std::string>{"joint_count", "observation_sequence", "target",
                                                        "timestamp", "topic_sequence"}));
  EXPECT_EQ(summary["joint_count"], 25u);
  EXPECT_EQ(summary["topic_sequence"], 3u);
  EXPECT_EQ(summary["observation_sequence"], 9u);
  const json::Value full = project_joint_command_full(*joint);
  EXPECT_EQ(keys_of(full["command"]),
            (std::vector<std::string>{"joints", "metadata", "source", "target", "timestamp"}));
}

// Goes through the submit, result and pose records in turn. Summaries must stay small, so each
// part also checks that payload members are missing from them.
TEST(RetargetingDebugRecords, SubmitWithoutSequenceIsNullAndSummariesCarryNoPayload) {
  GloveTelemetry telemetry;
  telemetry.meta.source = "glove.main.left";
  telemetry.meta.timestamp = 1.25;
  // The telemetry's meta.sequence was never set, which is why the expected text has
  // "sequence":null rather than no such member.
  RetargetingSubmitRecord submit{
      sample_of(telemetry, 1, 4),
      std::make_shared<const std::vector<TargetId>>(std::vector<TargetId>{target("hand.skeleton.left")})};
  const json::Value summary = project_retargeting_submit_summary(submit);
  // Comparing the compact text pins member order, number format and the explicit null in one step.
  EXPECT_EQ(
      json::to_compact(summary),
      R"({"observation_sequence":4,"sequence":null,"source":"glove.main.left","targets":["hand.skeleton.left"],"timestamp":1.25,"topic_sequence":1})");
  EXPECT_TRUE(project_retargeting_submit_full(submit).contains("input_pose"));

  // completed_output returns a variant. std::get throws if it holds another alternative, so a
  // changed fake fails here and not in the projections.
  auto output =
      std::make_shared<const algorithms::RouteOutputCompleted>(std::get<algorithms::RouteOutputCompleted>(
          testing::completed_output("glove.main.left", target("hand.robot.left"), std::nullopt, 1.25)));
  // The output was made without a command and the record without a sequence. The summary therefore
  // counts 0 commands, and the full form further down writes "command" as null instead of leaving
  // it out.
  RetargetingResultRecord result{output, std::nullopt, 1.25};
  const json::Value result_summary = project_retargeting_result_summary(result);
  EXPECT_EQ(result_summary["command_count"], 0u);
  EXPECT_TRUE(result_summary["sequence"].is_null());
  for (const char* member : {"command", "diagnostics", "metadata", "calibrations"})
    EXPECT_FALSE(result_summary.contains(member)) << member;
  EXPECT_TRUE(project_retargeting_result_full(result)["command"].is_null());

  HandSkeletonPose pose;
  pose.hand_side = GloveSide::Right;
  // Filling in every skeleton node name makes the expected node_count the size of that table, 25.
  pose.names.assign(HAND_SKELETON_NODES.begin(), HAND_SKELETON_NODES.end());
  const json::Value pose_summary = project_pose_command_summary(*sample_of(pose, 1, 2));
  EXPECT_EQ(pose_summary["hand_side"], "right");
  EXPECT_EQ(pose_summary["node_count"], 25u);
  EXPECT_FALSE(pose_summary.contains("command"));
}

// An absent optional must appear as an explicit null, so a reader of the records finds the same
// members in each of them.
TEST(RetargetingDebugRecords, CalibrationEntriesAndErrorsWriteNullForWhatIsAbsent) {
  algorithms::RetargetingCalibrationDebugEvent event{.stage_id = "s",
                                                     .record_id = "r",
                                                     .algorithm_id = "a",
                                                     .algorithm_version = std::nullopt,
                                                     .record_path = std::nullopt,
                                                     .algorithm_artifact_path = std::nullopt};
  EXPECT_EQ(
      json::to_compact(calibration_debug_event_value(event)),
      R"({"algorithm_artifact_path":null,"algorithm_id":"a","algorithm_version":null,"record_id":"r","record_path":null,"stage_id":"s"})");
  EXPECT_EQ(json::to_compact(project_retargeting_error({std::nullopt, std::nullopt, "boom"})),
            R"({"error":"boom","sequence":null,"timestamp":null})");
  // JSON has no notation for infinity, so a timestamp that is set but not finite is written as
  // null too, while the sequence beside it survives.
  EXPECT_EQ(json::to_compact(project_retargeting_error({std::numeric_limits<double>::infinity(), 3, "x"})),
            R"({"error":"x","sequence":3,"timestamp":null})");
}

}  // namespace
}  // namespace movra
