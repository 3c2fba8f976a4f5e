// Stop with disconnect, and shutdown, of the robot system's sources.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/system/connection_events.hpp"
#include "core/system/tests/lifecycle_fixture.hpp"

namespace movra::testing {
namespace {

using lifecycle::shutdown;
using lifecycle::start;
using lifecycle::stop;
using Strings = std::vector<std::string>;
using StringSet = std::set<std::string>;

// Runs the lifecycle's stop and shutdown against scripted drivers and fake tasks, then checks the
// calls made and the state left behind. Each test builds devices with their sources and starts
// them before the teardown. Stop releases, clears and stops the sources and then disconnects
// devices that nobody uses any more; shutdown takes the same steps but leaves the connections up.
// Driver calls and task calls go to separate journals shared through the fixture, so a test clears
// them before the call it wants to watch.
TEST_F(LifecycleTest, StoppingNothingSucceedsWithoutCallingADriver) {
  build({{"a", {"a"}}});
  ASSERT_TRUE(start(sys(), ids({"a"})).has_value());
  // Drops what start recorded, so an empty journal below shows that neither empty request reached
  // a driver.
  journal->clear();

  EXPECT_TRUE(stop(sys(), {}).has_value());
  EXPECT_TRUE(shutdown(sys(), {}).has_value());
  EXPECT_TRUE(journal->empty());

  // No device has a source zz, so the request fails with that name in its text before a driver is
  // called, and a stays started.
  auto unknown = stop(sys(), ids({"zz"}));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "robot system has no enabled source: zz");
  EXPECT_TRUE(journal->empty());
  EXPECT_EQ(texts(sys().started_sources()), (StringSet{"a"}));
}

TEST_F(LifecycleTest, StopReleasesClearsStopsAndDisconnectsInOrder) {
  build({{"a", {"a"}}, {"b", {"b"}}});
  ASSERT_TRUE(start(sys(), ids({"a", "b"})).has_value());
  journal->clear();
  tasks.journal->clear();

  // The ids are given as b, a, yet each step handles a before b, and a step finishes for both
  // sources before the next one begins.
  ASSERT_TRUE(stop(sys(), ids({"b", "a"})).has_value());
  EXPECT_EQ(actions(), (Strings{"a: release_source a", "b: release_source b", "a: clear a", "b: clear b",
                                "a: stop a", "b: stop b", "a: disconnect", "b: disconnect"}));
  // Task stops go to their own journal, so this checks their order among themselves but not their
  // place between the driver calls.
  EXPECT_EQ(*tasks.journal, (Strings{"stop task.a", "stop task.b"}));
  EXPECT_TRUE(sys().started_sources().empty());
  EXPECT_TRUE(sys().connected_sources().empty());
  EXPECT_TRUE(sys().connected_devices().empty());
  EXPECT_TRUE(sys().scheduler().entries().empty());

  // Repeating it only releases again.
  journal->clear();
  // Release is sent even to a source that is neither started nor connected; clear, stop and
  // disconnect are skipped and the call still succeeds.
  ASSERT_TRUE(stop(sys(), ids({"a", "b"})).has_value());
  EXPECT_EQ(actions(), (Strings{"a: release_source a", "b: release_source b"}));
}

TEST_F(LifecycleTest, SharedReceiverStaysConnectedWhileAnotherGloveUsesIt) {
  build({{"receiver", {"left", "right"}}});
  ASSERT_TRUE(start(sys(), ids({"left", "right"})).has_value());
  journal->clear();

  // Both gloves hang on one device. Stopping left may take only left out of the connected sources,
  // because closing the device would cut off right.
  ASSERT_TRUE(stop(sys(), ids({"left"})).has_value());
  EXPECT_TRUE(calls_of("receiver", "disconnect").empty());
  // The latest report has to list the sources that remain, here right alone.
  EXPECT_EQ(calls_of("receiver", "report_connection").back(), "report_connection right");
  EXPECT_EQ(texts(sys().connected_sources()), (StringSet{"right"}));
  EXPECT_EQ(texts(sys().connected_devices()), (StringSet{"receiver"}));

  ASSERT_TRUE(stop(sys(), ids({"right"})).has_value());
  // With right gone too the receiver has no user left, and it is disconnected once over the two
  // stops.
  EXPECT_EQ(calls_of("receiver", "disconnect"), (Strings{"disconnect"}));
  EXPECT_TRUE(sys().connected_devices().empty());
}

TEST_F(LifecycleTest, GloveWaitingForItsPeerKeepsTheReceiverConnected) {
  build({{"receiver", {"left", "right"}}});
  ASSERT_TRUE(start(sys(), ids({"left", "right"})).has_value());
  // "right" lost its peer: not connected, waiting to resume.
  sys().connected_sources().erase(source_id("right"));
  sys().started_sources().erase(source_id("right"));
  // With right in neither the connected nor the started set, this entry is what still ties it to
  // the receiver. Without it, stopping left would leave the receiver without a user, and it would
  // be disconnected.
  sys().peer_states().insert_or_assign(source_id("right"), true);

  ASSERT_TRUE(stop(sys(), ids({"left"})).has_value());
  EXPECT_TRUE(calls_of("receiver", "disconnect").empty());
  EXPECT_EQ(texts(sys().connected_devices()), (StringSet{"receiver"}));
  // A connected device with no connected source is therefore a valid state while a peer is
  // awaited.
  EXPECT_TRUE(sys().connected_sources().empty());
}

TEST_F(LifecycleTest, FailedClearStillStopsAndKeepsTheSourceStartedAndConnectedWithItsTasks) {
  build({{"receiver", {"left", "right"}}, {"b", {"b"}}});
  ASSERT_TRUE(start(sys(), ids({"left", "right", "b"})).has_value());
  // The failures hit different steps, clear for left and stop for b. As b is named first in the
  // request below, the returned error shows that the step decides, not the request.
  scripts["receiver"]->fail("clear left", "stuck");
  scripts["b"]->fail("stop", "also stuck");
  tasks.journal->clear();

  auto stopped = stop(sys(), ids({"b", "left"}));
  ASSERT_FALSE(stopped.has_value());
  // The first failure in step order wins.
  EXPECT_EQ(stopped.error().message(), "clear failed for left: stuck");
  // A failed clear does not cancel the later step: the driver is still asked to stop left.
  EXPECT_EQ(calls_of("receiver", "stop"), (Strings{"stop left"}));
  // "right" keeps the receiver connected, so "left" stays started and
  // connected with its tasks for a later stop to retry.
  EXPECT_EQ(texts(sys().connected_sources()), (StringSet{"left", "right", "b"}));
  EXPECT_EQ(calls_of("receiver", "report_connection").back(), "report_connection left right");
  // "b" refused to stop: its device stays connected as it was, and "b"
  // started with its task, for the retry to reach.
  EXPECT_TRUE(calls_of("b", "disconnect").empty());
  EXPECT_EQ(texts(sys().connected_devices()), (StringSet{"receiver", "b"}));
  EXPECT_EQ(texts(sys().started_sources()), (StringSet{"left", "right", "b"}));
  // Each requested source had a failed step, so neither one's tasks were stopped.
  EXPECT_TRUE(tasks.journal->empty());

  // The retry asks both again; once they stop, both devices go.
  scripts["receiver"]->failures.clear();
  scripts["b"]->failures.clear();
  ASSERT_TRUE(stop(sys(), ids({"b", "left", "right"})).has_value());
  // Three clears are the failed one for left, then left and right in the retry. The two stops of b
  // are the refused one and the retry.
  EXPECT_EQ(calls_of("receiver", "clear").size(), 3u);
  EXPECT_EQ(calls_of("b", "stop").size(), 2u);
  EXPECT_EQ(calls_of("b", "disconnect"), (Strings{"disconnect"}));
  EXPECT_EQ(calls_of("receiver", "disconnect"), (Strings{"disconnect"}));
  EXPECT_TRUE(sys().connected_devices().empty());
  EXPECT_TRUE(sys().started_sources().empty());
}

TEST_F(LifecycleTest, FailedDisconnectOfADeviceWithNothingConnectedStillForgetsIt) {
  struct Case {
    bool still_connected;
    StringSet devices_after;
  };
  // After a failed disconnect the driver's own connected set decides: when it is empty the device
  // is forgotten, and when it still holds right the device stays listed. The sources end up not
  // started in both cases.
  for (const Case& c : {Case{false, {}}, Case{true, {"receiver"}}}) {
    SCOPED_TRACE(c.still_connected);
    // Both rounds use the same fixture object, so scripts, journal and tasks are reset before the
    // next build to keep the first round's failure out of the second.
    scripts.clear();
    journal->clear();
    tasks = FakeTaskSet();
    build({{"receiver", {"left", "right"}}});
    ASSERT_TRUE(start(sys(), ids({"left", "right"})).has_value());
    scripts["receiver"]->fail("disconnect", "port stuck");
    if (c.still_connected) scripts["receiver"]->connected.insert("right");

    auto stopped = stop(sys(), ids({"right", "left"}));
    ASSERT_FALSE(stopped.has_value());
    // The device's failure is reported under one of its sources, left, although the request names
    // right first.
    EXPECT_EQ(stopped.error().message(), "disconnect failed for left: port stuck");
    EXPECT_EQ(texts(sys().connected_devices()), c.devices_after);
    EXPECT_TRUE(sys().started_sources().empty());
  }
}

TEST_F(LifecycleTest, StopOfARecoveringSourceClearsItAndCancelsTheRecovery) {
  build({{"receiver", {"left", "right"}}});
  ASSERT_TRUE(start(sys(), ids({"left", "right"})).has_value());
  // Transport lost: both sources in recovery, nothing connected.
  sys().connected_sources().clear();
  sys().connected_devices().clear();
  sys().started_sources().clear();
  recovery::record_failure(sys().recovery(), "receiver", ids({"left", "right"}), ids({"left"}), 0.0);
  journal->clear();

  // Neither source is started any more, so left gets a release and a clear but no stop call.
  ASSERT_TRUE(stop(sys(), ids({"left"})).has_value());
  // The other source still recovers: the device is left alone.
  EXPECT_EQ(actions(), (Strings{"receiver: release_source left", "receiver: clear left"}));
  // The receiver's entry remains because right still needs it.
  ASSERT_EQ(sys().recovery().entries().size(), 1U);

  journal->clear();
  ASSERT_TRUE(stop(sys(), ids({"right"})).has_value());
  // With right the last recovering source goes. The recovery is cancelled before the other steps,
  // and the receiver is disconnected although it was no longer among the connected devices.
  EXPECT_EQ(actions(), (Strings{"receiver: cancel_recovery", "receiver: release_source right",
                                "receiver: clear right", "receiver: disconnect"}));
  EXPECT_TRUE(sys().recovery().empty());
  EXPECT_EQ(recovery::epoch(sys().recovery(), "receiver"), std::nullopt);
  // Removing the recovery leaves the device without a current epoch, but its stored counter stays
  // at 2 rather than being reset.
  EXPECT_EQ(sys().recovery().epochs().at("receiver"), 2U);
}

TEST_F(LifecycleTest, ShutdownKeepsConnectionsAndALaterStartDoesNotReconnect) {
  build({{"a", {"a"}}});
  ASSERT_TRUE(start(sys(), ids({"a"})).has_value());
  journal->clear();

  ASSERT_TRUE(shutdown(sys(), ids({"a"})).has_value());
  EXPECT_EQ(actions(), (Strings{"a: release_source a", "a: clear a", "a: stop a"}));
  EXPECT_TRUE(sys().started_sources().empty());
  EXPECT_EQ(texts(sys().connected_devices()), (StringSet{"a"}));

  journal->clear();
  // The device is still connected, so this start goes straight to the driver's start without a
  // connect call.
  ASSERT_TRUE(start(sys(), ids({"a"})).has_value());
  EXPECT_EQ(actions(), (Strings{"a: start a"}));
}

TEST_F(LifecycleTest, ShutdownKeepsASourceWhoseStopFailed) {
  build({{"a", {"a"}}, {"b", {"b"}}});
  ASSERT_TRUE(start(sys(), ids({"a", "b"})).has_value());
  scripts["a"]->fail("stop", "busy");
  tasks.journal->clear();

  auto down = shutdown(sys(), ids({"a", "b"}));
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().message(), "stop failed for a: busy");
  // The refused stop keeps a started and its task running, while b is shut down in full: one
  // source's failure does not hold back the other.
  EXPECT_EQ(texts(sys().started_sources()), (StringSet{"a"}));
  EXPECT_EQ(*tasks.journal, (Strings{"stop task.b"}));
}

}  // namespace
}  // namespace movra::testing
