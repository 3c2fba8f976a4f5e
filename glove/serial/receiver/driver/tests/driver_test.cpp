// The receiver driver against a simulated receiver: construction limits,
// connection with its identity and route checks and reports, the streams of
// both gloves, peer health, transport loss and disconnect.
#include <gtest/gtest.h>

#include "glove/serial/receiver/driver/testing/driver_access.hpp"
#include "glove/serial/receiver/driver/tests/driver_fixture.hpp"
#include "glove/serial/receiver/protocol.hpp"

namespace movra::receiver_driver_test {
namespace {

using Access = ReceiverPhysicalDriverTestAccess;

// The enum value is cast to its raw byte because add_reply_fault picks the command whose reply it
// alters by that byte.
constexpr auto kStreamControl = static_cast<std::uint8_t>(ReceiverCommand::GloveStreamControl);

using ReceiverDriverTest = ReceiverDriverFixture;

// Creation alone is tested: connect is never called, so /dev/null can stand as the port without
// being opened as a receiver.
TEST_F(ReceiverDriverTest, TakesOneOrTwoGlovesOnePerSide) {
  const auto device = receiver_device(R"("port": "/dev/null")");
  const ReceiverGloveRoute right{"glove.a.right", kSerial, "R1", GloveSide::Right, 1};
  const ReceiverGloveRoute left{"glove.a.left", kSerial, "L1", GloveSide::Left, 2};
  // Differs from `right` in source, route name and stream id and shares its side, so the refusal
  // of that pair must come from the side rule and not from a duplicate name or id.
  const ReceiverGloveRoute right_again{"glove.b.right", kSerial, "R2", GloveSide::Right, 3};
  struct Case {
    std::vector<ReceiverGloveRoute> gloves;
    const char* refusal;  // null: accepted
  };
  // The three-glove case breaks both rules, since it also holds two right gloves, and expects the
  // message about the number. The count is therefore judged before the sides. A lone left glove is
  // accepted, so neither side is mandatory.
  const Case cases[] = {
      {{}, "receiver physical driver requires one or two glove sources"},
      {{right, left, right_again}, "receiver physical driver requires one or two glove sources"},
      {{right, right_again}, "receiver physical driver cannot own two gloves on the same side"},
      {{left}, nullptr},
      {{right, left}, nullptr},
  };
  for (const auto& c : cases) {
    auto driver = ReceiverPhysicalDriver::create("rx1", kSerial, device, device, c.gloves, factory_lock_);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(driver);
    } else {
      ASSERT_FALSE(driver);
      EXPECT_EQ(driver.error().message(), c.refusal);
      // The refusal stands by itself, with no underlying error attached.
      EXPECT_EQ(driver.error().source(), nullptr);
    }
  }
}

// Follows one driver through its normal life: connect, report, start, stop one glove, disconnect,
// connect again. The diagnostics history is never cleared on the way, so the later counts of 1 and
// 2 prove that nothing was added since the first report.
TEST_F(ReceiverDriverTest, ConnectsReportsOnceAndPublishesBothGlovesOnceStarted) {
  auto driver = make_driver();
  ASSERT_TRUE(driver->connect());
  EXPECT_EQ(Access::port_label(*driver), sim_->port_path());
  const SourceId sources[] = {source("glove.a.right"), source("glove.a.left")};
  driver->report_connection(sources);

  const auto receiver = diagnostics("receiver_connected");
  ASSERT_EQ(receiver.size(), 1U);
  EXPECT_EQ(receiver[0].source, "receiver:0123456789ABCDEF");
  EXPECT_EQ(receiver[0].fields.at("connection_generation"), 1);
  EXPECT_EQ(receiver[0].fields.at("reason"), "initial_connect");
  EXPECT_EQ(receiver[0].fields.at("port"), sim_->port_path());
  const auto peers = diagnostics("glove_peer_connected");
  ASSERT_EQ(peers.size(), 2U);
  for (const auto& peer : peers) {
    EXPECT_EQ(peer.fields.at("connection_generation"), 1);
    EXPECT_EQ(peer.fields.at("reason"), "initial_connect");
    // The two fields must carry the same text, here R1 for one peer and L1 for the other.
    EXPECT_EQ(peer.fields.at("canonical_sn"), peer.fields.at("route_name"));
  }
  ASSERT_TRUE(status("glove.a.left"));
  EXPECT_TRUE(status("glove.a.left")->value->connected);
  // A connected glove is still stale at this point because its stream has not been started. The
  // flag clears once poses arrive, as checked after the start below.
  EXPECT_TRUE(status("glove.a.left")->value->stale);

  // The same list again: nothing new to report or publish.
  const auto published = status("glove.a.left")->observation_sequence;
  driver->report_connection(sources);
  EXPECT_EQ(diagnostics("receiver_connected").size(), 1U);
  EXPECT_EQ(diagnostics("glove_peer_connected").size(), 2U);
  // An unchanged sequence number shows that no second status was published, which comparing the
  // status values could not tell, since a repeat would look the same.
  EXPECT_EQ(status("glove.a.left")->observation_sequence, published);

  for (const auto& s : sources) ASSERT_TRUE(driver->start(s));
  // Poses arrive asynchronously after start returns, so the test waits for a first sample from
  // both gloves before it checks that the right one is no longer stale.
  EXPECT_TRUE(eventually([&] { return pose("glove.a.right") && pose("glove.a.left"); }));
  EXPECT_FALSE(driver->device_status(sources[0]).stale);
  EXPECT_TRUE(sim_->streaming("R1") && sim_->streaming("L1"));

  // Taken while the stream runs, to show that one stop moves the epoch by exactly one.
  const auto epoch = Access::stream_epoch(*driver, sources[0]);
  ASSERT_TRUE(driver->stop(sources[0]));
  // Checked without waiting: the receiver must already have switched the stream off when stop
  // returns.
  EXPECT_FALSE(sim_->streaming("R1"));
  EXPECT_EQ(Access::stream_epoch(*driver, sources[0]), epoch + 1);
  EXPECT_TRUE(driver->device_status(sources[0]).stale);

  // connect, disconnect, connect: the second connect reports nothing.
  ASSERT_TRUE(driver->disconnect());
  // The left glove was started and never stopped, so this covers a disconnect with a stream still
  // running.
  EXPECT_FALSE(driver->device_status(sources[1]).connected);
  ASSERT_TRUE(driver->connect());
  driver->report_connection(sources);
  EXPECT_EQ(diagnostics("receiver_connected").size(), 1U);
  EXPECT_EQ(diagnostics("glove_peer_connected").size(), 2U);
  EXPECT_TRUE(driver->device_status(sources[1]).connected);
}

TEST_F(ReceiverDriverTest, ConnectRefusesAnotherReceiverOrChangedRoutesAndLeavesNothingRunning) {
  struct Case {
    const char* name;
    std::function<void(testing::ReceiverSimulatorOptions&)> change;
    std::string refusal;
    // How many receiver_identity_mismatch diagnostics the refusal adds. An offline peer refuses
    // the connection too, but its identity has not changed, so it adds none.
    std::size_t mismatches;
  };
  const Case cases[] = {
      {"serial", [](auto& o) { o.serial_number = "FEDCBA9876543210"; },
       "receiver identity changed from 0123456789ABCDEF to FEDCBA9876543210", 1},
      {"side",
       [](auto& o) {
         // Both sides are swapped, which keeps one glove per side but makes both routes wrong.
         // Either may be met first, so the expected text leaves out the route name and is compared
         // with the end of the message.
         o.routes[0].side = GloveSide::Left;
         o.routes[1].side = GloveSide::Right;
       },
       "identity or HighRateSnapshot profile changed", 1},
      {"stream", [](auto& o) { o.routes[0].stream_id = 9; },
       "receiver route R1 identity or HighRateSnapshot profile changed", 1},
      {"offline", [](auto& o) { o.routes[0].peer_present = false; },
       "receiver route R1 is offline or unavailable", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = two_gloves();
    c.change(options);
    // Must come before make_driver, which reads the port path from the current simulator.
    sim_ = std::make_unique<testing::ReceiverSimulator>(options);
    // The hub outlives the loop's cases, so each case compares with its own starting count: the
    // first three cases raise the total from 0 to 3 and the offline case leaves it at 3.
    const auto before = diagnostics("receiver_identity_mismatch").size();
    auto driver = make_driver();
    auto connected = driver->connect();
    ASSERT_FALSE(connected);
    // Which of two changed routes is named depends on the table's order.
    EXPECT_TRUE(connected.error().message().ends_with(c.refusal)) << connected.error().message();
    EXPECT_FALSE(Access::connected(*driver));
    const auto mismatches = diagnostics("receiver_identity_mismatch");
    ASSERT_EQ(mismatches.size(), before + c.mismatches);
    if (c.mismatches > 0) {
      EXPECT_EQ(mismatches.back().source, "receiver:0123456789ABCDEF");
      EXPECT_EQ(mismatches.back().level, DiagnosticLevel::Error);
      // The diagnostic and the returned error must tell the same story, word for word.
      EXPECT_EQ(mismatches.back().message, connected.error().message());
    }
  }
}

// Covers calls made in the wrong state. A source the driver serves is refused for lack of a
// connection, while one it does not serve is refused by name, even though nothing is connected in
// either case.
TEST_F(ReceiverDriverTest, ConnectWhileConnectedAndStartBeforeThePeerIsConnectedAreRefused) {
  auto driver = make_driver();
  const auto right = source("glove.a.right");
  auto unconnected = driver->start(right);
  ASSERT_FALSE(unconnected);
  EXPECT_EQ(unconnected.error().message(), "receiver source is not connected");
  auto foreign = driver->stop(source("glove.b.right"));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "receiver does not own source glove.b.right");

  ASSERT_TRUE(driver->connect());
  auto again = driver->connect();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "physical receiver rx1 is already connected");
  // The refused second connect must leave the existing link in place.
  EXPECT_TRUE(Access::connected(*driver));
}

TEST_F(ReceiverDriverTest, ARefusedEnableIsRolledBackAndTheSourceStaysStopped) {
  auto driver = make_driver();
  ASSERT_TRUE(driver->connect());
  const SourceId right = source("glove.a.right");
  driver->report_connection(std::span(&right, 1));
  // Set after connect and before start, so that the altered reply meets the enable command sent by
  // start.
  sim_->add_reply_fault(kStreamControl, testing::ReceiverReplyFault::Kind::ReplacePayload,
                        Bytes{0x01, 0x01, 0x01});
  // Connecting has already sent requests, so the list is measured from here. The failed start must
  // add exactly two: the enable at index `before` and the rollback's disable at `before + 1`.
  const auto before = sim_->requests().size();
  auto started = driver->start(right);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "receiver stream control returned an invalid response");
  EXPECT_FALSE(Access::started(*driver, right));
  const auto requests = sim_->requests();
  ASSERT_EQ(requests.size(), before + 2);
  EXPECT_EQ(requests[before + 1].payload, (Bytes{1, 0, 2, 'R', '1'}));  // the disable
  // The rollback went through, so the link is kept. The next test shows the other outcome, where a
  // failed rollback drops it.
  EXPECT_TRUE(Access::connected(*driver));
}

TEST_F(ReceiverDriverTest, AStartOnAnEndedBrokerFailsItsRollbackAndDisconnectsEverySource) {
  auto driver = make_driver();
  ASSERT_TRUE(driver->connect());
  const SourceId sources[] = {source("glove.a.right"), source("glove.a.left")};
  driver->report_connection(sources);
  // The left glove is running before the right one fails to start, so the test can show that the
  // failure also disconnects a glove that was not part of the call.
  ASSERT_TRUE(driver->start(sources[1]));
  sim_->unplug();
  // Waits until the broker refuses requests, so that start is certain to meet an ended broker. The
  // driver's own poll for transport failures is not called, because the loss must be discovered by
  // start itself.
  EXPECT_TRUE(eventually([&] { return !Access::broker_handle(*driver)->request(0x01, {}); }));
  auto started = driver->start(sources[0]);
  ASSERT_FALSE(started);
  // The message carries both errors, the failed rollback first and the reason for it after, so
  // neither hides the other.
  EXPECT_TRUE(started.error().message().starts_with("receiver stream start rollback failed: "))
      << started.error().message();
  EXPECT_NE(started.error().message().find("; original start failure: "), std::string::npos);
  EXPECT_FALSE(Access::connected(*driver));
  EXPECT_FALSE(driver->device_status(sources[0]).connected);
  EXPECT_FALSE(driver->device_status(sources[1]).connected);
}

TEST_F(ReceiverDriverTest, APeerLeavingIsUnavailableAndItsReturnReadyWithItsStream) {
  const SourceId sources[] = {source("glove.a.right"), source("glove.a.left")};
  auto driver = driver_with_both_started(sources);
  // The helper checks its steps with EXPECT, which does not stop the test, so a failed setup is
  // caught here before it causes misleading failures below.
  if (HasFailure()) return;

  sim_->set_peer_present("R1", false);
  std::optional<PeerHealthChange> change;
  // The assignment inside the condition keeps the change from the poll that returned one. Waiting
  // first and polling again afterwards could miss it.
  ASSERT_TRUE(eventually([&] { return (change = driver->poll_peer_health()).has_value(); }));
  const auto* lost = change->get_if<PeerHealthChange::Unavailable>();
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->source, sources[0]);
  EXPECT_EQ(lost->error.message(), "receiver glove peer R1 is unavailable");
  const auto status_now = driver->device_status(sources[0]);
  EXPECT_FALSE(status_now.connected);
  EXPECT_EQ(status_now.last_error, "receiver glove peer R1 is unavailable");
  // Losing one peer must not touch the other glove, which shares the same receiver link.
  EXPECT_TRUE(driver->device_status(sources[1]).connected);

  sim_->set_peer_present("R1", true);
  ASSERT_TRUE(eventually([&] { return (change = driver->poll_peer_health()).has_value(); }));
  const auto* ready = change->get_if<PeerHealthChange::Ready>();
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->source, sources[0]);
  // The glove was started when its peer left, so its return asks for the stream to be resumed and
  // the source still counts as started.
  EXPECT_TRUE(ready->resume);
  EXPECT_TRUE(Access::started(*driver, sources[0]));
  EXPECT_EQ(driver->device_status(sources[0]).reconnect_count, 1U);
  // The broker turned the stream back on; the peer is announced again.
  EXPECT_TRUE(eventually([&] { return sim_->streaming("R1"); }));
  driver->report_connection(sources);
  const auto peers = diagnostics("glove_peer_connected");
  // Two announcements come from the setup and one from the return. The left peer never left, so
  // listing it again adds nothing, and index 2 belongs to the right glove with its generation
  // raised from 1 to 2.
  ASSERT_EQ(peers.size(), 3U);
  EXPECT_EQ(peers[2].source, "glove.a.right");
  EXPECT_EQ(peers[2].fields.at("reason"), "reconnect");
  EXPECT_EQ(peers[2].fields.at("connection_generation"), 2);
}

TEST_F(ReceiverDriverTest, ATransportLossIsReportedOnceAndMarksEverySourceDisconnected) {
  auto driver = make_driver();
  ASSERT_TRUE(driver->connect());
  const SourceId sources[] = {source("glove.a.right"), source("glove.a.left")};
  driver->report_connection(sources);
  // The left glove stays unstarted, so the loop below covers a running and an idle source, and
  // both must show the loss.
  ASSERT_TRUE(driver->start(sources[0]));
  sim_->unplug();
  std::optional<DeviceRuntimeError> loss;
  ASSERT_TRUE(eventually([&] { return (loss = driver->poll_transport_failure()).has_value(); }));
  // The loss is handed out once. A caller has to keep the value from the poll that returned it.
  EXPECT_FALSE(driver->poll_transport_failure());
  for (const auto& s : sources) {
    const auto status_now = driver->device_status(s);
    EXPECT_FALSE(status_now.connected);
    EXPECT_TRUE(status_now.stale);
    EXPECT_EQ(status_now.last_error, loss->message());
  }
  // Listed again after the loss, a source counts one reconnection.
  driver->report_connection(sources);
  EXPECT_EQ(driver->device_status(sources[0]).reconnect_count, 1U);
  // Being listed again also clears the error left by the loss.
  EXPECT_EQ(driver->device_status(sources[0]).last_error, std::nullopt);
}

TEST_F(ReceiverDriverTest, AnUnpluggedReceiverStopsAndDisconnectsItsGlovesBeforeAnyCycle) {
  // The port is gone and no cycle has taken the loss up yet: nothing is
  // left to switch off, and the loss is told on the gloves' status.
  const SourceId sources[] = {source("glove.a.right"), source("glove.a.left")};
  auto driver = driver_with_both_started(sources);
  if (HasFailure()) return;
  sim_->unplug();
  // The failing request proves that the broker has ended, while the driver has not yet been polled
  // for the loss.
  ASSERT_TRUE(eventually([&] { return !Access::broker_handle(*driver)->request(0x01, {}); }));
  for (const auto& s : sources) {
    // Clearing and stopping would normally need the receiver. With the port gone they must still
    // succeed, so that a shutdown can finish, and the status tells of the loss instead.
    auto cleared = driver->clear(s);
    EXPECT_TRUE(cleared) << cleared.error().message();
    auto stopped = driver->stop(s);
    EXPECT_TRUE(stopped) << stopped.error().message();
    EXPECT_FALSE(Access::started(*driver, s));
    const auto status_now = driver->device_status(s);
    EXPECT_FALSE(status_now.connected);
    EXPECT_TRUE(status_now.last_error.has_value());
  }
  auto disconnected = driver->disconnect();
  EXPECT_TRUE(disconnected) << disconnected.error().message();
}

}  // namespace
}  // namespace movra::receiver_driver_test
