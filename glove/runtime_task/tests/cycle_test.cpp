// One run of the glove retargeting task over the fake retargeting service:
// which frames it submits, how it turns outputs into commands, and how each
// unusable output is reported.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "glove/runtime_task/skeleton_joints.hpp"
#include "glove/runtime_task/testing/retargeting_task_access.hpp"
#include "glove/runtime_task/tests/task_fixture.hpp"

namespace movra {
namespace {

using Access = GloveRetargetingTaskTestAccess;

using testing::completed_output;
using testing::failed_output;
using testing::source_id;
using testing::target;

// Runs one started task against the rig's fakes. A test queues outputs on the fake retargeting
// service or publishes frames, calls run with context_, and then reads the publication counts of
// the route's slots and the reports collected by the hub.
class Cycle : public ::testing::Test {
 protected:
  // Routes have to be set before this call, since the task takes its targets when it is built.
  // Frames have to be published after it, since start marks a retained frame as already submitted.
  // Each call overwrites context_.
  std::shared_ptr<GloveRetargetingTask> started(const char* source) {
    auto task = rig_.task(source);
    context_ = RuntimeTaskContext{.source = source_id(source), .system = nullptr};
    EXPECT_TRUE(task->start(context_));
    return task;
  }
  // Asks the buffer for the same topic and type that the task publishes on, so the counts seen
  // through this slot are the task's own.
  std::shared_ptr<TopicSlot<HandJointCommand>> joints(const char* source, const char* to) {
    return rig_.buffer
        ->slot<HandJointCommand>(Topic::route(source_id(source), target(to), output_joint_angles_topic_key))
        .value();
  }
  std::shared_ptr<TopicSlot<HandSkeletonPose>> poses(const char* source, const char* to) {
    return rig_.buffer
        ->slot<HandSkeletonPose>(Topic::route(source_id(source), target(to), output_pose_topic_key))
        .value();
  }
  // "error_type: error" of every report, in order.
  std::vector<std::string> reported() const {
    std::vector<std::string> out;
    // The code, message and level are checked for every event, so this helper suits only tests in
    // which each report is a retargeting error. The stalled call test reads the events directly
    // for that reason.
    for (const DiagnosticEvent& event : rig_.reports->events()) {
      EXPECT_EQ(event.code, "retargeting_error");
      EXPECT_EQ(event.message, "glove retargeting failed");
      EXPECT_EQ(event.level, DiagnosticLevel::Error);
      out.push_back(event.fields.at("error_type").get<std::string>() + ": " +
                    event.fields.at("error").get<std::string>());
    }
    return out;
  }

  testing::TaskRig rig_;
  RuntimeTaskContext context_;
};

json::Value joints_command(std::vector<std::pair<std::string, json::Value>> joints) {
  json::Value command = json::Value::object();
  command["joints"] = json::Value::object();
  for (auto& [name, value] : joints) command["joints"][name] = std::move(value);
  return command;
}

// Builds a plain valid pose, so that only the side and the time matter to a test. Rotations are
// the identity with the scalar last; point 0 stays at the origin and the others lie along x, point
// 3 at 0.03.
algorithms::RetargetingSkeleton skeleton(const char* side, double timestamp) {
  algorithms::SkeletonOrientations orientations{};
  for (auto& q : orientations) q = {0, 0, 0, 1};
  algorithms::SkeletonPositions positions{};
  for (std::size_t i = 1; i < positions.size(); ++i) positions[i] = {0.01 * static_cast<double>(i), 0, 0};
  return algorithms::RetargetingSkeleton::create(side, timestamp, positions, orientations).value();
}

// Makes a skeleton result that can be wrong in one chosen way. The side is separate from the
// route, so the names can belong to the other hand; pose_time may differ from ts, or be empty to
// leave the pose out. The joint count must not exceed the 25 entries of the suffix table.
algorithms::RouteOutput skeleton_output(const char* source, const char* to, const char* side,
                                        std::size_t joints, std::optional<double> pose_time, double ts) {
  json::Value command = json::Value::object();
  command["joints"] = json::Value::object();
  for (std::size_t i = 0; i < joints; ++i)
    command["joints"][std::string(side) + "_" + std::string(kHandSkeletonJointSuffixes[i])] = 0.5;
  // The helper returns a variant, and the completed alternative is taken out so that a pose can be
  // attached to it.
  auto output = std::get<algorithms::RouteOutputCompleted>(completed_output(source, target(to), command, ts));
  if (pose_time) output.output.skeleton = skeleton(side, *pose_time);
  return output;
}

TEST_F(Cycle, SubmitsEachNewFrameOnceAndOnlyWhileTheGloveIsConnectedAndFresh) {
  auto task = started("glove.main.left");
  rig_.publish_frame("glove.main.left", 1.0, 1);
  // No status yet, then a stale one: deferred, the marker unchanged.
  ASSERT_TRUE(task->run(context_));
  rig_.publish_status("glove.main.left", true, true);
  ASSERT_TRUE(task->run(context_));
  // Deferring does not use the frame up: with the marker still empty, the same frame goes out on
  // the first run after the status turns fresh.
  EXPECT_EQ(rig_.retargeting->submit_count(), 0u);
  EXPECT_FALSE(Access::last_submitted(*task));
  rig_.publish_status("glove.main.left", true, false);
  ASSERT_TRUE(task->run(context_));
  ASSERT_TRUE(task->run(context_));  // no new frame: only drains
  ASSERT_EQ(rig_.retargeting->submit_count(), 1u);
  EXPECT_EQ(rig_.retargeting->submitted()[0].timestamp, 1.0);
  EXPECT_EQ(*Access::last_submitted(*task), (FrameMarker{1.0, 1}));
  // The same timestamp without a sequence is another frame.
  rig_.publish_frame("glove.main.left", 1.0, std::nullopt);
  // The marker compares both parts, so {1.0, none} differs from {1.0, 1} and counts as new.
  ASSERT_TRUE(task->run(context_));
  EXPECT_EQ(rig_.retargeting->submit_count(), 2u);
  // The glove is disconnected before frame 2.0 arrives, so the frame is held back and the count
  // stays at 2.
  rig_.publish_status("glove.main.left", false, false);
  rig_.publish_frame("glove.main.left", 2.0, 3);
  ASSERT_TRUE(task->run(context_));
  EXPECT_EQ(rig_.retargeting->submit_count(), 2u);
}

TEST_F(Cycle, KeepsTheSequencesOfThe256NewestFramesAndStillHandlesAnEvictedFramesResult) {
  testing::TaskRig& rig = rig_;
  auto task = started("glove.main.left");
  rig.publish_status("glove.main.left", true, false);
  // One run follows each publication, so that every frame is submitted and stored before the next
  // one replaces it as the newest.
  for (int i = 1; i <= 300; ++i) {
    rig.publish_frame("glove.main.left", i, 1000 + i);
    ASSERT_TRUE(task->run(context_));
  }
  const std::vector<std::uint64_t> keys = Access::submitted_keys(*task);
  ASSERT_EQ(keys.size(), 256u);
  // 300 frames against 256 places evict the first 44, which leaves 45 as the smallest timestamp
  // and 300 as the largest.
  EXPECT_EQ(keys.front(), submitted_timestamp_key(45.0));
  EXPECT_EQ(keys.back(), submitted_timestamp_key(300.0));

  // A result of an evicted frame is still published.
  rig.retargeting->push_result(
      completed_output("glove.main.left", target("hand.skeleton.left"), std::nullopt, 10.0));
  auto slot = joints("glove.main.left", "hand.skeleton.left");
  // Timestamp 10 is among the 44 evicted ones. The output carries no command, so its handling
  // shows as a report with source time 10 and not as a publication.
  ASSERT_TRUE(task->run(context_));
  EXPECT_EQ(reported(), std::vector<std::string>{
                            "SkeletonCommandShapeError: built-in skeleton returned no joint-angle command"});
  EXPECT_EQ(rig.reports->events()[0].source_time, std::optional<double>(10.0));
}

// Negative timestamps (a host-fed glove's clock) keep the newest frames too.
TEST_F(Cycle, NegativeTimestampsEvictTheOldestFrames) {
  auto task = started("glove.main.left");
  rig_.publish_status("glove.main.left", true, false);
  // Counting down makes the timestamps rise from -300 to -1. The oldest 44, -300 to -257, are
  // evicted, and -256 is the smallest left.
  for (int i = 300; i >= 1; --i) {
    rig_.publish_frame("glove.main.left", -static_cast<double>(i), std::nullopt);
    ASSERT_TRUE(task->run(context_));
  }
  const std::vector<std::uint64_t> keys = Access::submitted_keys(*task);
  ASSERT_EQ(keys.size(), 256u);
  EXPECT_EQ(keys.front(), submitted_timestamp_key(-256.0));
  EXPECT_EQ(keys.back(), submitted_timestamp_key(-1.0));
  // Non-negative timestamps keep the order of their raw bits.
  EXPECT_LT(submitted_timestamp_key(-1.0), submitted_timestamp_key(-0.5));
  // Zero turns into the sign bit alone, the smallest key of a value without a sign. Negative
  // values all lie below it, because flipping their bits clears the top one.
  EXPECT_LT(submitted_timestamp_key(0.0), submitted_timestamp_key(1e-300));
  EXPECT_LT(submitted_timestamp_key(1.0), submitted_timestamp_key(2.0));
}

// Sends the same two joints to the skeleton and to a robot target. The skeleton demands its full
// set and refuses them; the robot target takes whatever numeric joints it is given.
TEST_F(Cycle, AJointsObjectBecomesOneCommandInNameOrder) {
  auto task = started("glove.main.left");
  rig_.retargeting->set_routes("glove.main.left", {});
  auto slot = joints("glove.main.left", "hand.skeleton.left");
  // Even a pass-through output uses its "joints" object.
  json::Value metadata = json::Value::object();
  metadata["mode"] = "pass_through";
  rig_.retargeting->push_result(completed_output("glove.main.left", target("hand.skeleton.left"),
                                                 joints_command({{"b", 1}, {"a", 0.5}}), 4.0, metadata));
  // hand.skeleton.left is the skeleton: 2 joints are refused; a robot
  // target is not, so use a task whose routes include one.
  ASSERT_TRUE(task->run(context_));
  EXPECT_EQ(reported(),
            std::vector<std::string>{
                "SkeletonCommandShapeError: built-in skeleton returned 2 joints, expected 25 active joints"});
  EXPECT_EQ(slot->publication_count(), 0u);

  // A second rig has its own buffer and reports, so the refusal above cannot affect the counts
  // checked below.
  testing::TaskRig rig;
  rig.retargeting->set_routes("glove.main.left", {target("hand.robot.left")});
  auto robot = rig.task("glove.main.left");
  rig.retargeting->push_result(completed_output("glove.main.left", target("hand.robot.left"),
                                                joints_command({{"b", 1}, {"a", 0.5}}), 4.0));
  // This task was never started, yet its run still handles queued results. The context is reused
  // because it names the same source.
  ASSERT_TRUE(robot->run(context_));
  auto robot_slot =
      rig.buffer
          ->slot<HandJointCommand>(Topic::route(source_id("glove.main.left"), target("hand.robot.left"),
                                                output_joint_angles_topic_key))
          .value();
  auto published = robot_slot->latest();
  ASSERT_TRUE(published);
  // Joints were given as b then a, and come out in name order. The integer 1 is written as 1.0
  // because joint values are held as floating point numbers.
  EXPECT_EQ(
      published->value->serialize(),
      R"({"target":"hand.robot.left","joints":{"a":0.5,"b":1.0},"timestamp":4.0,"source":"retargeting","metadata":{}})");
  EXPECT_EQ(published->source_time, std::optional<double>(4.0));
  // The output had no pose, so nothing goes out on the pose topic, and for a robot target that is
  // no error.
  EXPECT_EQ(rig.buffer
                ->slot<HandSkeletonPose>(Topic::route(source_id("glove.main.left"), target("hand.robot.left"),
                                                      output_pose_topic_key))
                .value()
                ->publication_count(),
            0u);
  EXPECT_EQ(rig.reports->size(), 0u);
}

// A stalled native call is a condition that begins and ends: the warning
// marks it active, the word of its return resolved, each on its route.
TEST_F(Cycle, AStalledCallIsReportedAsAConditionOfItsRoute) {
  auto task = started("glove.main.right");
  // The flag beside the call name says whether the call is stalled: true gives the active warning,
  // false the resolved notice. Each change gets a run of its own.
  rig_.retargeting->push_call_change("glove.main.right", {target("hand.robot.right"), {"step", true}});
  ASSERT_TRUE(task->run(context_));
  rig_.retargeting->push_call_change("glove.main.right", {target("hand.robot.right"), {"step", false}});
  ASSERT_TRUE(task->run(context_));
  const std::vector<DiagnosticEvent> events = rig_.reports->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, DiagnosticLevel::Warning);
  EXPECT_EQ(events[0].condition, DiagnosticCondition::Active);
  EXPECT_EQ(events[1].level, DiagnosticLevel::Info);
  EXPECT_EQ(events[1].condition, DiagnosticCondition::Resolved);
  for (const DiagnosticEvent& event : events) {
    EXPECT_EQ(event.code, "route_call_stalled");
    EXPECT_EQ(event.target, "hand.robot.right");
    EXPECT_EQ(event.fields.at("call").get<std::string>(), "step");
  }
}

// Eight bad outputs are queued and handled in a single run. Each gives one report, in queue order,
// and none stops the ones behind it.
TEST_F(Cycle, EachUnusableOutputIsOneReportAndPublishesNothing) {
  rig_.retargeting->set_routes("glove.main.right", {target("hand.robot.right")});
  auto task = started("glove.main.right");
  auto robot = joints("glove.main.right", "hand.robot.right");
  auto skeleton_joints = joints("glove.main.right", "hand.skeleton.right");
  auto skeleton_poses = poses("glove.main.right", "hand.skeleton.right");
  json::Value pass_through = json::Value::object();
  pass_through["mode"] = "pass_through";
  GloveFeaturePayload payload =
      GloveFeaturePayload::create("g", 1.0, {}, {}, {{"thumb", {}}}, GloveSide::Right);
  // The finger is added after create has accepted the payload, so the payload names two fingers
  // but holds a pose only for the thumb.
  payload.finger_names.push_back("index");

  auto& fake = *rig_.retargeting;
  fake.push_result(
      completed_output("glove.main.right", target("hand.robot.right"), joints_command({{"a", "x"}}), 1.0));
  // This command has no joints object, so the pass-through mode makes the task read it as a glove
  // payload. The empty command after it has no such mode and is refused for the missing joints
  // field.
  fake.push_result(completed_output("glove.main.right", target("hand.robot.right"), payload.to_json_value(),
                                    1.0, pass_through));
  fake.push_result(
      completed_output("glove.main.right", target("hand.robot.right"), json::Value::object(), 1.0));
  fake.push_result(skeleton_output("glove.main.right", "hand.skeleton.right", "right", 24, 1.0, 1.0));
  // From here the joint count is right, so later checks are reached: first a missing pose, then a
  // pose at 2.0 for a result at 1.0, then the left hand's names on the right hand's route.
  fake.push_result(
      skeleton_output("glove.main.right", "hand.skeleton.right", "right", 25, std::nullopt, 1.0));
  fake.push_result(skeleton_output("glove.main.right", "hand.skeleton.right", "right", 25, 2.0, 1.0));
  // The pose is of the wrong hand too, but the joint names are refused first and only that is
  // reported.
  fake.push_result(skeleton_output("glove.main.right", "hand.skeleton.right", "left", 25, 1.0, 1.0));
  fake.push_result(
      failed_output("glove.main.right", target("hand.robot.right"), std::nullopt, "route broke"));
  ASSERT_TRUE(task->run(context_));
  // The unexpected names are listed in sorted order and not in table order: the table begins with
  // the thumb, the message with the index finger.
  EXPECT_EQ(
      reported(),
      (std::vector<std::string>{
          "CommandShapeError: retargeting joint a must be numeric",
          "CommandShapeError: pass-through glove payload is missing finger pose: index",
          "CommandShapeError: retargeting command must contain an object joints field",
          "SkeletonCommandShapeError: built-in skeleton returned 24 joints, expected 25 active joints",
          "SkeletonPoseShapeError: built-in skeleton returned no pose side result",
          "SkeletonPoseShapeError: skeleton pose timestamp or hand side does not match its route",
          "SkeletonCommandShapeError: built-in skeleton returned unexpected joint names: "
          "left_index_dip_flexion, "
          "left_index_mcp_abduction, left_index_mcp_flexion, left_index_pip_flexion, left_little_cmc_cup, "
          "left_little_cmc_opposition, left_little_dip_flexion, left_little_mcp_abduction, "
          "left_little_mcp_flexion, left_little_pip_flexion, left_middle_dip_flexion, "
          "left_middle_mcp_abduction, left_middle_mcp_flexion, left_middle_pip_flexion, left_ring_cmc_cup, "
          "left_ring_dip_flexion, left_ring_mcp_abduction, left_ring_mcp_flexion, left_ring_pip_flexion, "
          "left_thumb_cmc_abduction, left_thumb_cmc_flexion, left_thumb_cmc_opposition, "
          "left_thumb_ip_flexion, "
          "left_thumb_mcp_abduction, left_thumb_mcp_flexion",
          "RetargetingError: route broke",
      }));
  EXPECT_EQ(robot->publication_count(), 0u);
  // Two of the refused outputs had all 25 correct joints. A missing or mismatched pose holds back
  // the joint command as well, so a route never gets half a result.
  EXPECT_EQ(skeleton_joints->publication_count(), 0u);
  EXPECT_EQ(skeleton_poses->publication_count(), 0u);
  const auto events = rig_.reports->events();
  // The failed output was queued last and without a timestamp, so its report has no source time
  // but still names its route.
  EXPECT_EQ(events.back().source_time, std::nullopt);
  EXPECT_EQ(events.back().target, std::optional<std::string>("hand.robot.right"));
  EXPECT_EQ(events.back().source, std::optional<std::string>("glove.main.right"));

  // A good skeleton result publishes both commands with the frame's time.
  rig_.reports->clear();
  // Side, joint count and both times agree here, which is what the skeleton route needs to
  // publish.
  fake.push_result(skeleton_output("glove.main.right", "hand.skeleton.right", "right", 25, 1.5, 1.5));
  ASSERT_TRUE(task->run(context_));
  EXPECT_EQ(reported(), std::vector<std::string>{});
  ASSERT_EQ(skeleton_joints->publication_count(), 1u);
  EXPECT_EQ(skeleton_joints->latest()->value->joints.size(), 25u);
  ASSERT_EQ(skeleton_poses->publication_count(), 1u);
  EXPECT_EQ(skeleton_poses->latest()->source_time, std::optional<double>(1.5));
  EXPECT_EQ(skeleton_poses->latest()->value->hand_side, GloveSide::Right);
}

TEST_F(Cycle, AnUnsidedSourceRefusesEveryPose) {
  rig_.retargeting->set_routes("glove.main.~", {target("hand.robot.right")});
  auto task = started("glove.main.~");
  auto output = std::get<algorithms::RouteOutputCompleted>(
      completed_output("glove.main.~", target("hand.robot.right"), joints_command({{"a", 1}}), 1.0));
  // The pose time equals the result's time, so only the hand side can be at fault: a source
  // without a side matches neither hand. The valid joint command is held back with the pose.
  output.output.skeleton = skeleton("right", 1.0);
  rig_.retargeting->push_result(output);
  ASSERT_TRUE(task->run(context_));
  EXPECT_EQ(reported(),
            std::vector<std::string>{
                "SkeletonPoseShapeError: skeleton pose timestamp or hand side does not match its route"});
  EXPECT_EQ(joints("glove.main.~", "hand.robot.right")->publication_count(), 0u);
}

TEST_F(Cycle, AFailedDeliveryEndsThePassAndDropsTheOutputsAfterIt) {
  rig_.retargeting->set_routes("glove.main.left", {target("hand.robot.left")});
  auto task = started("glove.main.left");
  *rig_.fail_report_from = 2;
  // Report delivery fails from the second one on. "one" is delivered, "two" is rejected and ends
  // the run with that error, and "three" is never reported.
  for (const char* message : {"one", "two", "three"})
    rig_.retargeting->push_result(failed_output("glove.main.left", target("hand.robot.left"), 1.0, message));
  auto result = task->run(context_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "runtime operation rejected: delivery failed");
  // The rejected report is listed too, because the recorder keeps it even though its delivery
  // fails.
  EXPECT_EQ(reported(), (std::vector<std::string>{"RetargetingError: one", "RetargetingError: two"}));
  // The third is gone, not queued again.
  EXPECT_TRUE(rig_.retargeting->take_results(source_id("glove.main.left")).empty());
}

}  // namespace
}  // namespace movra
