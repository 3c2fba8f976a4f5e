// Connection recovery of a direct glove: one attempt per start, against the
// simulator unplugged and plugged in again (with the same glove or another),
// driven by hand and by a running SDK instance.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/sdk/sdk_core.hpp"
#include "core/sdk_runtime/sdk_runtime.hpp"
#include "core/system/testing/lifecycle_rig.hpp"
#include "glove/serial/direct/broker/broker.hpp"
#include "glove/serial/direct/driver/driver.hpp"
#include "glove/serial/direct/driver/testing/driver_access.hpp"
#include "glove/serial/direct/driver/tests/direct_rig.hpp"
#include "platform/testing/eventually.hpp"

namespace movra {
namespace {

using Access = SerialGloveDriverTestAccess;

using platform::testing::eventually;
using testing::DirectRig;

// Upper bound for the waits on recovery, status and frames. The waits poll a condition, so the
// bound matters mainly when something does not happen.
constexpr auto kRecoveryWait = std::chrono::seconds(20);

// Counts only lines that equal the text in full; a longer command that merely starts with it is
// not counted.
std::size_t count_of(const testing::GloveSimulator& sim, const std::string& text) {
  std::size_t n = 0;
  for (const auto& line : sim.host_lines()) n += line.text == text ? 1 : 0;
  return n;
}

// poll_recovery returns nothing until the attempt has finished and hands its outcome out once, so
// the lambda stores it instead of polling again. If none arrives in time, the EXPECT records the
// failure and callers get an ordinary error.
RecoveryOutcome outcome_of(SerialGloveDriver& driver) {
  std::optional<RecoveryOutcome> outcome;
  EXPECT_TRUE(eventually([&] { return (outcome = driver.poll_recovery()).has_value(); }, kRecoveryWait));
  if (!outcome) return std::unexpected(DeviceRuntimeError("no outcome"));
  return std::move(*outcome);
}

// Connected, streaming, then unplugged and the loss polled.
void lose_a_streaming_glove(SerialGloveDriver& driver, testing::GloveSimulator& sim) {
  // The stream is enabled before the link exists and started only after connecting. A failed
  // ASSERT leaves just this helper, not the calling test.
  ASSERT_TRUE(
      driver.enable_stream(Access::source(driver), device_telemetry_topic_key(Access::source(driver))));
  ASSERT_TRUE(driver.connect());
  const SourceId source = Access::source(driver);
  // This makes the first device_connected event, so the report after a recovery is the second one,
  // with generation 2.
  driver.report_connection(std::span<const SourceId>(&source, 1));
  ASSERT_TRUE(driver.start(source));
  sim.unplug();
  // The test has to poll for the loss itself, as no runtime drives this driver. The same poll
  // publishes the disconnected status.
  ASSERT_TRUE(eventually([&] { return driver.poll_transport_failure().has_value(); }, kRecoveryWait));
}

TEST(DirectRecoveryTest, AReplugIsAdoptedWithItsStreamsAndAReconnectReport) {
  DirectRig rig;
  auto driver = rig.driver(rig.device_spec(testing::full_identity_settings()));
  const SourceId source = Access::source(*driver);
  lose_a_streaming_glove(*driver, rig.sim);
  const auto status = rig.status_slot();
  // The poll that found the loss published it.
  EXPECT_FALSE(status->latest()->value->connected);
  EXPECT_TRUE(status->latest()->value->last_error);

  // Unplugged: the attempt fails, and the driver's link stays torn down.
  const SourceId sources[] = {source};
  // The first list names the gloves to recover, the second those whose streams are to be resumed.
  // Both hold the glove here, so a successful attempt must also bring its telemetry back.
  ASSERT_TRUE(driver->start_recovery(sources, sources));
  auto again = driver->start_recovery(sources, sources);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "glove connection recovery is already running");
  EXPECT_FALSE(outcome_of(*driver));
  EXPECT_FALSE(Access::has_broker(*driver));
  // The failed outcome was already taken by outcome_of, so a further poll finds nothing. Only then
  // is the next attempt started.
  EXPECT_FALSE(driver->poll_recovery());

  rig.sim.replug();
  ASSERT_TRUE(driver->start_recovery(sources, sources));
  // On success the outcome lists the recovered sources; on failure it carries the error, which is
  // streamed into the assertion message.
  auto recovered = outcome_of(*driver);
  ASSERT_TRUE(recovered) << recovered.error().message();
  ASSERT_EQ(recovered->size(), 1u);
  EXPECT_EQ((*recovered)[0], source);
  EXPECT_FALSE(driver->poll_recovery());
  EXPECT_EQ(Access::reconnect_count(*driver), 1u);
  EXPECT_TRUE(Access::connected(*driver));
  EXPECT_TRUE(Access::streaming(*driver));
  EXPECT_EQ(count_of(rig.sim, "id"), 1u);  // asked once, on the replugged glove
  const auto latest = status->latest()->value;
  EXPECT_TRUE(latest->connected);
  EXPECT_FALSE(latest->last_error);
  EXPECT_EQ(latest->reconnect_count, 1u);

  // Frames flow into the same topics, and the next report is a reconnection.
  auto telemetry = rig.slot<GloveFeatureTelemetry>(device_telemetry_topic_key);
  // The slot also counted the frames from before the unplugging, so only growth from this point
  // shows that the new link delivers.
  const auto before = telemetry->publication_count();
  ASSERT_TRUE(eventually([&] { return telemetry->publication_count() > before + 3; }, kRecoveryWait));
  driver->report_connection(sources);
  const auto reports = rig.events("device_connected");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].fields.at("connection_generation"), 2);
  EXPECT_EQ(reports[1].fields.at("reason"), "reconnect");
  ASSERT_TRUE(driver->disconnect());
}

TEST(DirectRecoveryTest, AnotherGloveOnThePortIsAMismatch) {
  DirectRig rig;
  auto driver = rig.driver(rig.device_spec(testing::full_identity_settings()));
  lose_a_streaming_glove(*driver, rig.sim);
  testing::SimulatedGloveIdentity other;
  // Only the serial number is changed. The side is still right, as the expected message shows, so
  // the serial number alone is enough for a mismatch.
  other.canonical_sn = "OGM-SIM-0002";
  rig.sim.replug(other);
  const SourceId sources[] = {Access::source(*driver)};
  ASSERT_TRUE(driver->start_recovery(sources, sources));
  auto outcome = outcome_of(*driver);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(
      outcome.error().message(),
      "recovered glove identity OGM-SIM-0002 right does not match resolved identity OGM-SIM-0001 right");
  ASSERT_EQ(rig.events("glove_identity_mismatch").size(), 1u);
  // The attempt had opened the port to read the identity, so a refused glove must also have its
  // port closed again.
  EXPECT_TRUE(rig.sim.wait_for_port_open(false, kRecoveryWait));
  EXPECT_EQ(Access::reconnect_count(*driver), 0u);
}

TEST(DirectRecoveryTest, WithoutResolvedIdentityOrStreamsNothingIsAsked) {
  DirectRig rig;
  auto driver = rig.driver();  // side only
  lose_a_streaming_glove(*driver, rig.sim);
  rig.sim.replug();
  const SourceId sources[] = {Access::source(*driver)};
  // The resume list omits the glove: its streams stay off.
  ASSERT_TRUE(driver->start_recovery(sources, {}));
  // Success without any "id" line: this driver was given no identity to compare, so the recovery
  // does not ask the glove for one.
  ASSERT_TRUE(outcome_of(*driver));
  EXPECT_EQ(count_of(rig.sim, "id"), 0u);
  EXPECT_EQ(count_of(rig.sim, "telemetry on"), 1u);  // the first start only
  EXPECT_FALSE(Access::streaming(*driver));
  EXPECT_TRUE(Access::connected(*driver));
  // A recovered connection with an unconfirmed identity is warned about.
  EXPECT_EQ(rig.events("glove_identity_unverified").size(), 1u);
  ASSERT_TRUE(driver->disconnect());
}

TEST(DirectRecoveryTest, CancellingAfterTheAttemptConnectedClosesTheReplacement) {
  DirectRig rig;
  auto driver = rig.driver(rig.device_spec(testing::full_identity_settings()));
  lose_a_streaming_glove(*driver, rig.sim);
  // The replugged glove's frames never decode: the stream restart waits.
  rig.sim.set_bad_frames(true);
  rig.sim.replug();
  const SourceId sources[] = {Access::source(*driver)};
  // The first start already sent this command, so the test waits for the count to grow. Once it
  // does, the attempt has connected and is in its stream restart, which is the moment the cancel
  // has to hit.
  const auto starts_before = count_of(rig.sim, "telemetry on");
  ASSERT_TRUE(driver->start_recovery(sources, sources));
  ASSERT_TRUE(eventually([&] { return count_of(rig.sim, "telemetry on") > starts_before; }, kRecoveryWait));
  // The checks right after this do not wait, so the cancel must have dropped the attempt and its
  // broker by the time it returns. Only the port's closing, seen from the simulator's side, is
  // waited for.
  driver->cancel_recovery();
  EXPECT_FALSE(Access::recovery_recorded(*driver));
  EXPECT_FALSE(Access::has_broker(*driver));
  EXPECT_TRUE(rig.sim.wait_for_port_open(false, kRecoveryWait));
  EXPECT_FALSE(driver->poll_recovery());
  // With no attempt, a cancel only drops a pending report.
  driver->cancel_recovery();
  EXPECT_EQ(Access::report_state(*driver), SerialGloveDriver::ReportState::Nothing);
}

// The driver inside a running instance: the runtime notices the loss,
// retries with its back-off and adopts the replugged glove.
class RunningInstance {
 public:
  // The factory lambda keeps this and the rig by reference but its own copy of the settings. The
  // rig therefore has to outlive the instance, which the tests ensure by declaring it first.
  explicit RunningInstance(DirectRig& rig, json::Value settings) {
    lifecycle.make_driver = [this, &rig, settings](const std::string&,
                                                   std::shared_ptr<testing::FakeDriverScript>) {
      auto built = SerialGloveDriver::create(rig.device_spec(settings), rig.factory_lock).value();
      // The stream wishes are set before the driver is handed over, because from then on the
      // runtime starts it and no test calls enable_stream.
      Access::set_stream_wishes(*built, true, false);
      // The handle is taken while the concrete type is still at hand. The driver then leaves as a
      // PhysicalDriver, and this record is the tests' way to send it commands.
      record.emplace(built->serial_control());
      // What the system build does for every driver it makes.
      built->attach_runtime(
          Access::source(*built),
          DeviceRuntimeContext{.topic_buffer = lifecycle.buffer, .diagnostics = hub, .debug_trace = nullptr});
      return std::unique_ptr<PhysicalDriver>(std::move(built));
    };
    // make_driver must be assigned before this call, as the build uses it to make the glove's
    // driver.
    lifecycle.build({{"glove.g1.right", {"glove.g1.right"}}});
    // The built system is moved into the core and belongs to the runtime from here on. The tests
    // go on using only the lifecycle rig's buffer and hub.
    runtime = SdkRuntime::create(SdkCore{std::move(*lifecycle.system), {}, std::nullopt, std::nullopt});
  }
  // Closes the runtime before the buffer and hub it works with are destroyed, also when a failed
  // ASSERT skipped the test's own stop and join.
  ~RunningInstance() {
    if (runtime) (void)runtime->close();
  }

  // Returns copies of the retained events with this code, so a caller's list does not change while
  // the runtime keeps reporting.
  [[nodiscard]] std::vector<DiagnosticEvent> events(std::string_view code) const {
    std::vector<DiagnosticEvent> out;
    for (const auto& sample : lifecycle.hub.retained_events()) {
      if (sample->value->code == code) out.push_back(*sample->value);
    }
    return out;
  }

  template <class T>
  [[nodiscard]] std::shared_ptr<TopicSlot<T>> slot(std::string (*key)(const SourceId&)) const {
    const SourceId id = SourceId::create("glove.g1.right").value();
    return lifecycle.buffer->slot<T>(Topic::source(id, key)).value();
  }

  testing::LifecycleRig lifecycle;
  // The driver reports to this copy while events() reads lifecycle.hub, so the tests rely on both
  // showing the same events. It is built from lifecycle and so has to be declared after it.
  std::shared_ptr<DiagnosticsHub> hub = std::make_shared<DiagnosticsHub>(lifecycle.hub);
  std::shared_ptr<SdkRuntime> runtime;
  // The glove's serial-control record, as the glove's capabilities hold it.
  std::optional<GloveConnectionHandle> record;
};

TEST(DirectRecoveryTest, ARunningInstanceRecoversAReplug) {
  DirectRig rig;
  RunningInstance instance(rig, testing::full_identity_settings());
  ASSERT_TRUE(instance.runtime->start());
  ASSERT_TRUE(instance.runtime->run_background());
  auto status = instance.slot<DeviceStatus>(device_status_topic_key);
  auto telemetry = instance.slot<GloveFeatureTelemetry>(device_telemetry_topic_key);
  // Frames must be flowing before the unplugging, or the loss could not be told from a glove that
  // never started.
  ASSERT_TRUE(eventually([&] { return telemetry->publication_count() > 3; }, kRecoveryWait));

  rig.sim.unplug();
  ASSERT_TRUE(eventually([&] { return !status->latest()->value->connected; }, kRecoveryWait));
  EXPECT_TRUE(status->latest()->value->last_error);

  rig.sim.replug();
  ASSERT_TRUE(eventually([&] { return status->latest()->value->reconnect_count == 1; }, kRecoveryWait));
  const auto before = telemetry->publication_count();
  ASSERT_TRUE(eventually([&] { return telemetry->publication_count() > before + 3; }, kRecoveryWait));
  // The reconnect report is awaited on its own instead of being assumed to exist once the status
  // has changed. The first connection's event has the same code, so the reason field picks out the
  // right one.
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& event : instance.events("device_connected")) {
          if (event.fields.at("reason") == "reconnect") return true;
        }
        return false;
      },
      kRecoveryWait));
  ASSERT_TRUE(instance.runtime->request_stop());
  ASSERT_TRUE(instance.runtime->join());
}

TEST(DirectRecoveryTest, ARunningInstanceKeepsRetryingAnotherGlove) {
  DirectRig rig;
  RunningInstance instance(rig, testing::full_identity_settings());
  ASSERT_TRUE(instance.runtime->start());
  ASSERT_TRUE(instance.runtime->run_background());
  auto status = instance.slot<DeviceStatus>(device_status_topic_key);
  // latest() is null until a status has been published, so it is tested before it is dereferenced.
  ASSERT_TRUE(eventually([&] { return status->latest() && !status->latest()->value->stale; }, kRecoveryWait));

  rig.sim.unplug();
  testing::SimulatedGloveIdentity other;
  other.canonical_sn = "OGM-SIM-0002";
  rig.sim.replug(other);
  // One attempt reports one mismatch, so a second event proves that the runtime tried again after
  // the first refusal. The reconnect count must stay 0, since no attempt succeeded.
  ASSERT_TRUE(
      eventually([&] { return instance.events("glove_identity_mismatch").size() >= 2; }, kRecoveryWait));
  EXPECT_EQ(status->latest()->value->reconnect_count, 0u);
  ASSERT_TRUE(instance.runtime->request_stop());
  ASSERT_TRUE(instance.runtime->join());
}

// A command the glove leaves unanswered (busy for longer than the control
// time-out) makes the link untrustworthy: it is reported lost once, like a
// failed read, and the runtime reconnects it, so commands and haptics work
// again without the application doing anything.
TEST(DirectRecoveryTest, AnUnansweredCommandIsALostLinkThatTheRuntimeRecovers) {
  DirectRig rig;
  RunningInstance instance(rig, testing::full_identity_settings());
  ASSERT_TRUE(instance.runtime->start());
  ASSERT_TRUE(instance.runtime->run_background());
  ASSERT_TRUE(instance.record);
  const GloveConnectionHandle& record = *instance.record;
  auto status = instance.slot<DeviceStatus>(device_status_topic_key);
  ASSERT_TRUE(eventually([&] { return status->latest() && !status->latest()->value->stale; }, kRecoveryWait));
  // The same query succeeds before the fault is set, so the later time-out comes from the late
  // reply and not from the query itself.
  ASSERT_TRUE(DirectBrokerHandle::factory_calibration_status(record, record.source()));

  rig.sim.set_reply_fault(testing::ReplyFault::LateReply, "factory status");  // 1.5 s late
  auto unanswered = DirectBrokerHandle::factory_calibration_status(record, record.source());
  ASSERT_FALSE(unanswered);
  EXPECT_TRUE(unanswered.error().get_if<GloveControlError::CommandTimeout>() != nullptr)
      << unanswered.error().message();
  ASSERT_TRUE(eventually([&] { return !status->latest()->value->connected; }, kRecoveryWait));
  ASSERT_TRUE(status->latest()->value->last_error);
  EXPECT_NE(status->latest()->value->last_error->find("control response timed out; reconnect required"),
            std::string::npos)
      << *status->latest()->value->last_error;

  // The fault is cleared only after the loss was seen, and before the query is repeated on the
  // recovered link.
  rig.sim.set_reply_fault(testing::ReplyFault::None, "factory status");
  ASSERT_TRUE(eventually([&] { return status->latest()->value->connected; }, kRecoveryWait));
  EXPECT_EQ(status->latest()->value->reconnect_count, 1u);
  // Uses the record taken before the loss: the handle follows the driver to its new connection and
  // need not be fetched again.
  auto answered = DirectBrokerHandle::factory_calibration_status(record, record.source());
  EXPECT_TRUE(answered) << answered.error().message();
  std::optional<DirectHapticsLink> link = record.upgrade();
  ASSERT_TRUE(link);
  // Delivery is reported to the caller at once, but the simulator handles the command in its own
  // time, so its strength is polled. The index finger is entry 1 of the simulator's strengths.
  auto sent = DirectBrokerHandle::send_haptics(*link, {{"index", 40}}, 1.0);
  EXPECT_TRUE(std::holds_alternative<HapticsSendResult::Delivered>(sent.value));
  EXPECT_TRUE(eventually([&] { return rig.sim.haptic_strengths()[1] == 40; }, kRecoveryWait));
  // Still 1 after the query and the haptics: the single time-out caused one reconnection, and the
  // later commands caused no more.
  EXPECT_EQ(status->latest()->value->reconnect_count, 1u);
  ASSERT_TRUE(instance.runtime->request_stop());
  ASSERT_TRUE(instance.runtime->join());
}

// A glove that acknowledges "telemetry off" and floods on: stopping and
// destroying the driver return all the same, while it still floods.
TEST(DirectRecoveryTest, StopAndDestroyReturnWhileAGloveFloodsAfterTelemetryOff) {
  testing::GloveSimulatorOptions options;
  options.flood_after_telemetry_off = true;
  DirectRig rig(options);
  auto driver = rig.driver();
  const SourceId source = Access::source(*driver);
  ASSERT_TRUE(driver->enable_stream(source, device_telemetry_topic_key(source)));
  ASSERT_TRUE(driver->connect());
  ASSERT_TRUE(driver->start(source));
  auto telemetry = rig.slot<GloveFeatureTelemetry>(device_telemetry_topic_key);
  ASSERT_TRUE(eventually([&] { return telemetry->publication_count() > 3; }, kRecoveryWait));

  ASSERT_TRUE(driver->stop(source));
  EXPECT_TRUE(rig.sim.wait_for_host_line("telemetry off", std::chrono::seconds(1)));
  // The count is taken after "telemetry off" has arrived, so the 2000 further poses were all sent
  // by a glove that had been told to stop.
  const std::uint64_t at_stop = rig.sim.poses_sent();
  ASSERT_TRUE(rig.sim.wait_for_poses(at_stop + 2000, kRecoveryWait));  // still flooding
  // Destroyed here by hand while the simulator is still sending. A destructor that waited for the
  // port to fall quiet would hang at this line.
  driver.reset();
}

}  // namespace
}  // namespace movra
