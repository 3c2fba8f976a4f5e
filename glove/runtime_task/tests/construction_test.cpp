// Building the glove retargeting task, its factory, and its start and stop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config/records.hpp"
#include "core/json/reader.hpp"
#include "core/registry/kinds.hpp"
#include "core/system/robot_system.hpp"
#include "core/system/system_builder.hpp"
#include "glove/runtime_task/testing/retargeting_task_access.hpp"
#include "glove/runtime_task/tests/task_fixture.hpp"
#include "platform/invariant.hpp"

namespace movra {
namespace {

using Access = GloveRetargetingTaskTestAccess;

using testing::source_id;
using testing::target;

std::vector<std::string> texts(const std::vector<TargetId>& targets) {
  std::vector<std::string> out;
  for (const TargetId& t : targets) out.push_back(t.text());
  return out;
}

// The right source's routes already name its skeleton, and it is not added a second time. The left
// source has no routes and gets its skeleton alone. The unsided "~" source has no hand to build
// one for, so its list stays empty.
TEST(GloveRetargetingTaskConstruction, TargetsAreTheRoutesThenTheBuiltInSkeletonOfASidedSource) {
  testing::TaskRig rig;
  // Routes are set before any task is built, because the targets are checked straight after
  // construction, without a start.
  rig.retargeting->set_routes("glove.main.right",
                              {target("hand.robot.right"), target("hand.skeleton.right")});
  rig.retargeting->set_routes("glove.main.~", {});
  struct Case {
    const char* source;
    std::vector<std::string> targets;
  };
  const Case cases[] = {
      {"glove.main.right", {"hand.robot.right", "hand.skeleton.right"}},
      {"glove.main.left", {"hand.skeleton.left"}},
      {"glove.main.~", {}},
  };
  for (const Case& c : cases) {
    auto task = rig.task(c.source);
    EXPECT_EQ(texts(Access::targets(*task)), c.targets) << c.source;
    EXPECT_EQ(task->name(), "glove_retargeting");
    // Compared exactly: the literal is the double for 1.0 / 60.
    EXPECT_EQ(task->tick_period(), 0.016666666666666666);
    EXPECT_EQ(task->generation(), 0u);
    EXPECT_TRUE(task->handle_operation());
  }
  // The skeleton target's three topics exist once the task is built.
  const SourceId left = source_id("glove.main.left");
  const TargetId skeleton = target("hand.skeleton.left");
  // The star looks inside the lookup's result, so the check is on the slot itself and not just on
  // a lookup that succeeded.
  EXPECT_TRUE(*rig.buffer->existing_slot<HandJointCommand>(
      Topic::route(left, skeleton, output_joint_angles_topic_key)));
  EXPECT_TRUE(
      *rig.buffer->existing_slot<HandSkeletonPose>(Topic::route(left, skeleton, output_pose_topic_key)));
  EXPECT_TRUE(*rig.buffer->existing_slot<algorithms::CalibrationProgress>(
      Topic::route(left, skeleton, algorithms::calibration_state_key)));
}

TEST(GloveRetargetingTaskConstruction, ATopicOfAnotherTypeStopsConstructionWithItsFixedText) {
  testing::TaskRig rig;
  // Claiming the telemetry topic as a string first makes the task's own request for another type
  // fail while it is being built.
  ASSERT_TRUE(
      rig.buffer->slot<std::string>(Topic::source(source_id("glove.main.left"), device_telemetry_topic_key)));
  try {
    (void)rig.task("glove.main.left");
    // Reached only if construction succeeds. An exception of another type passes the catch below
    // and fails the test as well.
    FAIL() << "built";
  } catch (const InvariantFailure& failure) {
    EXPECT_STREQ(failure.what(), "glove pose topic type must be stable");
  }
  // The second clash uses the right source, whose telemetry topic is untouched, so the capture
  // progress topic is the only one that can stop this construction.
  ASSERT_TRUE(rig.buffer->slot<std::string>(
      Topic::source(source_id("glove.main.right"), algorithms::capture_progress_key)));
  try {
    (void)rig.task("glove.main.right");
    FAIL() << "built";
  } catch (const InvariantFailure& failure) {
    EXPECT_STREQ(failure.what(), "Capture progress topic type must be stable");
  }
}

// A frame already in the buffer at start counts as submitted: the marker becomes {5.0, 7} and the
// next run sends nothing. Stopping leaves the marker as it was.
TEST(GloveRetargetingTaskConstruction, StartTakesTheRetainedFrameAsSubmittedThenActivatesAndStopDeactivates) {
  testing::TaskRig rig;
  auto task = rig.task("glove.main.left");
  EXPECT_FALSE(Access::last_submitted(*task));
  rig.publish_frame("glove.main.left", 5.0, 7);
  // Connected and not stale, so the status gives the run no reason to hold the frame back. The
  // zero submissions below therefore come from the marker that start has set.
  rig.publish_status("glove.main.left", true, false);
  // Drops whatever calls were recorded so far, because the comparison after start is with the
  // exact list.
  rig.retargeting->clear_calls();
  const RuntimeTaskContext context{.source = source_id("glove.main.left"), .system = nullptr};
  ASSERT_TRUE(task->start(context));
  ASSERT_TRUE(Access::last_submitted(*task));
  EXPECT_EQ(*Access::last_submitted(*task), (FrameMarker{5.0, 7}));
  EXPECT_TRUE(Access::monitor_running(*task));
  EXPECT_EQ(rig.retargeting->calls(), std::vector<std::string>{"activate_source glove.main.left"});
  ASSERT_TRUE(task->run(context));
  EXPECT_EQ(rig.retargeting->submit_count(), 0u);

  rig.retargeting->clear_calls();
  ASSERT_TRUE(task->stop(context));
  EXPECT_EQ(rig.retargeting->calls(), std::vector<std::string>{"deactivate_source glove.main.left"});
  EXPECT_FALSE(Access::monitor_running(*task));
  EXPECT_EQ(*Access::last_submitted(*task), (FrameMarker{5.0, 7}));
}

// Calls the factory function with a registry that each test fills first. The services must be
// added before build(), which freezes the registry, and they are the fakes owned by the rig.
class TaskFactory : public ::testing::Test {
 protected:
  std::expected<std::vector<std::shared_ptr<RuntimeTask>>, std::string> build() {
    services_.freeze();
    // The registration only supplies the context's services here, chosen by the list from
    // retargeting_task_services(). The factory itself is called directly below.
    const auto registration = FactoryRegistration<RuntimeTaskFactory>(
        RuntimeTaskFactory(retargeting_task_factory), retargeting_task_services());
    const RuntimeTaskBuildContext context{.topic_buffer = rig_.buffer,
                                          .diagnostics = rig_.hub,
                                          .services = registration.services(services_),
                                          .debug_trace = nullptr};
    auto device =
        DeviceSpec::from_value(
            json::parse(R"({"type":"glove","source":"glove.main.right","connection":{"kind":"external"}})")
                .value())
            .value();
    PhysicalSourceEntry entry{device, TypedRegistry::capability(), nullptr};
    return retargeting_task_factory(device, entry, context);
  }
  void add_retargeting(const char* provider) {
    // A failed ASSERT in this helper returns from the helper only; the test that called it carries
    // on.
    ASSERT_TRUE(services_.register_<RetargetingServiceKind>(ProviderId::create(provider).value(), "default",
                                                            rig_.retargeting));
  }
  void add_interaction() {
    ASSERT_TRUE(services_.register_<CaptureInteractionServiceKind>(ProviderId::create("algorithms").value(),
                                                                   "default", rig_.interaction));
  }

  testing::TaskRig rig_;
  TypedRegistry services_ = TypedRegistry::create("service");
};

TEST_F(TaskFactory, BuildsOneTaskWhenEachServiceIsRegisteredOnce) {
  add_retargeting("algorithms");
  add_interaction();
  auto tasks = build();
  ASSERT_TRUE(tasks) << tasks.error();
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ((*tasks)[0]->name(), "glove_retargeting");
}

// The service registry keeps one registration per instance, so a second
// "default" one never reaches the factory; one under another instance is
// not the "default" service.
TEST_F(TaskFactory, ASecondOrANonDefaultRetargetingServiceIsMissing) {
  add_retargeting("algorithms");
  // Another provider name does not help: the instance "default" is already taken for this kind, so
  // the call fails and the count stays at one.
  EXPECT_FALSE(services_.register_<RetargetingServiceKind>(ProviderId::create("other").value(), "default",
                                                           rig_.retargeting));
  EXPECT_EQ(services_.registrations<RetargetingServiceKind>("default").size(), 1u);

  TypedRegistry elsewhere = TypedRegistry::create("service");
  ASSERT_TRUE(elsewhere.register_<RetargetingServiceKind>(ProviderId::create("algorithms").value(),
                                                          "secondary", rig_.retargeting));
  // The interaction service is present under "default", which leaves the retargeting service as
  // the only one the factory can find missing.
  ASSERT_TRUE(elsewhere.register_<CaptureInteractionServiceKind>(ProviderId::create("algorithms").value(),
                                                                 "default", rig_.interaction));
  // Replaces the whole registry, so the "default" retargeting registration made above is gone
  // before build() runs.
  services_ = std::move(elsewhere);
  EXPECT_EQ(build().error(), "missing retargeting_service");
}

TEST_F(TaskFactory, NoInteractionServiceIsMissing) {
  add_retargeting("algorithms");
  // With the retargeting service in place, the factory gets as far as the interaction service and
  // names that one.
  EXPECT_EQ(build().error(), "missing capture_interaction_service");
}

}  // namespace
}  // namespace movra
