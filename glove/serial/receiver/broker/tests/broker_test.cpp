// The receiver broker against the simulated receiver on a pseudo-terminal:
// command transactions, notifications, route monitoring and transport loss.
#include "glove/serial/receiver/broker/broker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "glove/serial/receiver/protocol.hpp"
#include "glove/serial/receiver/testing/receiver_simulator.hpp"
#include "platform/invariant.hpp"
#include "platform/testing/eventually.hpp"

namespace movra {
namespace {

using namespace std::chrono_literals;
using testing::ReceiverReplyFault;
using testing::ReceiverSimulator;
using testing::ReceiverSimulatorOptions;
using testing::SimulatedRoute;
using Clock = std::chrono::steady_clock;

// Generous: a busy machine may be slow, never wrong.
constexpr auto kPatience = 20s;

constexpr auto code(ReceiverCommand command) { return static_cast<std::uint8_t>(command); }

// Waits for a condition that another thread makes true.
bool eventually(const std::function<bool()>& done, Clock::duration deadline = kPatience) {
  return platform::testing::eventually(done, deadline);
}

ReceiverSimulatorOptions two_gloves(double rate_hz = 200) {
  ReceiverSimulatorOptions options;
  options.routes = {SimulatedRoute{.name = "R1", .side = GloveSide::Right, .stream_id = 1},
                    SimulatedRoute{.name = "L1", .side = GloveSide::Left, .stream_id = 2}};
  options.snapshot_rate_hz = rate_hz;
  return options;
}

class ReceiverBrokerTest : public ::testing::Test {
 protected:
  void start(ReceiverSimulatorOptions options = two_gloves()) {
    sim_.emplace(std::move(options));
    auto started = ReceiverBroker::start(std::make_unique<SystemSerialEndpoint>(sim_->port_path()), epochs_);
    ASSERT_TRUE(started) << started.error().message();
    broker_.emplace(std::move(started->first));
    events_.emplace(std::move(started->second));
  }

  const ReceiverBrokerHandle& handle() { return broker_->handle(); }

  std::vector<ReceiverTrafficCode> traffic_until(std::size_t count) {
    std::vector<ReceiverTrafficCode> codes;
    const auto until = Clock::now() + kPatience;
    while (codes.size() < count) {
      auto code = events_->traffic().recv_until(until);
      if (!code) break;
      codes.push_back(*code);
    }
    return codes;
  }

  ReceiverBrokerShared epochs_;
  std::optional<ReceiverSimulator> sim_;
  std::optional<ReceiverBroker> broker_;
  std::optional<ReceiverEventQueue> events_;
};

TEST_F(ReceiverBrokerTest, CommandsGetTheirRepliesNumberedFromZero) {
  start();
  auto status = handle().request(code(ReceiverCommand::GetStatusInfo), {});
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(parse_get_status_info_reply(status->payload), (ReceiverStatusInfo{{"R1", "L1"}, false}));

  const Bytes route = *encode_route_name_payload("L1");
  auto topology = handle().request(code(ReceiverCommand::GloveQueryTopology), route);
  auto profiles = handle().request(code(ReceiverCommand::GloveQueryDataProfiles), route);
  ASSERT_TRUE(topology && profiles);
  EXPECT_EQ(parse_route_glove_peer("L1", topology->payload, profiles->payload),
            (ReceiverRoutePeer{"L1", GloveSide::Left, 2}));
  // A refusal in the reply's status byte is still the reply.
  sim_->set_reply_status(code(ReceiverCommand::GetVersion), 7);
  auto refused = handle().request(code(ReceiverCommand::GetVersion), {});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->payload.at(0), 7);

  const auto requests = sim_->requests();
  ASSERT_EQ(requests.size(), 4U);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].sequence, i);
    EXPECT_EQ(requests[i].message_class, kReceiverRequestClass);
    EXPECT_EQ(requests[i].channel, kReceiverCommandChannel);
  }
  EXPECT_EQ(requests[1].payload, route);
}

TEST_F(ReceiverBrokerTest, SequenceWrapsFrom255To0) {
  start(two_gloves(1000));  // a busy port, so no idle read holds a request back
  sim_->set_streaming("R1", true);
  for (int i = 0; i < 257; ++i) {
    ASSERT_TRUE(handle().request(code(ReceiverCommand::GetVersion), {})) << i;
  }
  const auto requests = sim_->requests();
  ASSERT_EQ(requests.size(), 257U);
  EXPECT_EQ(requests[255].sequence, 255);
  EXPECT_EQ(requests[256].sequence, 0);
}

TEST_F(ReceiverBrokerTest, LateDoubledAndMismatchedRepliesNeverAnswerTheWrongCommand) {
  start();
  const auto version = code(ReceiverCommand::GetVersion);
  const auto status = code(ReceiverCommand::GetStatusInfo);

  // Held back until the next request: this one times out, and the late reply
  // (sequence 0) is dropped when it shows up during the next one.
  sim_->add_reply_fault(version, ReceiverReplyFault::Kind::Late);
  auto late = handle().request(version, {}, 300ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "receiver command 0x01 timed out");
  auto next = handle().request(status, {});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->code, status);
  EXPECT_EQ(next->sequence, 1);

  // Two copies in one write: the first answers, the second is not taken for
  // the next command.
  sim_->add_reply_fault(version, ReceiverReplyFault::Kind::Duplicate);
  auto first = handle().request(version, {});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sequence, 2);
  sim_->add_reply_fault(version, ReceiverReplyFault::Kind::Drop);
  EXPECT_EQ(handle().request(version, {}, 300ms).error().message(), "receiver command 0x01 timed out");

  // The right sequence with another code is no answer.
  const auto stream = code(ReceiverCommand::GloveStreamControl);
  sim_->add_reply_fault(stream, ReceiverReplyFault::Kind::WrongCode);
  EXPECT_EQ(handle().request(stream, *encode_route_command_payload(1, 1, "R1"), 300ms).error().message(),
            "receiver command 0x9a timed out");
  ASSERT_TRUE(handle().request(status, {}));
}

TEST_F(ReceiverBrokerTest, NotificationsReachTheSnapshotChannelWithTheirSidesEpoch) {
  epochs_.left.advance();
  epochs_.left.advance();
  start();
  // Beside a reply, in the same write.
  sim_->add_reply_fault(code(ReceiverCommand::GetVersion), ReceiverReplyFault::Kind::WithNotify);
  ASSERT_TRUE(handle().request(code(ReceiverCommand::GetVersion), {}));
  auto beside = events_->snapshots().recv_until(Clock::now() + kPatience);
  ASSERT_TRUE(beside);
  EXPECT_EQ(beside->side, GloveSide::Right);
  EXPECT_EQ(beside->epoch, 0U);

  // Between commands, from the stream.
  sim_->set_streaming("L1", true);
  auto streamed = events_->snapshots().recv_until(Clock::now() + kPatience);
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->side, GloveSide::Left);
  EXPECT_EQ(streamed->epoch, 2U);
  EXPECT_EQ(streamed->payload, testing::simulated_snapshot_payload(GloveSide::Left, 0));
}

TEST_F(ReceiverBrokerTest, DiscardedTrafficBecomesCodes) {
  start();
  Bytes bad_side = testing::simulated_snapshot_payload(GloveSide::Right, 0);
  bad_side[9] = 2;
  sim_->send_notify(0x10, 0x80, Bytes(79, 0));
  sim_->send_notify(0x10, 0x80, bad_side);
  sim_->send_notify(0x11, 0x80, testing::simulated_snapshot_payload(GloveSide::Right, 0));
  sim_->send_raw({0x5A, 0x5A});
  EXPECT_EQ(traffic_until(4),
            (std::vector{ReceiverTrafficCode::InvalidNotify, ReceiverTrafficCode::InvalidSnapshotSide,
                         ReceiverTrafficCode::InvalidNotify, ReceiverTrafficCode::MalformedFrame}));
  EXPECT_TRUE(events_->snapshots().empty());
}

TEST_F(ReceiverBrokerTest, AFullSnapshotChannelDropsAndSaysSo) {
  start(two_gloves(2000));
  sim_->set_streaming("R1", true);
  // Nobody takes snapshots: once 64 wait, the rest are dropped with a code.
  auto codes = traffic_until(1);
  ASSERT_EQ(codes.size(), 1U);
  EXPECT_EQ(codes[0], ReceiverTrafficCode::NotifyQueueFull);
  EXPECT_EQ(events_->snapshots().size(), kReceiverSnapshotCapacity);
}

TEST_F(ReceiverBrokerTest, ASilentPeerIsReportedOfflineAndBackOnlineWithItsStreamReenabled) {
  start();
  sim_->set_streaming("R1", true);
  ASSERT_TRUE(handle().monitor_route("R1", 1, GloveSide::Right, true, true, true));
  ASSERT_TRUE(sim_->wait_for_snapshots("R1", 5, kPatience));

  // The glove goes: snapshots stop, the route is queried and found empty.
  sim_->set_peer_present("R1", false);
  std::optional<PeerHealthReport> report;
  ASSERT_TRUE(eventually([&] { return (report = events_->peer_health().pop()).has_value(); }));
  EXPECT_EQ(*report, (PeerHealthReport{"R1", 1, false, true}));
  EXPECT_TRUE(handle().is_report_current(*report));
  auto requests = sim_->requests();
  ASSERT_GE(requests.size(), 1U);
  EXPECT_EQ(requests[0].code, code(ReceiverCommand::GloveQueryTopology));
  EXPECT_EQ(requests[0].payload, *encode_route_name_payload("R1"));

  // It comes back: one enable, then the report that it is online.
  const std::size_t before = sim_->requests().size();
  sim_->set_peer_present("R1", true);
  ASSERT_TRUE(eventually([&] { return (report = events_->peer_health().pop()).has_value(); }));
  EXPECT_EQ(*report, (PeerHealthReport{"R1", 1, true, true}));
  EXPECT_TRUE(sim_->streaming("R1"));
  requests = sim_->requests();
  std::vector<Bytes> enables;
  for (std::size_t i = before; i < requests.size(); ++i) {
    if (requests[i].code == code(ReceiverCommand::GloveStreamControl)) enables.push_back(requests[i].payload);
  }
  EXPECT_EQ(enables, std::vector<Bytes>{*encode_route_command_payload(1, 1, "R1")});

  // A newer request supersedes the reports of the old one.
  ASSERT_TRUE(handle().monitor_route("R1", 1, GloveSide::Right, false, false, false));
  EXPECT_FALSE(handle().is_report_current(*report));
}

TEST_F(ReceiverBrokerTest, TheSeventeenthWaitingRouteIsRefusedAndReportedOnceThereIsRoom) {
  auto options = two_gloves(1000);
  options.routes.clear();
  options.routes.push_back(SimulatedRoute{.name = "S0", .side = GloveSide::Left, .stream_id = 99});
  for (int i = 0; i < 17; ++i) {
    options.routes.push_back(SimulatedRoute{.name = "P" + std::to_string(10 + i), .side = GloveSide::Right});
  }
  start(options);
  sim_->set_streaming("S0", true);  // keeps the port busy, so checks follow each other closely
  // Offline and healthy, stream not wanted: each route is reported online
  // once and its monitoring ends. Nobody takes the reports.
  for (int i = 0; i < 17; ++i) {
    ASSERT_TRUE(
        handle().monitor_route("P" + std::to_string(10 + i), 1, GloveSide::Right, false, false, true));
  }
  // (The busy stream, never taken, also fills the snapshot channel.)
  ASSERT_TRUE(eventually([&] {
    while (auto code = events_->traffic().try_recv()) {
      if (*code == ReceiverTrafficCode::PeerHealthQueueFull) return true;
    }
    return false;
  }));
  EXPECT_EQ(events_->peer_health().size(), kPeerHealthRouteLimit);

  EXPECT_EQ(events_->peer_health().pop()->route_name, "P10");
  ASSERT_TRUE(eventually([&] { return events_->peer_health().size() == kPeerHealthRouteLimit; }));
  std::optional<PeerHealthReport> last;
  while (auto report = events_->peer_health().pop()) last = report;
  EXPECT_EQ(*last, (PeerHealthReport{"P26", 1, true, false}));
}

TEST_F(ReceiverBrokerTest, APeerWithAnotherStreamIdIsUnhealthy) {
  start();
  // Monitored as stream 9; the receiver says 1. Offline at once, so it is
  // checked at once, and never reported online.
  ASSERT_TRUE(handle().monitor_route("R1", 9, GloveSide::Right, false, true, true));
  ASSERT_TRUE(sim_->wait_for_requests(6, kPatience));  // three checks
  EXPECT_FALSE(events_->peer_health().pop());
  for (const auto& request : sim_->requests()) {
    EXPECT_NE(request.code, code(ReceiverCommand::GloveStreamControl));
  }
}

TEST_F(ReceiverBrokerTest, UnplugIsOneTransportLossAndEndsTheBroker) {
  start();
  ASSERT_TRUE(handle().request(code(ReceiverCommand::GetVersion), {}));
  sim_->unplug();
  // The broker closes its event channels when it ends.
  EXPECT_EQ(events_->snapshots().recv_until(Clock::now() + kPatience).error(), NoValue::closed);

  auto loss = handle().take_transport_loss();
  ASSERT_TRUE(loss);
  EXPECT_TRUE(loss->message().starts_with("serial read failed")) << loss->message();
  EXPECT_FALSE(handle().take_transport_loss());
  EXPECT_EQ(handle().request(code(ReceiverCommand::GetVersion), {}).error().message(),
            "receiver broker is not running");
  EXPECT_EQ(handle().monitor_route("R1", 1, GloveSide::Right, true, true, true).error().message(),
            "receiver broker is not running");

  auto shut = broker_->shutdown();
  ASSERT_FALSE(shut);
  EXPECT_EQ(shut.error().message(), loss->message());
  EXPECT_TRUE(broker_->shutdown());  // the second time: nothing left to stop
}

TEST_F(ReceiverBrokerTest, UnplugDuringACommandFailsThatCommandWithThePortsError) {
  start();
  sim_->add_reply_fault(code(ReceiverCommand::GetVersion), ReceiverReplyFault::Kind::Drop);
  std::optional<std::expected<ZorpFrame, DeviceRuntimeError>> outcome;
  std::thread requester([&] { outcome = handle().request(code(ReceiverCommand::GetVersion), {}, 60s); });
  const bool sent = sim_->wait_for_requests(1, kPatience);
  sim_->unplug();  // in any case, so the requester ends
  requester.join();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(outcome && !*outcome);
  // The port fails in whichever call meets the unplug first: the read of the
  // reply, or the write's wait for its bytes to leave, when the simulator
  // took them between two looks at the output queue.
  const std::string& message = outcome->error().message();
  EXPECT_TRUE(message.starts_with("serial read failed") || message.starts_with("serial write failed"))
      << message;
  auto loss = handle().take_transport_loss();
  ASSERT_TRUE(loss);
  EXPECT_EQ(loss->message(), outcome->error().message());
  EXPECT_FALSE(handle().take_transport_loss());
}

TEST_F(ReceiverBrokerTest, AnOversizedPayloadStopsItsCallerNotTheBroker) {
  start();
  EXPECT_THROW((void)handle().request(code(ReceiverCommand::GetVersion), Bytes(ZORP_MAX_PAYLOAD_SIZE + 1, 0)),
               InvariantFailure);
  EXPECT_TRUE(handle().request(code(ReceiverCommand::GetVersion), {}));
  EXPECT_TRUE(broker_->shutdown());
}

TEST_F(ReceiverBrokerTest, ShutdownAnswersQueuedRequestsAndLaterOnesAreRefused) {
  start();
  ASSERT_TRUE(broker_->shutdown());
  EXPECT_FALSE(handle().take_transport_loss());
  EXPECT_EQ(handle().request(code(ReceiverCommand::GetVersion), {}).error().message(),
            "receiver broker is not running");
}

TEST(ReceiverBrokerStartTest, APortThatDoesNotOpenStartsNothing) {
  auto started = ReceiverBroker::start(std::make_unique<SystemSerialEndpoint>("/nonexistent/receiver-port"),
                                       ReceiverBrokerShared{});
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().message().empty());
}

TEST(PeerHealthQueueTest, HoldsSixteenRoutesAndRefusesTheSeventeenth) {
  auto channels = std::make_shared<ReceiverEventChannels>();
  PeerHealthQueue queue(channels);
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(queue.push({"route" + std::to_string(10 + i), 1, false, true}));
  }
  EXPECT_FALSE(queue.push({"route99", 1, false, true}));
  EXPECT_EQ(channels->traffic.try_recv(), ReceiverTrafficCode::PeerHealthQueueFull);
  // A route already held is replaced, not refused.
  EXPECT_TRUE(queue.push({"route12", 2, true, true}));
  EXPECT_EQ(queue.size(), 16U);
  EXPECT_EQ(queue.pop()->route_name, "route10");
  EXPECT_EQ(queue.pop()->route_name, "route11");
  EXPECT_EQ(*queue.pop(), (PeerHealthReport{"route12", 2, true, true}));
  // Room again.
  EXPECT_TRUE(queue.push({"route99", 1, false, true}));
}

TEST(RouteMonitorGenerationsTest, OnlyTheNewestGenerationReports) {
  auto channels = std::make_shared<ReceiverEventChannels>();
  PeerHealthQueue queue(channels);
  RouteMonitorGenerations generations;
  EXPECT_FALSE(generations.is_current("R1", 0));  // never asked about
  EXPECT_EQ(generations.advance("R1"), 1U);
  EXPECT_EQ(generations.advance("R1"), 2U);
  EXPECT_EQ(generations.advance("L1"), 1U);
  EXPECT_FALSE(generations.report_health(queue, "R1", 1, true, true));
  EXPECT_TRUE(generations.report_health(queue, "R1", 2, true, true));
  EXPECT_EQ(queue.size(), 1U);
}

}  // namespace
}  // namespace movra
