// Source resolution, connect with its undo, and start with its undo.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/system/tests/lifecycle_fixture.hpp"

namespace movra::testing {
namespace {

using lifecycle::connect;
using lifecycle::resolve_sources;
using lifecycle::start;
using Strings = std::vector<std::string>;
using StringSet = std::set<std::string>;

// Checks the exact order of driver and task calls when sources are resolved, connected and
// started, and when a failure in the middle has to be undone. A request is first put into device
// order; start then subscribes consumed sources, connects devices, starts sources and schedules
// their tasks. Each test scripts a failure at one of these stages, then compares the error text,
// the journals and the system's connected and started sets. The undo runs backwards, and what it
// leaves in the sets depends on whether a device was already in service and what its driver still
// reports as connected.
Strings texts_of(const std::vector<SourceId>& list) {
  Strings out;
  for (const SourceId& s : list) out.push_back(s.text());
  return out;
}

TEST_F(LifecycleTest, ResolutionFollowsDeviceOrderAndRefusesEmptyOrUnknown) {
  build({{"a", {"a"}}, {"b", {"b"}}, {"c", {"c"}}});

  // The request c, a, c comes back as a, c: duplicates collapse, and the order is that of the
  // devices, not of the request.
  auto resolved = resolve_sources(sys(), ids({"c", "a", "c"}));
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(texts_of(*resolved), (Strings{"a", "c"}));

  auto empty = resolve_sources(sys(), {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "robot system has no enabled devices");

  // One unknown name refuses the whole request. "a" is valid, yet its driver is not called, so
  // there is nothing to undo.
  auto unknown = connect(sys(), ids({"a", "zz"}));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "robot system has no enabled source: zz");
  EXPECT_TRUE(journal->empty());
  EXPECT_TRUE(sys().connected_sources().empty());
}

TEST_F(LifecycleTest, SharedDeviceConnectsOnceAndIsToldOfEachSource) {
  build({{"receiver", {"left", "right"}}, {"solo", {"solo"}}});

  ASSERT_TRUE(connect(sys(), ids({"left"})).has_value());
  ASSERT_TRUE(connect(sys(), ids({"right"})).has_value());

  EXPECT_EQ(calls_of("receiver", "connect"), (Strings{"connect"}));
  // Two reports per connect call, each listing all connected sources of the device and not just
  // the new one: "left" twice, then "left right" twice.
  EXPECT_EQ(calls_of("receiver", "report_connection"),
            (Strings{"report_connection left", "report_connection left", "report_connection left right",
                     "report_connection left right"}));
  // Devices outside the request are told too, with nothing connected.
  EXPECT_EQ(calls_of("solo"), (Strings{"report_connection", "report_connection"}));
  EXPECT_EQ(texts(sys().connected_sources()), (StringSet{"left", "right"}));
  EXPECT_EQ(texts(sys().connected_devices()), (StringSet{"receiver"}));
}

TEST_F(LifecycleTest, ConnectFailureDisconnectsEarlierDevicesOfTheCall) {
  build({{"a", {"a"}}, {"b", {"b1", "b2"}}, {"c", {"c"}}});
  scripts["b"]->fail("connect", "port busy");

  // Asked for as c, b2, a but handled in device order a, b, c, so "a" is up when "b" fails and "c"
  // has not been reached.
  auto connected = connect(sys(), ids({"c", "b2", "a"}));
  ASSERT_FALSE(connected.has_value());
  // Labelled with the failing device's first requested source.
  EXPECT_EQ(connected.error().message(), "connect failed for b2: port busy");
  // actions() leaves out the report_connection calls, which are checked separately. "b" gets no
  // disconnect because its connect never succeeded.
  EXPECT_EQ(actions(), (Strings{"a: connect", "b: connect", "a: disconnect"}));
  EXPECT_EQ(calls_of("c"), (Strings{"report_connection"}));
  EXPECT_EQ(calls_of("b", "report_connection"), (Strings{"report_connection"}));
  EXPECT_TRUE(sys().connected_sources().empty());
  EXPECT_TRUE(sys().connected_devices().empty());
}

TEST_F(LifecycleTest, FailedUndoOfAStillConnectedDeviceKeepsItAndCitesTheConnectFailure) {
  build({{"a", {"a"}}, {"b", {"b"}}, {"c", {"c"}}});
  // The inner cause is there to show below that it does not travel with the undo error.
  scripts["b"]->fail("connect", "port busy", std::make_shared<DeviceRuntimeError>("inner"));
  scripts["a"]->fail("disconnect", "stuck");
  // Makes the driver report "a" as still connected after the failed disconnect, so the system has
  // to keep the device instead of forgetting an open connection.
  scripts["a"]->connected.insert("a");

  auto connected = connect(sys(), ids({"a", "b", "c"}));
  ASSERT_FALSE(connected.has_value());
  const auto* device = connected.error().get_if<RobotSystemError::Device>();
  ASSERT_NE(device, nullptr);
  // The returned error describes the undo step that failed. The connect failure that began it
  // survives as text in the message, so source() is null here.
  EXPECT_EQ(device->operation, "rollback disconnect");
  EXPECT_EQ(device->error.source(), nullptr);
  EXPECT_EQ(
      connected.error().message(),
      "rollback disconnect failed for a: stuck; original lifecycle failure: connect failed for b: port busy");
  EXPECT_EQ(texts(sys().connected_devices()), (StringSet{"a"}));
  EXPECT_EQ(texts(sys().connected_sources()), (StringSet{"a"}));
  EXPECT_TRUE(calls_of("c", "connect").empty());
}

TEST_F(LifecycleTest, ConnectFailureKeepsTheDriverErrorWithItsCause) {
  build({{"a", {"a"}}});
  auto cause = std::make_shared<DeviceRuntimeError>("glove control");
  scripts["a"]->fail("connect", "port busy", cause);

  auto connected = connect(sys(), ids({"a"}));
  ASSERT_FALSE(connected.has_value());
  const auto* device = connected.error().get_if<RobotSystemError::Device>();
  ASSERT_NE(device, nullptr);
  // Compares shared pointers, so the error must hand on the very same cause object and not a copy
  // of its text.
  EXPECT_EQ(device->error.source(), cause);
  EXPECT_EQ(calls_of("a", "disconnect"), Strings{});
}

TEST_F(LifecycleTest, StartSubscribesConsumedSourcesConnectsStartsAndSchedules) {
  // The second argument lists the consumed sources. "right" is both consumed and requested, so it
  // alone is subscribed: "left" has no consumer, and "solo" is not part of the request.
  build({{"receiver", {"left", "right"}}, {"solo", {"solo"}}}, {"right", "solo"});

  ASSERT_TRUE(start(sys(), ids({"right", "left"})).has_value());

  // The subscription comes before the connect, and the sources start in device order although
  // "right" was requested first.
  EXPECT_EQ(actions(), (Strings{"receiver: enable_stream right device/right/telemetry", "receiver: connect",
                                "receiver: start left", "receiver: start right"}));
  EXPECT_EQ(*tasks.journal, (Strings{"start task.left", "start task.right"}));
  EXPECT_EQ(texts(sys().started_sources()), (StringSet{"left", "right"}));
  EXPECT_EQ(texts(sys().connected_sources()), (StringSet{"left", "right"}));
  // Two tasks are scheduled for the started sources, while three stay installed, since "solo" has
  // one as well.
  EXPECT_EQ(sys().scheduler().entries().size(), 2U);
  // A task sees the detached scheduler only while it runs; it is back now.
  EXPECT_EQ(sys().scheduler().installed().size(), 3U);
}

TEST_F(LifecycleTest, RepeatedStartResubscribesAndReportsWithoutStartingAgain) {
  build({{"a", {"a"}}}, {"a"});
  ASSERT_TRUE(start(sys(), ids({"a"})).has_value());
  journal->clear();

  ASSERT_TRUE(start(sys(), ids({"a"})).has_value());
  // The second start subscribes again and reports twice, but makes no connect or start call.
  EXPECT_EQ(*journal, (Strings{"a: enable_stream a device/a/telemetry", "a: report_connection a",
                               "a: report_connection a"}));
  // This journal was not cleared, so the single entry is from the first start and the task was not
  // started again.
  EXPECT_EQ(*tasks.journal, (Strings{"start task.a"}));
}

TEST_F(LifecycleTest, SubscribeFailureReturnsBeforeConnecting) {
  build({{"a", {"a"}}, {"b", {"b"}}}, {"a", "b"});
  // The failure is bound to the call text, operation and source together; "stop right" further
  // down uses the same form to hit one source of a shared device.
  scripts["b"]->fail("enable_stream b", "no telemetry");

  auto started = start(sys(), ids({"a", "b"}));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), "subscribe failed for b: no telemetry");
  // Subscriptions for all requested sources come before the first connect. The one already made
  // for "a" stays, as no call follows to take it back.
  EXPECT_EQ(actions(),
            (Strings{"a: enable_stream a device/a/telemetry", "b: enable_stream b device/b/telemetry"}));
}

TEST_F(LifecycleTest, FailedStartUndoesEarlierSourcesInReverseOrder) {
  build({{"a", {"a"}}, {"b", {"b"}}, {"c", {"c"}}});
  scripts["c"]->fail("start", "no stream");

  auto started = start(sys(), ids({"a", "b", "c"}));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), "start failed for c: no stream");
  // Connects for all devices precede the first start. "c" failed to start, so it is neither
  // cleared nor stopped; "b" and "a" are, with clear before stop, and then all three devices are
  // disconnected in reverse.
  EXPECT_EQ(actions(), (Strings{"a: connect", "b: connect", "c: connect", "a: start a", "b: start b",
                                "c: start c", "b: clear b", "b: stop b", "a: clear a", "a: stop a",
                                "c: disconnect", "b: disconnect", "a: disconnect"}));
  EXPECT_EQ(*tasks.journal, (Strings{"start task.a", "start task.b", "stop task.b", "stop task.a"}));
  EXPECT_TRUE(sys().started_sources().empty());
  EXPECT_TRUE(sys().connected_sources().empty());
  EXPECT_TRUE(sys().connected_devices().empty());
  EXPECT_TRUE(sys().scheduler().entries().empty());
}

// The failing stop of "a" happens during the undo of "b". The result differs from the next test
// because here the device of "a" was brought up by this same call.
TEST_F(LifecycleTest, FailedUndoStopCitesTheStartFailureAndDisconnectsTheDevice) {
  build({{"a", {"a"}}, {"b", {"b"}}});
  scripts["b"]->fail("start", "no stream");
  scripts["a"]->fail("stop", "busy");

  auto started = start(sys(), ids({"a", "b"}));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(),
            "rollback stop failed for a: busy; original lifecycle failure: start failed for b: no stream");
  // No source of its device was started before, so the device goes and the
  // source no longer counts as started; its tasks are left alone.
  EXPECT_TRUE(sys().started_sources().empty());
  EXPECT_TRUE(sys().connected_devices().empty());
  EXPECT_EQ(*tasks.journal, (Strings{"start task.a"}));
}

TEST_F(LifecycleTest, FailedUndoStopKeepsASourceWhoseDeviceWasAlreadyInService) {
  build({{"receiver", {"left", "right"}}, {"b", {"b"}}});
  // Puts the receiver into service before the call that fails, so the undo must not take it away
  // from "left".
  ASSERT_TRUE(start(sys(), ids({"left"})).has_value());
  // The driver goes on reporting "left" as connected. In the last test this set stays empty, and
  // there the device leaves the connection sets.
  scripts["receiver"]->connected.insert("left");
  scripts["b"]->fail("start", "no stream");
  scripts["receiver"]->fail("stop right", "busy");

  auto started = start(sys(), ids({"right", "b"}));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(
      started.error().message(),
      "rollback stop failed for right: busy; original lifecycle failure: start failed for b: no stream");
  // "right" could not be stopped and its device stays up, so it still counts as started instead of
  // being dropped while its driver may be running.
  EXPECT_EQ(texts(sys().started_sources()), (StringSet{"left", "right"}));
  EXPECT_EQ(texts(sys().connected_sources()), (StringSet{"left", "right"}));
  EXPECT_EQ(texts(sys().connected_devices()), (StringSet{"receiver"}));
  EXPECT_TRUE(calls_of("receiver", "disconnect").empty());
  // "b" was connected by this very call, so it is disconnected even though the receiver is kept.
  EXPECT_EQ(calls_of("b", "disconnect"), (Strings{"disconnect"}));
}

TEST_F(LifecycleTest, FailedTaskInstallIsUndoneLikeAFailedStart) {
  build({{"a", {"a"}}, {"b", {"b"}}});
  // The driver has already started "b" when its task refuses, so this failure comes one stage
  // later than a failing driver start.
  tasks["task.b"].on_start = [](const RuntimeTaskContext&) -> std::expected<void, RuntimeOperationError> {
    return std::unexpected(RuntimeOperationError(RuntimeOperationError::Rejected{"no model"}));
  };

  auto started = start(sys(), ids({"a", "b"}));
  ASSERT_FALSE(started.has_value());
  ASSERT_NE(started.error().get_if<RobotSystemError::Runtime>(), nullptr);
  EXPECT_EQ(started.error().message(), "runtime update failed: runtime operation rejected: no model");
  // Unlike a source whose driver start failed, "b" itself must be cleared and stopped here.
  EXPECT_EQ(calls_of("b", "clear"), (Strings{"clear b"}));
  EXPECT_EQ(calls_of("b", "stop"), (Strings{"stop b"}));
  // The journal notes a start even if the hook rejects it, and the undo stops that task too,
  // before the one of "a".
  EXPECT_EQ(*tasks.journal, (Strings{"start task.a", "start task.b", "stop task.b", "stop task.a"}));
  EXPECT_TRUE(sys().started_sources().empty());
}

TEST_F(LifecycleTest, FailedTaskStopInTheUndoIsComposed) {
  build({{"a", {"a"}}, {"b", {"b"}}});
  scripts["b"]->fail("start", "no stream");
  tasks["task.a"].on_stop = [](const RuntimeTaskContext&) -> std::expected<void, RuntimeOperationError> {
    return std::unexpected(RuntimeOperationError(RuntimeOperationError::Rejected{"stuck"}));
  };

  auto started = start(sys(), ids({"a", "b"}));
  ASSERT_FALSE(started.has_value());
  // Read from the outside in: the runtime error wraps the failed task stop of the undo, which in
  // turn cites the driver failure that set it off.
  EXPECT_EQ(started.error().message(),
            "runtime update failed: runtime operation rejected: rollback runtime task stop failed: runtime "
            "operation rejected: stuck; original lifecycle failure: start failed for b: no stream");
}

TEST_F(LifecycleTest, InvalidPeriodFailsTheRefreshAndUndoesTheStart) {
  // The last argument is the tick period given to the tasks. A negative one passes the build and
  // is refused when the schedule is refreshed.
  build({{"a", {"a"}}}, {}, -1.0);

  auto started = start(sys(), ids({"a"}));
  ASSERT_FALSE(started.has_value());
  ASSERT_NE(started.error().get_if<RobotSystemError::RuntimeSchedule>(), nullptr);
  EXPECT_EQ(started.error().message(),
            "runtime start failed: runtime task task.a has an invalid tick period: -1");
  // The refusal comes after the driver start, so the undo has to run in full: clear, stop, then
  // disconnect.
  EXPECT_EQ(actions(), (Strings{"a: connect", "a: start a", "a: clear a", "a: stop a", "a: disconnect"}));
  EXPECT_TRUE(sys().started_sources().empty());
}

TEST_F(LifecycleTest, DeviceThatLostItsSourcesDuringTheUndoLeavesTheConnectionSets) {
  build({{"a", {"a"}}, {"b", {"b"}}});
  ASSERT_TRUE(start(sys(), ids({"a"})).has_value());
  scripts["b"]->fail("start", "no stream");
  // "a" reports nothing connected any more.
  tasks.journal->clear();

  // "a" was started by the earlier call, so this one merely adds "b". The script's connected set
  // for "a" is empty, which the undo reads as a device that has lost its sources.
  auto started = start(sys(), ids({"a", "b"}));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), "start failed for b: no stream");
  EXPECT_TRUE(sys().connected_devices().empty());
  EXPECT_TRUE(sys().connected_sources().empty());
  EXPECT_TRUE(sys().started_sources().empty());
  EXPECT_EQ(*tasks.journal, (Strings{"stop task.a"}));
  // "a" leaves the sets and its task is stopped, yet no disconnect is sent, because this call did
  // not bring that device up.
  EXPECT_TRUE(calls_of("a", "disconnect").empty());
}

}  // namespace
}  // namespace movra::testing
