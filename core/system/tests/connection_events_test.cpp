// Connection loss, peer health and device recovery with back-off.
#include "core/system/connection_events.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/json/writer.hpp"
#include "core/system/testing/manual_clock.hpp"
#include "core/system/tests/lifecycle_fixture.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::testing {
namespace {

using connection_events::process_connection_events;
using Strings = std::vector<std::string>;
using StringSet = std::set<std::string>;

// Drives process_connection_events against scripted drivers and checks what one pass does to the
// connection sets, the recovery entries and the runtime tasks. A test queues an event on a
// device's script (transport failure, recovery outcome or peer change), calls process() to consume
// it, then reads the system state and the journals. Time comes from a manual clock, so back-off
// moves only when a test sets it. Loss of a whole device goes through the recovery entries, while
// loss of a single glove goes through peer_states. The journals must be cleared after setup, or
// setup calls would show up in the exact comparisons.
class ConnectionEventsTest : public LifecycleTest {
 protected:
  // A receiver serving two gloves, both connected, "left" started.
  void receiver_with_left_started() {
    // One device owning two sources is what lets the tests tell device-wide effects from effects
    // on a single glove.
    build({{"receiver", {"left", "right"}}});
    ASSERT_TRUE(lifecycle::connect(sys(), ids({"left", "right"})).has_value());
    ASSERT_TRUE(lifecycle::start(sys(), ids({"left"})).has_value());
    // Connect and start have written to both journals by now; clearing them lets later checks
    // compare whole journals, such as exactly "stop task.left".
    journal->clear();
    tasks.journal->clear();
  }

  // Runs one pass and returns the sources it took down. A failed pass throws, because the ASSERT
  // macros need a function returning void; gtest turns the exception into a test failure.
  StringSet process() {
    auto affected = process_connection_events(sys());
    if (!affected) throw std::runtime_error(affected.error().message());
    return texts(*affected);
  }

  InstalledManualClock clock{10.0};
};

// The device is built but not connected, so the pass must not make a single recorded driver call.
TEST_F(ConnectionEventsTest, NothingConnectedNothingRecoveringChangesNothing) {
  build({{"a", {"a"}}});
  EXPECT_TRUE(process().empty());
  EXPECT_TRUE(journal->empty());
}

TEST_F(ConnectionEventsTest, TransportFailureTakesTheDeviceDownAndBeginsTheFirstAttempt) {
  receiver_with_left_started();
  scripts["receiver"]->transport_failures.emplace_back("link lost");

  // Both sources are reported although only "left" was receiving, since they share the lost
  // device.
  EXPECT_EQ(process(), (StringSet{"left", "right"}));
  EXPECT_TRUE(sys().connected_sources().empty());
  EXPECT_TRUE(sys().connected_devices().empty());
  EXPECT_TRUE(sys().started_sources().empty());
  // "right" had no running task, so there is just one stop, while the driver clears both sources.
  EXPECT_EQ(*tasks.journal, (Strings{"stop task.left"}));
  EXPECT_EQ(calls_of("receiver", "clear"), (Strings{"clear left", "clear right"}));
  // Before the bar stand the sources to bring back, after it those that were receiving and should
  // resume.
  EXPECT_EQ(calls_of("receiver", "start_recovery"), (Strings{"start_recovery left right | left"}));
  // The attempt is counted when it begins, not when its result arrives, so the entry reads 1 while
  // still in flight.
  EXPECT_EQ(recovery::attempts(sys().recovery(), "receiver"), 1U);
  EXPECT_TRUE(sys().recovery().entries().at("receiver").in_flight);

  // Recovered: both back, only "left" resumes receiving.
  scripts["receiver"]->recovery_outcomes.emplace_back(ids({"left", "right"}));
  // The returned set names sources that went down, so a successful recovery returns nothing even
  // though the state changes.
  EXPECT_TRUE(process().empty());
  EXPECT_EQ(texts(sys().connected_sources()), (StringSet{"left", "right"}));
  EXPECT_EQ(texts(sys().started_sources()), (StringSet{"left"}));
  EXPECT_EQ(texts(sys().connected_devices()), (StringSet{"receiver"}));
  // "right" was connected without receiving before the loss, so its stream is stopped to restore
  // that state.
  EXPECT_EQ(calls_of("receiver", "stop_streams"), (Strings{"stop_streams right"}));
  EXPECT_EQ(tasks.journal->back(), "start task.left");
  EXPECT_TRUE(sys().recovery().empty());
}

TEST_F(ConnectionEventsTest, FailedAttemptsBackOffWithoutEnd) {
  build({{"a", {"a"}}});
  ASSERT_TRUE(lifecycle::start(sys(), ids({"a"})).has_value());
  scripts["a"]->transport_failures.emplace_back("link lost");
  // Scripted once, this failure applies to all attempts of the loop. The attempt ends within the
  // pass that began it, so the entry is waiting rather than in flight.
  scripts["a"]->fail("start_recovery", "port gone");

  process();
  // Delay after attempts 1, 2, 3 and so on; from the sixth on it stays at 5 seconds. Starting at
  // 10.0, attempt 1 sets the next time to 10.1, and attempt 2 made at 10.1 sets it to 10.35.
  const std::vector<double> delays = {0.1, 0.25, 0.5, 1.0, 2.0, 5.0, 5.0, 5.0};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    SCOPED_TRACE(i);
    const RecoveryEntry& entry = sys().recovery().entries().at("a");
    EXPECT_FALSE(entry.in_flight);
    EXPECT_NEAR(entry.next_attempt - clock->monotonic_seconds(), delays[i], 1e-9);
    EXPECT_EQ(entry.attempts, i + 1);
    // Not due a moment before, due at the time.
    const double due = entry.next_attempt;
    // Half a delay early, for example 10.05 with 10.1 due, the pass must leave the count alone.
    // The due time was copied beforehand because the pass at that time changes next_attempt.
    clock->set(due - delays[i] / 2);
    process();
    EXPECT_EQ(sys().recovery().entries().at("a").attempts, i + 1);
    // Setting the clock to the stored value itself checks that the limit is inclusive: now equal
    // to next_attempt counts as due.
    clock->set(due);
    process();
  }
}

TEST_F(ConnectionEventsTest, SourceMissingFromTheRecoveryWaitsForItsPeer) {
  receiver_with_left_started();
  ASSERT_TRUE(lifecycle::start(sys(), ids({"right"})).has_value());
  scripts["receiver"]->transport_failures.emplace_back("link lost");
  process();

  // The attempt succeeds for the device but brings back just "left"; "right" moves from recovery
  // to waiting for its own peer report.
  scripts["receiver"]->recovery_outcomes.emplace_back(ids({"left"}));
  process();
  EXPECT_EQ(texts(sys().connected_sources()), (StringSet{"left"}));
  ASSERT_TRUE(sys().peer_states().contains(source_id("right")));
  // The stored flag remembers that "right" was receiving before the loss.
  EXPECT_TRUE(sys().peer_states().at(source_id("right")));

  // The peer is back, but the driver does not allow resuming: connected only.
  scripts["receiver"]->peer_changes.emplace_back(PeerHealthChange::Ready{source_id("right"), false});
  process();
  EXPECT_EQ(texts(sys().connected_sources()), (StringSet{"left", "right"}));
  // The remembered wish to resume is not enough: with the driver's flag false, "right" stays
  // connected without being started.
  EXPECT_EQ(texts(sys().started_sources()), (StringSet{"left"}));
  EXPECT_TRUE(sys().peer_states().empty());
}

TEST_F(ConnectionEventsTest, PeerLossAndReturnResumeAReceivingGlove) {
  receiver_with_left_started();
  const DeviceRuntimeError why("glove asleep");

  // Not connected: ignored.
  sys().connected_sources().erase(source_id("right"));
  scripts["receiver"]->peer_changes.emplace_back(PeerHealthChange::Unavailable{source_id("right"), why});
  EXPECT_TRUE(process().empty());
  EXPECT_TRUE(sys().peer_states().empty());

  // The same report for a connected glove takes it down, and its task stops with it.
  scripts["receiver"]->peer_changes.emplace_back(PeerHealthChange::Unavailable{source_id("left"), why});
  EXPECT_EQ(process(), (StringSet{"left"}));
  EXPECT_TRUE(sys().started_sources().empty());
  EXPECT_EQ(*tasks.journal, (Strings{"stop task.left"}));

  scripts["receiver"]->peer_changes.emplace_back(PeerHealthChange::Ready{source_id("left"), true});
  EXPECT_TRUE(process().empty());
  EXPECT_EQ(texts(sys().started_sources()), (StringSet{"left"}));
  EXPECT_EQ(tasks.journal->back(), "start task.left");
  // One entry shows that resuming does not schedule the task a second time beside the old one.
  EXPECT_EQ(sys().scheduler().entries().size(), 1U);
}

TEST_F(ConnectionEventsTest, PeerReadyFromAnotherDeviceLeavesThePeerWaiting) {
  build({{"receiver", {"left", "right"}}, {"solo", {"solo"}}});
  ASSERT_TRUE(lifecycle::connect(sys(), ids({"left", "right", "solo"})).has_value());
  ASSERT_TRUE(lifecycle::start(sys(), ids({"left"})).has_value());
  scripts["receiver"]->peer_changes.emplace_back(
      PeerHealthChange::Unavailable{source_id("left"), DeviceRuntimeError("asleep")});
  process();
  ASSERT_TRUE(sys().peer_states().contains(source_id("left")));

  // "solo" does not own "left": its report must not count.
  scripts["solo"]->peer_changes.emplace_back(PeerHealthChange::Ready{source_id("left"), true});
  process();
  ASSERT_TRUE(sys().peer_states().contains(source_id("left")));
  // The foreign report must also leave the resume flag as it was, or the real report below could
  // not restart the glove.
  EXPECT_TRUE(sys().peer_states().at(source_id("left")));
  EXPECT_FALSE(sys().connected_sources().contains(source_id("left")));

  // Its own device's report brings it back, receiving again.
  scripts["receiver"]->peer_changes.emplace_back(PeerHealthChange::Ready{source_id("left"), true});
  process();
  EXPECT_TRUE(sys().peer_states().empty());
  EXPECT_TRUE(sys().connected_sources().contains(source_id("left")));
  EXPECT_EQ(texts(sys().started_sources()), (StringSet{"left"}));
  EXPECT_EQ(tasks.journal->back(), "start task.left");
}

// Every step of loss and recovery leaves one "system" record per source with
// exactly the fields of its stage (written with keys in byte order).
TEST_F(ConnectionEventsTest, ConnectionStepsAreRecordedInTheDebugTrace) {
  platform::testing::TemporaryFolder home("movra-connection");
  trace = DebugTraceRecorder::create(DebugConfig{}, home.path());
  receiver_with_left_started();
  // Connecting and starting may already have left "system" records; the comparison begins after
  // them.
  const std::size_t before = trace_records("system").size();

  scripts["receiver"]->transport_failures.emplace_back("link lost");
  process();
  scripts["receiver"]->recovery_outcomes.emplace_back(std::unexpected(DeviceRuntimeError("port busy")));
  process();
  // The first failure set a delay of 0.1 s, so moving from 10.0 to 10.1 makes attempt 2 due
  // exactly now.
  clock->set(clock->monotonic_seconds() + 0.1);
  process();
  scripts["receiver"]->recovery_outcomes.emplace_back(ids({"left", "right"}));
  process();
  scripts["receiver"]->peer_changes.emplace_back(
      PeerHealthChange::Unavailable{source_id("left"), DeviceRuntimeError("asleep")});
  process();
  scripts["receiver"]->peer_changes.emplace_back(PeerHealthChange::Ready{source_id("left"), true});
  process();

  Strings written;
  const auto records = trace_records("system");
  for (std::size_t i = before; i < records.size(); ++i) {
    const json::Value& line = records[i];
    EXPECT_EQ(line.at("source"), line.at("fields").at("source"));
    written.push_back(line.at("event").get<std::string>() + " " + json::to_compact(line.at("fields")));
  }
  // Device-wide steps give two lines, "left" before "right": two lost, two for attempt 1, two
  // failed, two for attempt 2 and two reconnected. The peer steps add one line each and carry no
  // attempt number, as no recovery attempt is involved.
  const Strings expected = {
      R"(connection_lost {"resume_receiving":true,"source":"left","stage":"detected"})",
      R"(connection_lost {"resume_receiving":false,"source":"right","stage":"detected"})",
      R"(reconnect_attempt {"attempt":1,"resume_receiving":true,"source":"left","stage":"connecting"})",
      R"(reconnect_attempt {"attempt":1,"resume_receiving":false,"source":"right","stage":"connecting"})",
      R"(reconnect_failed {"attempt":1,"error_class":"attempt_failed","source":"left","stage":"connecting"})",
      R"(reconnect_failed {"attempt":1,"error_class":"attempt_failed","source":"right","stage":"connecting"})",
      R"(reconnect_attempt {"attempt":2,"resume_receiving":true,"source":"left","stage":"connecting"})",
      R"(reconnect_attempt {"attempt":2,"resume_receiving":false,"source":"right","stage":"connecting"})",
      R"(reconnected {"attempt":2,"resumed_receiving":true,"source":"left","stage":"ready"})",
      R"(reconnected {"attempt":2,"resumed_receiving":false,"source":"right","stage":"ready"})",
      R"(connection_lost {"error":"asleep","resume_receiving":true,"source":"left","stage":"peer_unavailable"})",
      R"(reconnected {"resumed_receiving":true,"source":"left","stage":"peer_ready"})",
  };
  EXPECT_EQ(written, expected);
  // The recorder outlives the local temporary folder, so it is closed before the folder is
  // removed.
  trace.close();
}

TEST_F(ConnectionEventsTest, StoppingTheLastRecoveringSourceMakesTheLateResultHarmless) {
  build({{"a", {"a"}}});
  ASSERT_TRUE(lifecycle::start(sys(), ids({"a"})).has_value());
  scripts["a"]->transport_failures.emplace_back("link lost");
  process();
  // The first attempt is still in flight here; stopping its last source drops the whole entry.
  ASSERT_TRUE(lifecycle::stop(sys(), ids({"a"})).has_value());
  EXPECT_TRUE(sys().recovery().empty());

  // The driver still delivers the result of the abandoned attempt. With no entry waiting for it,
  // the source must not come back connected or started.
  scripts["a"]->recovery_outcomes.emplace_back(ids({"a"}));
  EXPECT_TRUE(process().empty());
  EXPECT_TRUE(sys().connected_sources().empty());
  EXPECT_TRUE(sys().started_sources().empty());
}

}  // namespace
}  // namespace movra::testing
