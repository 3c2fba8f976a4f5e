// Receiver recovery against a simulated receiver that is unplugged and
// plugged in again: both streams come back with reconnect reports, an
// automatically found receiver is found again by its description, another
// serial number is refused and retried, and no receiver port at all fails.
#include <gtest/gtest.h>

#include "glove/serial/receiver/driver/testing/driver_access.hpp"
#include "glove/serial/receiver/driver/tests/driver_fixture.hpp"
#include "glove/serial/receiver/protocol.hpp"

namespace movra::receiver_driver_test {
namespace {

using Access = ReceiverPhysicalDriverTestAccess;

using ReceiverRecoveryTest = ReceiverDriverFixture;

// Waits for one recovery attempt that the caller has already started. It holds a reference, so the
// driver must outlive it.
class Recovering {
 public:
  explicit Recovering(ReceiverPhysicalDriver& driver) : driver_(driver) {}
  // Polls until the attempt ends.
  RecoveryOutcome outcome() {
    std::optional<RecoveryOutcome> outcome;
    // EXPECT is used because a gtest ASSERT cannot return from a function with a result.
    EXPECT_TRUE(eventually([&] { return (outcome = driver_.poll_recovery()).has_value(); }));
    // After a timeout the caller gets an ordinary failed outcome, and the empty optional is never
    // read.
    if (!outcome) return std::unexpected(DeviceRuntimeError("no outcome"));
    return std::move(*outcome);
  }

 private:
  ReceiverPhysicalDriver& driver_;
};

// Index 0 is the right glove and index 1 the left. The tests rely on this order when they compare
// restored sources or pick one of them.
const SourceId kSources[] = {source("glove.a.right"), source("glove.a.left")};

// Connected, both streams started, then the receiver is lost.
void lose_a_streaming_receiver(ReceiverPhysicalDriver& driver, testing::ReceiverSimulator& sim) {
  ASSERT_TRUE(driver.connect());
  driver.report_connection(kSources);
  for (const auto& s : kSources) ASSERT_TRUE(driver.start(s));
  sim.unplug();
  // Polling makes the driver take the loss up, so recovery starts from a driver that already shows
  // both gloves as disconnected.
  ASSERT_TRUE(eventually([&] { return driver.poll_transport_failure().has_value(); }));
  for (const auto& s : kSources) ASSERT_FALSE(driver.device_status(s).connected);
}

TEST_F(ReceiverRecoveryTest, AReplugBringsBothStreamsBackWithReconnectReports) {
  testing::ReceiverSimulatorOptions options = two_gloves();
  platform::testing::TemporaryFolder folder;
  // This driver is configured by port, so the simulator gets a link path that can stay the same
  // across a replug. The test with automatic discovery does without one and looks for the new
  // port.
  options.link_path = folder.path() / "receiver";
  sim_ = std::make_unique<testing::ReceiverSimulator>(options);
  auto driver = make_driver();
  lose_a_streaming_receiver(*driver, *sim_);

  ASSERT_TRUE(driver->start_recovery(kSources, kSources));
  // No outcome has been taken yet, so the attempt is still open, and both a second attempt and a
  // plain connect must be refused.
  EXPECT_FALSE(driver->recovery_settled());
  auto again = driver->start_recovery(kSources, kSources);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "receiver connection recovery is already running");
  auto refused = driver->connect();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "previous receiver recovery is still stopping");
  // Unplugged: the attempt fails and another may start.
  auto failed = Recovering(*driver).outcome();
  ASSERT_FALSE(failed);
  // Once the outcome has been taken the attempt is settled, and start_recovery is accepted again
  // below.
  EXPECT_TRUE(driver->recovery_settled());

  sim_->replug();
  ASSERT_TRUE(driver->start_recovery(kSources, kSources));
  auto restored = Recovering(*driver).outcome();
  ASSERT_TRUE(restored) << restored.error().message();
  // The sources come back in the order in which they were passed.
  EXPECT_EQ(*restored, (std::vector<SourceId>{kSources[0], kSources[1]}));
  EXPECT_TRUE(Access::connected(*driver));
  driver->report_connection(kSources);

  const auto receiver = diagnostics("receiver_connected");
  ASSERT_EQ(receiver.size(), 2U);
  EXPECT_EQ(receiver[1].fields.at("reason"), "reconnect");
  // The generation goes from 1 to 2 although two attempts were made: the failed one does not
  // count.
  EXPECT_EQ(receiver[1].fields.at("connection_generation"), 2);
  const auto peers = diagnostics("glove_peer_connected");
  ASSERT_EQ(peers.size(), 4U);
  // Entries 0 and 1 are the initial announcements made before the unplug, and 2 and 3 come from
  // the recovery.
  for (std::size_t i = 2; i < 4; ++i) EXPECT_EQ(peers[i].fields.at("reason"), "reconnect");
  for (const auto& s : kSources) {
    EXPECT_TRUE(Access::started(*driver, s));
    EXPECT_EQ(driver->device_status(s).reconnect_count, 1U);
  }
  // Gives 0 when no pose has been published, which can happen because the setup does not wait for
  // one.
  auto sequence = [&](const char* id) -> std::uint64_t {
    auto sample = pose(id);
    return sample ? sample->observation_sequence : 0;
  };
  const auto right_before = sequence("glove.a.right");
  const auto left_before = sequence("glove.a.left");
  // A pose from before the unplug may still be in the buffer, so its mere presence proves nothing.
  // A sequence above the earlier reading does show that new data arrives.
  EXPECT_TRUE(eventually(
      [&] { return sequence("glove.a.right") > right_before && sequence("glove.a.left") > left_before; }));
}

TEST_F(ReceiverRecoveryTest, AnAutomaticallyFoundReceiverIsFoundAgainOnItsNewPort) {
  auto driver = make_driver(R"("auto_discover": true)");
  lose_a_streaming_receiver(*driver, *sim_);
  // Saved before the replug, after which port_path may name a different port.
  const std::string old_port = sim_->port_path();
  sim_->replug();
  factory_->remove_port(old_port);
  // A port with another description is added ahead of the receiver, so taking the first port found
  // would fail the test.
  factory_->add_port({"/dev/not-a-receiver", "OrvixGlove Max", std::nullopt});
  factory_->add_port({sim_->port_path(), "Movra Receiver", std::nullopt});

  // Started sources get their streams back; a connected one that was not
  // started is restored without a command.
  ASSERT_TRUE(driver->start_recovery(kSources, std::span(&kSources[1], 1)));
  auto restored = Recovering(*driver).outcome();
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->size(), 2U);
  EXPECT_EQ(Access::port_label(*driver), sim_->port_path());
  // The right glove was streaming before the loss but is missing from the second list, so that
  // list, and not the earlier state, decides which streams are turned on.
  EXPECT_FALSE(Access::started(*driver, kSources[0]));
  EXPECT_TRUE(Access::started(*driver, kSources[1]));
  EXPECT_TRUE(eventually([&] { return sim_->streaming("L1"); }));
  // Checked after the left stream is seen running, when the recovery has already ended.
  EXPECT_FALSE(sim_->streaming("R1"));
}

TEST_F(ReceiverRecoveryTest, AnotherSerialNumberIsRefusedUntilTheRightReceiverReturns) {
  testing::ReceiverSimulatorOptions options = two_gloves();
  platform::testing::TemporaryFolder folder;
  options.link_path = folder.path() / "receiver";
  sim_ = std::make_unique<testing::ReceiverSimulator>(options);
  auto driver = make_driver();
  lose_a_streaming_receiver(*driver, *sim_);

  // The same link now leads to a receiver with another serial number, so the port alone must not
  // be enough to accept it.
  sim_->replug("FEDCBA9876543210");
  ASSERT_TRUE(driver->start_recovery(kSources, kSources));
  auto refused = Recovering(*driver).outcome();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "receiver identity changed from 0123456789ABCDEF to FEDCBA9876543210");
  const auto mismatches = diagnostics("receiver_identity_mismatch");
  // The recovery reports the mismatch just as connect does, once for the attempt and under the
  // expected receiver's serial number.
  ASSERT_EQ(mismatches.size(), 1U);
  EXPECT_EQ(mismatches[0].source, "receiver:0123456789ABCDEF");
  EXPECT_FALSE(Access::connected(*driver));

  sim_->unplug();
  sim_->replug(kSerial);
  // A refused identity does not bar later attempts: the same driver recovers once the right serial
  // number is back.
  ASSERT_TRUE(driver->start_recovery(kSources, kSources));
  auto restored = Recovering(*driver).outcome();
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->size(), 2U);
}

TEST_F(ReceiverRecoveryTest, AnInvalidStreamReplyFailsTheAttemptAndTheNextOneRestores) {
  testing::ReceiverSimulatorOptions options = two_gloves();
  platform::testing::TemporaryFolder folder;
  options.link_path = folder.path() / "receiver";
  sim_ = std::make_unique<testing::ReceiverSimulator>(options);
  auto driver = make_driver();
  lose_a_streaming_receiver(*driver, *sim_);
  sim_->replug();
  // Added after the streams were first started, so it meets a stream command sent by the recovery.
  sim_->add_reply_fault(static_cast<std::uint8_t>(ReceiverCommand::GloveStreamControl),
                        testing::ReceiverReplyFault::Kind::ReplacePayload, Bytes{0x00, 0x01, 0x01, 0x00});
  ASSERT_TRUE(driver->start_recovery(kSources, kSources));
  auto failed = Recovering(*driver).outcome();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "receiver stream control returned an invalid response");
  // An invalid reply during recovery gives up the whole connection, unlike a plain start, which
  // keeps the link when its rollback succeeds.
  EXPECT_FALSE(Access::connected(*driver));

  // The receiver is not replugged in between, so the failed attempt must have left the port free
  // to be opened again.
  ASSERT_TRUE(driver->start_recovery(kSources, kSources));
  auto restored = Recovering(*driver).outcome();
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->size(), 2U);
}

TEST_F(ReceiverRecoveryTest, WithoutAnyReceiverPortRecoveryFindsNoCandidate) {
  auto driver = make_driver(R"("auto_discover": true)");
  lose_a_streaming_receiver(*driver, *sim_);
  factory_->remove_port(sim_->port_path());
  // This description differs from the receiver's in letter case alone and must still not count as
  // a match.
  factory_->add_port({"/dev/not-a-receiver", "movra receiver", std::nullopt});
  ASSERT_TRUE(driver->start_recovery(kSources, kSources));
  auto outcome = Recovering(*driver).outcome();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "no supported Receiver candidate is available for recovery");
}

TEST_F(ReceiverRecoveryTest, ACancelledAttemptLeavesNoConnectionAndASourceReleasedMeanwhileIsNotRestored) {
  testing::ReceiverSimulatorOptions options = two_gloves();
  platform::testing::TemporaryFolder folder;
  options.link_path = folder.path() / "receiver";
  sim_ = std::make_unique<testing::ReceiverSimulator>(options);
  auto driver = make_driver();
  lose_a_streaming_receiver(*driver, *sim_);
  sim_->replug();

  ASSERT_TRUE(driver->start_recovery(kSources, kSources));
  driver->cancel_recovery();
  // Checked without waiting: when cancel_recovery returns, the attempt has ended, holds no
  // connection and leaves no outcome to collect.
  EXPECT_TRUE(driver->recovery_settled());
  EXPECT_FALSE(Access::connected(*driver));
  EXPECT_FALSE(driver->poll_recovery());

  ASSERT_TRUE(driver->start_recovery(kSources, kSources));
  // The source was named in both lists when the attempt began. Releasing it while the attempt runs
  // must take it out of the result.
  driver->release_source(kSources[0]);
  auto restored = Recovering(*driver).outcome();
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(*restored, std::vector<SourceId>{kSources[1]});
  EXPECT_FALSE(Access::started(*driver, kSources[0]));
  // Both conditions are awaited together, because the right stream must end up off whatever point
  // the attempt had reached at the release.
  EXPECT_TRUE(eventually([&] { return !sim_->streaming("R1") && sim_->streaming("L1"); }));
}

}  // namespace
}  // namespace movra::receiver_driver_test
