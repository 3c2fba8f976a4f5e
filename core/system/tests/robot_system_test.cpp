// The robot system's lookups, admission, device streams, safety binding and
// the system context.

#include "core/system/robot_system.hpp"

#include <gtest/gtest.h>

#include "core/system/tests/system_fixture.hpp"
#include "platform/invariant.hpp"

namespace movra {
namespace {

using testing::device_spec;
using testing::disabled;
using testing::per_device_factory;
using testing::source_id;

// Checks the robot system directly, through its lookups, admission rule, device streams and the
// context that wraps it. The fixture's system() builds a fresh system from the devices, drivers
// and tasks registered there, and tests then edit its started or connected sets by hand instead of
// running the lifecycle. Broken lookups end in an InvariantFailure. The helper here turns that
// into its text, or into "no stop" when nothing was thrown, so a test compares one string; an
// exception of another type passes through.
template <class F>
std::string stop_text(F&& f) {
  try {
    f();
  } catch (const InvariantFailure& stop) {
    return stop.what();
  }
  return "no stop";
}

// The name left appears twice, first disabled and then enabled, so a lookup that simply took the
// first matching name would be caught.
class RobotSystemTest : public testing::SystemWorld {
 protected:
  RobotSystemTest() {
    devices = {disabled(device_spec("left")), device_spec("right"), device_spec("left")};
    register_driver("serial", per_device_factory(log));
    // The factory succeeds with an empty list, so the systems built here have no runtime tasks.
    register_tasks([](const DeviceSpec&, const PhysicalSourceEntry&, const RuntimeTaskBuildContext&) {
      return std::expected<std::vector<std::shared_ptr<RuntimeTask>>, std::string>{};
    });
  }
  // Each call builds a new system from the present devices, so a test may change them and call
  // again. The systems of one test share the same topic buffer.
  RobotSystem system() { return make_system(operation_admission::bind_safety_topic(buffer)); }
};

// Building a system only builds: no driver is connected, started or asked
// for a stream until the lifecycle does it.
TEST_F(RobotSystemTest, BuildingTouchesNoDeviceAndStartsDisconnected) {
  RobotSystem built = system();
  // Three records give two drivers, because the disabled left record gets none.
  ASSERT_EQ(log->scripts.size(), 2u);
  for (const auto& [device, script] : log->scripts) {
    for (const std::string& call : script->calls) {
      // Attaching the runtime is the one driver call allowed while building; another call would
      // mean that a device was touched too early.
      EXPECT_TRUE(call.starts_with("attach_runtime")) << device << ": " << call;
    }
  }
  EXPECT_EQ(built.cycle(), 0u);
  EXPECT_TRUE(built.connected_sources().empty());
  EXPECT_TRUE(built.connected_devices().empty());
  EXPECT_TRUE(built.started_sources().empty());
  EXPECT_TRUE(built.peer_states().empty());
  EXPECT_TRUE(built.recovery().entries().empty());
  EXPECT_TRUE(built.recovery().epochs().empty());
  EXPECT_FALSE(built.admission().estop_engaged);
  EXPECT_NE(built.admission().safety_slot, nullptr);
}

TEST_F(RobotSystemTest, AdmissionChecksStartedFirstThenTheEstop) {
  RobotSystem built = system();
  const SourceId right = source_id("right");
  // An idle source and an unknown one get the same answer, since admission looks at the started
  // sources before anything else.
  EXPECT_EQ(built.admit_operation(right).error().message(),
            "runtime operation rejected because system is not started");
  EXPECT_EQ(built.admit_operation(source_id("nowhere")).error().message(),
            "runtime operation rejected because system is not started");
  built.started_sources().insert(right);
  EXPECT_TRUE(built.admit_operation(right).has_value());

  // Runs the e-stop without and with a reason. The not-started text wins until right is inserted;
  // after that the e-stop text comes back, with the reason appended when there is one.
  for (auto reason : {std::optional<std::string>(), std::optional<std::string>("operator stop")}) {
    OperationAdmission engaged = operation_admission::bind_safety_topic(buffer);
    engaged.estop_engaged = true;
    engaged.estop_reason = reason;
    RobotSystem stopped = make_system(std::move(engaged));
    EXPECT_EQ(stopped.admit_operation(right).error().message(),
              "runtime operation rejected because system is not started");
    stopped.started_sources().insert(right);
    EXPECT_EQ(
        SystemContext(stopped).admit_operation(right).error().message(),
        reason ? "motion command rejected by e-stop: operator stop" : "motion command rejected by e-stop");
  }
}

TEST_F(RobotSystemTest, EnabledDeviceSpecSkipsDisabledRecords) {
  RobotSystem built = system();
  SystemContext context(built);
  const DeviceSpec* left = context.enabled_device_spec("left");
  ASSERT_NE(left, nullptr);
  // Index 2 is the enabled left and index 0 the disabled one. Addresses are compared because the
  // result points into the system's own config, so it must not be used after that system is gone.
  EXPECT_EQ(left, &built.config().devices[2]);
  EXPECT_EQ(context.enabled_device_spec("nowhere"), nullptr);

  devices = {disabled(device_spec("left")), device_spec("right")};
  RobotSystem only_disabled = system();
  EXPECT_EQ(SystemContext(only_disabled).enabled_device_spec("left"), nullptr);
}

TEST_F(RobotSystemTest, SubscribeEnablesTheStreamAndKeepsTheDriversCause) {
  RobotSystem built = system();
  SystemContext context(built);
  const SourceId left = source_id("left");
  const Topic imu = Topic::source(left, device_imu_topic_key);
  ASSERT_TRUE(context.subscribe_device(left, imu).has_value());
  // The subscription becomes a driver call that carries the source and the topic's path.
  EXPECT_EQ(log->scripts.at("left")->calls.back(), "enable_stream left device/left/imu");

  // The cause is kept as a shared pointer so that the last check can compare identity: the wrapped
  // error must lead back to this very object, not just to an equal text.
  auto cause = std::make_shared<DeviceRuntimeError>("imu stream not supported");
  log->scripts.at("left")->fail("enable_stream left", "stream refused", cause);
  auto refused = context.subscribe_device(left, imu);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "subscribe failed for left: stream refused");
  const auto* device = refused.error().get_if<RobotSystemError::Device>();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->operation, "subscribe");
  EXPECT_EQ(device->error.source(), cause);
}

TEST_F(RobotSystemTest, LookupsTheBuilderGuaranteesStopWithTheirTexts) {
  RobotSystem built = system();
  // An unknown source gives null here, while the entry lookups below throw. A caller that cannot
  // be sure the source exists needs this lookup.
  EXPECT_NE(built.physical_source(source_id("left")), nullptr);
  EXPECT_EQ(built.physical_source(source_id("nowhere")), nullptr);
  EXPECT_EQ(built.device_of(source_id("right")), "right");
  EXPECT_EQ(stop_text([&] { (void)built.source_entry(source_id("nowhere")); }),
            "device_order should reference an existing device");
  EXPECT_EQ(stop_text([&] { (void)built.device_entry("nowhere"); }), "no entry found for key");
  EXPECT_EQ(stop_text([&] { (void)built.device_of(source_id("nowhere")); }), "no entry found for key");
  // Subscribing looks up the source entry first, so an unknown source throws instead of coming
  // back as a subscribe error.
  EXPECT_EQ(stop_text([&] { (void)built.subscribe_device(source_id("nowhere"), safety_state_topic()); }),
            "device_order should reference an existing device");
}

TEST_F(RobotSystemTest, ContextHandsOutSharedHandlesAndTheSharedClock) {
  RobotSystem built = system();
  SystemContext context(built);
  EXPECT_EQ(context.topic_buffer(), buffer);
  const DiagnosticsHub copy = context.diagnostics();
  // The copied hub still shares the original's slot, so both handles lead to the same events.
  EXPECT_EQ(copy.slot(), hub.slot());
  EXPECT_FALSE(copy.has_recorder());
  // Connected and started are tracked separately; only the first is set here, and the second must
  // stay false.
  built.connected_sources().insert(source_id("left"));
  EXPECT_TRUE(context.is_source_connected(source_id("left")));
  EXPECT_FALSE(context.is_source_started(source_id("left")));

  RobotSystem other = system();
  // The readings alternate between two systems and must not go backwards. If each system counted
  // from its own creation, the younger one would read less than the first.
  const double first = context.now();
  const double second = SystemContext(other).now();
  EXPECT_LE(first, second);
  EXPECT_LE(second, context.now());
}

TEST(SafetyTopic, BindingTwiceGivesTheSameSlotAndAnotherTypeStops) {
  auto buffer = *TopicBuffer::create(128);
  const OperationAdmission first = operation_admission::bind_safety_topic(buffer);
  const OperationAdmission second = operation_admission::bind_safety_topic(buffer);
  // Binding again finds the existing slot, so systems that share a buffer also share the safety
  // state.
  EXPECT_EQ(first.safety_slot, second.safety_slot);
  EXPECT_EQ(first.topic_buffer, buffer);
  EXPECT_FALSE(first.estop_reason.has_value());

  auto taken = *TopicBuffer::create(128);
  // Claims the safety topic for another value type first, so the bind below meets a type conflict
  // and throws.
  ASSERT_TRUE(taken->slot<DiagnosticEvent>(safety_state_topic()).has_value());
  EXPECT_EQ(stop_text([&] { (void)operation_admission::bind_safety_topic(taken); }),
            "safety topic type must be stable");
}

}  // namespace
}  // namespace movra
