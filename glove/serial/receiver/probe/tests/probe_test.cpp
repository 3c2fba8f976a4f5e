// The receiver probe against the simulated receiver on a pseudo-terminal.
#include "glove/serial/receiver/probe/probe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "glove/serial/receiver/testing/receiver_simulator.hpp"

namespace movra {
namespace {

using namespace std::chrono_literals;
using testing::ReceiverReplyFault;
using testing::ReceiverSimulator;
using testing::ReceiverSimulatorOptions;
using testing::SimulatedRoute;

// Runs the probe against a simulated receiver and compares both its report and the commands the
// simulator recorded. The tests cover the full sequence, a receiver without routes, a port that
// cannot be opened, bad replies, peer sets that are not allowed, and probing through a broker that
// is already running. Faults are planted in the simulator per command code, so a test can break
// one step and see whether the probe ends or only notes an issue. Each test builds its own
// simulator, so recorded requests do not carry over between tests.
constexpr auto code(ReceiverCommand command) { return static_cast<std::uint8_t>(command); }

// Passthrough is off unless a test asks for it, so by default the probe has to send the command
// that enables it.
ReceiverSimulatorOptions receiver(std::vector<SimulatedRoute> routes, bool passthrough = false) {
  ReceiverSimulatorOptions options;
  options.serial_number = "0123456789ABCDEF";
  options.routes = std::move(routes);
  options.passthrough_enabled = passthrough;
  options.snapshot_rate_hz = 0;
  return options;
}

// The order matters: the peers are expected in this order, and a fault on a route query hits R1
// because it is asked first.
const std::vector<SimulatedRoute> two_routes = {
    {.name = "R1", .side = GloveSide::Right, .stream_id = 1},
    {.name = "L1", .side = GloveSide::Left, .stream_id = 2},
};

std::unique_ptr<SerialEndpoint> endpoint_of(const ReceiverSimulator& sim) {
  return std::make_unique<SystemSerialEndpoint>(sim.port_path());
}

std::vector<std::uint8_t> request_codes(const ReceiverSimulator& sim) {
  std::vector<std::uint8_t> codes;
  for (const auto& request : sim.requests()) codes.push_back(request.code);
  return codes;
}

TEST(ReceiverProbeTest, FindsBothPeersInRouteOrderWithTheCommandSequence) {
  // One topology and profile pair for each of the two routes: a route is finished before the next
  // one is asked.
  const std::vector<std::uint8_t> queries = {
      code(ReceiverCommand::GloveQueryTopology), code(ReceiverCommand::GloveQueryDataProfiles),
      code(ReceiverCommand::GloveQueryTopology), code(ReceiverCommand::GloveQueryDataProfiles)};
  // With passthrough off the probe sends 3 + 1 + 4 = 8 commands, with it on 3 + 4 = 7.
  for (const bool passthrough : {false, true}) {
    SCOPED_TRACE(passthrough);
    ReceiverSimulator sim(receiver(two_routes, passthrough));
    auto report = probe_receiver_port(endpoint_of(sim));
    ASSERT_TRUE(report) << report.error().error.message();
    EXPECT_EQ(report->receiver_sn, "0123456789ABCDEF");
    EXPECT_EQ(report->peers,
              (std::vector<ReceiverRoutePeer>{{"R1", GloveSide::Right, 1}, {"L1", GloveSide::Left, 2}}));
    EXPECT_TRUE(report->issues.empty());

    std::vector<std::uint8_t> expected = {code(ReceiverCommand::GetVersion),
                                          code(ReceiverCommand::GetStatusInfo),
                                          code(ReceiverCommand::GetReceiverDecodeConfig)};
    if (!passthrough) expected.push_back(code(ReceiverCommand::EnableRuntimePassthrough));
    expected.insert(expected.end(), queries.begin(), queries.end());
    EXPECT_EQ(request_codes(sim), expected);
    if (!passthrough) {
      // Index 3 is the enable command, right after the three that are sent in every case.
      EXPECT_EQ(sim.requests()[3].payload, (Bytes{0x02, 0x01, 0x00, 0x00}));
    }
  }
}

TEST(ReceiverProbeTest, NoRoutesGivesTheSerialNumberAndEmptyLists) {
  // Passthrough is already on and there are no routes, so only the version, status and decode
  // configuration requests remain.
  ReceiverSimulator sim(receiver({}, true));
  auto report = probe_receiver_port(endpoint_of(sim));
  ASSERT_TRUE(report) << report.error().error.message();
  EXPECT_EQ(report->receiver_sn, "0123456789ABCDEF");
  EXPECT_TRUE(report->peers.empty());
  EXPECT_TRUE(report->issues.empty());
  EXPECT_EQ(sim.requests().size(), 3U);
}

TEST(ReceiverProbeTest, AnUnopenablePortReportsThePortNotOpened) {
  // The path does not exist, so the broker fails to start and the probe returns before sending a
  // command.
  auto report = probe_receiver_port(std::make_unique<SystemSerialEndpoint>("/nonexistent/movra-receiver"));
  ASSERT_FALSE(report);
  EXPECT_FALSE(report.error().port_opened);
}

TEST(ReceiverProbeTest, AMalformedSerialNumberFailsAfterThePortOpenedAndFreesIt) {
  ReceiverSimulator sim(receiver(two_routes));
  Bytes bad_version = {0x00};
  // The text differs from the valid serial number only in its last character, an exclamation mark
  // in place of F.
  for (char c : std::string("0123456789ABCDE!")) bad_version.push_back(static_cast<std::uint8_t>(c));
  sim.add_reply_fault(code(ReceiverCommand::GetVersion), ReceiverReplyFault::Kind::ReplacePayload,
                      bad_version);
  auto failed = probe_receiver_port(endpoint_of(sim));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().port_opened);
  // The probe ended at the first reply; no status request followed.
  EXPECT_EQ(sim.requests().size(), 1U);

  // The temporary broker is gone: the next probe of the same port works.
  auto report = probe_receiver_port(endpoint_of(sim));
  // This success also shows that the planted fault was used up by the first probe.
  ASSERT_TRUE(report) << report.error().error.message();
  EXPECT_EQ(report->peers.size(), 2U);
}

// A fault on the first route's reply marks that route only; the second
// route is still queried and yields its peer.
TEST(ReceiverProbeTest, AFaultyRouteReplyGivesAnIssueAndTheNextRouteStillAnswers) {
  // The payload matters only for ReplacePayload; the Drop cases leave it empty. The last field is
  // the full issue text expected for R1.
  struct Case {
    ReceiverCommand command;
    ReceiverReplyFault::Kind kind;
    Bytes payload;
    std::string issue;
  };
  // The status cases follow the probe's rule for the first byte: an empty reply counts as 255,
  // while {7} gives 7 and {2} gives 2. The profile cases also show that the topology query before
  // them was accepted, since the probe would otherwise not have sent the second query.
  const std::vector<Case> cases = {
      {ReceiverCommand::GloveQueryTopology,
       ReceiverReplyFault::Kind::Drop,
       {},
       "receiver command 0x98 timed out"},
      {ReceiverCommand::GloveQueryTopology,
       ReceiverReplyFault::Kind::ReplacePayload,
       {},
       "topology query returned status 255"},
      {ReceiverCommand::GloveQueryTopology,
       ReceiverReplyFault::Kind::ReplacePayload,
       {7},
       "topology query returned status 7"},
      {ReceiverCommand::GloveQueryDataProfiles,
       ReceiverReplyFault::Kind::ReplacePayload,
       {2},
       "profile query returned status 2"},
      {ReceiverCommand::GloveQueryDataProfiles,
       ReceiverReplyFault::Kind::Drop,
       {},
       "receiver command 0x99 timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.issue);
    ReceiverSimulator sim(receiver(two_routes, true));
    sim.add_reply_fault(code(c.command), c.kind, c.payload);
    // A dropped reply makes the probe wait out the whole timeout, so a short one keeps the Drop
    // cases quick.
    auto report = probe_receiver_port(endpoint_of(sim), 300ms);
    // The probe as a whole still succeeds; a route's failure shows only in the issues.
    ASSERT_TRUE(report) << report.error().error.message();
    EXPECT_EQ(report->issues, (std::vector<ReceiverRouteIssue>{{"R1", c.issue}}));
    // L1 gets the same two queries and is answered normally, so the fault affected only the first
    // matching reply.
    EXPECT_EQ(report->peers, (std::vector<ReceiverRoutePeer>{{"L1", GloveSide::Left, 2}}));
  }
}

// Each route answers correctly on its own here, so the failure comes from the check of all peers
// after the route loop.
TEST(ReceiverProbeTest, APeerSetTheReceiverCannotHoldFailsTheWholeProbe) {
  struct Case {
    std::vector<SimulatedRoute> routes;
    std::string message;
  };
  // The first set also has two left gloves, yet the message about the number of peers is expected,
  // so the count is tested before the sides. The second set has only two peers, which the count
  // allows, and fails on the repeated right side.
  const std::vector<Case> cases = {
      {{{.name = "R1", .side = GloveSide::Right, .stream_id = 1},
        {.name = "L1", .side = GloveSide::Left, .stream_id = 2},
        {.name = "L2", .side = GloveSide::Left, .stream_id = 3}},
       "a Movra Receiver supports at most two glove peers"},
      {{{.name = "R1", .side = GloveSide::Right, .stream_id = 1},
        {.name = "R2", .side = GloveSide::Right, .stream_id = 2}},
       "receiver reports multiple right glove peers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ReceiverSimulator sim(receiver(c.routes, true));
    auto report = probe_receiver_port(endpoint_of(sim));
    ASSERT_FALSE(report);
    // The broker had started and the queries had run, so this differs from a port that could not
    // be opened.
    EXPECT_TRUE(report.error().port_opened);
    EXPECT_EQ(report.error().error.message(), c.message);
  }
}

// Here the test owns the broker, and the probe only borrows its handle.
TEST(ReceiverProbeTest, ARunningBrokerIsProbedAndKeepsRunning) {
  ReceiverSimulator sim(receiver(two_routes));
  auto started = ReceiverBroker::start(endpoint_of(sim), ReceiverBrokerShared{});
  ASSERT_TRUE(started) << started.error().message();
  const auto& handle = started->first.handle();

  auto report = probe_receiver(handle);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->peers.size(), 2U);
  // A further request succeeds only if the probe left the broker running.
  EXPECT_TRUE(handle.request(code(ReceiverCommand::GetVersion), {}));
}

TEST(ReceiverProbeTest, ARecoveryProbeAlreadyCancelledSendsNothing) {
  ReceiverSimulator sim(receiver(two_routes));
  auto started = ReceiverBroker::start(endpoint_of(sim), ReceiverBrokerShared{});
  ASSERT_TRUE(started) << started.error().message();
  // Set before the first command, so the probe fails as a whole; set during the route queries, it
  // would only add issues.
  auto cancel = std::make_shared<std::atomic<bool>>(true);

  auto report = probe_receiver_for_recovery(cancel, started->first.handle());
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "receiver connection recovery was cancelled");
  // The cancellation error stands alone, with no underlying cause attached.
  EXPECT_EQ(report.error().source(), nullptr);
  auto sent = request_unless_cancelled(*cancel, started->first.handle(), ReceiverCommand::GetVersion, {});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "receiver connection recovery was cancelled");
  // Covers both calls above: neither the probe nor the single request reached the simulator.
  EXPECT_TRUE(sim.requests().empty());

  // Clearing the flag is enough to probe again over the same broker, so a cancelled attempt leaves
  // the connection usable.
  cancel->store(false);
  auto recovered = probe_receiver_for_recovery(cancel, started->first.handle());
  ASSERT_TRUE(recovered) << recovered.error().message();
  EXPECT_EQ(recovered->receiver_sn, "0123456789ABCDEF");
}

}  // namespace
}  // namespace movra
