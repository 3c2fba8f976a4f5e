// Connection loss, peer health and device recovery with back-off.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/system/connection_events.hpp"
#include "core/system/testing/manual_clock.hpp"
#include "core/system/tests/lifecycle_fixture.hpp"

namespace movra::testing {
namespace {

using connection_events::process_connection_events;
using Strings = std::vector<std::string>;
using StringSet = std::set<std::string>;

class ConnectionEventsTest : public LifecycleTest {
 protected:
  // A receiver serving two gloves, both connected, "left" started.
  void receiver_with_left_started() {
    build({{"receiver", {"left", "right"}}});
    ASSERT_TRUE(lifecycle::connect(sys(), ids({"left", "right"})).has_value());
    ASSERT_TRUE(lifecycle::start(sys(), ids({"left"})).has_value());
    journal->clear();
    tasks.journal->clear();
  }

  StringSet process() {
    auto affected = process_connection_events(sys());
    if (!affected) throw std::runtime_error(affected.error().message());
    return texts(*affected);
  }

  InstalledManualClock clock{10.0};
};

TEST_F(ConnectionEventsTest, NothingConnectedNothingRecoveringChangesNothing) {
  build({{"a", {"a"}}});
  EXPECT_TRUE(process().empty());
  EXPECT_TRUE(journal->empty());
}

TEST_F(ConnectionEventsTest, TransportFailureTakesTheDeviceDownAndBeginsTheFirstAttempt) {
  receiver_with_left_started();
  scripts["receiver"]->transport_failures.emplace_back("link lost");

  EXPECT_EQ(process(), (StringSet{"left", "right"}));
  EXPECT_TRUE(sys().connected_sources().empty());
  EXPECT_TRUE(sys().connected_devices().empty());
  EXPECT_TRUE(sys().started_sources().empty());
  EXPECT_EQ(*tasks.journal, (Strings{"stop task.left"}));
  EXPECT_EQ(calls_of("receiver", "clear"), (Strings{"clear left", "clear right"}));
  EXPECT_EQ(calls_of("receiver", "start_recovery"), (Strings{"start_recovery left right | left"}));
  EXPECT_EQ(recovery::attempts(sys().recovery(), "receiver"), 1U);
  EXPECT_TRUE(sys().recovery().entries().at("receiver").in_flight);

  // Recovered: both back, only "left" resumes receiving.
  scripts["receiver"]->recovery_outcomes.emplace_back(ids({"left", "right"}));
  EXPECT_TRUE(process().empty());
  EXPECT_EQ(texts(sys().connected_sources()), (StringSet{"left", "right"}));
  EXPECT_EQ(texts(sys().started_sources()), (StringSet{"left"}));
  EXPECT_EQ(texts(sys().connected_devices()), (StringSet{"receiver"}));
  EXPECT_EQ(calls_of("receiver", "stop_streams"), (Strings{"stop_streams right"}));
  EXPECT_EQ(tasks.journal->back(), "start task.left");
  EXPECT_TRUE(sys().recovery().empty());
}

TEST_F(ConnectionEventsTest, FailedAttemptsBackOffWithoutEnd) {
  build({{"a", {"a"}}});
  ASSERT_TRUE(lifecycle::start(sys(), ids({"a"})).has_value());
  scripts["a"]->transport_failures.emplace_back("link lost");
  scripts["a"]->fail("start_recovery", "port gone");

  process();
  const std::vector<double> delays = {0.1, 0.25, 0.5, 1.0, 2.0, 5.0, 5.0, 5.0};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    SCOPED_TRACE(i);
    const RecoveryEntry& entry = sys().recovery().entries().at("a");
    EXPECT_FALSE(entry.in_flight);
    EXPECT_NEAR(entry.next_attempt - clock->monotonic_seconds(), delays[i], 1e-9);
    EXPECT_EQ(entry.attempts, i + 1);
    // Not due a moment before, due at the time.
    const double due = entry.next_attempt;
    clock->set(due - delays[i] / 2);
    process();
    EXPECT_EQ(sys().recovery().entries().at("a").attempts, i + 1);
    clock->set(due);
    process();
  }
}

TEST_F(ConnectionEventsTest, SourceMissingFromTheRecoveryWaitsForItsPeer) {
  receiver_with_left_started();
  ASSERT_TRUE(lifecycle::start(sys(), ids({"right"})).has_value());
  scripts["receiver"]->transport_failures.emplace_back("link lost");
  process();

  scripts["receiver"]->recovery_outcomes.emplace_back(ids({"left"}));
  process();
  EXPECT_EQ(texts(sys().connected_sources()), (StringSet{"left"}));
  ASSERT_TRUE(sys().peer_states().contains(source_id("right")));
  EXPECT_TRUE(sys().peer_states().at(source_id("right")));

  // The peer is back, but the driver does not allow resuming: connected only.
  scripts["receiver"]->peer_changes.emplace_back(PeerHealthChange::Ready{source_id("right"), false});
  process();
  EXPECT_EQ(texts(sys().connected_sources()), (StringSet{"left", "right"}));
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

  scripts["receiver"]->peer_changes.emplace_back(PeerHealthChange::Unavailable{source_id("left"), why});
  EXPECT_EQ(process(), (StringSet{"left"}));
  EXPECT_TRUE(sys().started_sources().empty());
  EXPECT_EQ(*tasks.journal, (Strings{"stop task.left"}));

  scripts["receiver"]->peer_changes.emplace_back(PeerHealthChange::Ready{source_id("left"), true});
  EXPECT_TRUE(process().empty());
  EXPECT_EQ(texts(sys().started_sources()), (StringSet{"left"}));
  EXPECT_EQ(tasks.journal->back(), "start task.left");
  EXPECT_EQ(sys().scheduler().entries().size(), 1U);
}

TEST_F(ConnectionEventsTest, StoppingTheLastRecoveringSourceMakesTheLateResultHarmless) {
  build({{"a", {"a"}}});
  ASSERT_TRUE(lifecycle::start(sys(), ids({"a"})).has_value());
  scripts["a"]->transport_failures.emplace_back("link lost");
  process();
  ASSERT_TRUE(lifecycle::stop(sys(), ids({"a"})).has_value());
  EXPECT_TRUE(sys().recovery().empty());

  scripts["a"]->recovery_outcomes.emplace_back(ids({"a"}));
  EXPECT_TRUE(process().empty());
  EXPECT_TRUE(sys().connected_sources().empty());
  EXPECT_TRUE(sys().started_sources().empty());
}

}  // namespace
}  // namespace movra::testing
