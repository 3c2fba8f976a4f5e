// Receiver peer selection against a receiver simulated on a
// pseudo-terminal, and what decides between the receiver and the direct
// path during normalization.
#include "glove/serial/preparation/receiver.hpp"

#include <gtest/gtest.h>

#include "glove/serial/preparation/normalize.hpp"
#include "glove/serial/preparation/tests/fixture.hpp"
#include "glove/serial/receiver/testing/receiver_simulator.hpp"

namespace movra {
namespace {

using Stage = ConfigResolutionStage;
using testing::parse_json;
using testing::PreparationRig;
using testing::ReceiverSimulator;
using testing::ReceiverSimulatorOptions;

// Each peer can be switched off separately, so the tests can offer none, one or two online gloves.
ReceiverSimulatorOptions receiver(bool right_present, bool left_present) {
  ReceiverSimulatorOptions options;
  options.serial_number = "MOVRARECV0000002";
  options.routes = {{.name = "R1", .side = GloveSide::Right, .stream_id = 1, .peer_present = right_present},
                    {.name = "L1", .side = GloveSide::Left, .stream_id = 2, .peer_present = left_present}};
  options.snapshot_rate_hz = 0;
  return options;
}

// The source keeps ~ in place of the serial number and side, which are not known before the probe.
// value() throws if the declaration is rejected, so a bad literal fails the test at once.
DeviceSpec spec_for(const std::string& port) {
  return DeviceSpec::from_value(
             parse_json(
                 R"({"type": "glove", "source": "glove.~.~", "connection": {"kind": "serial", "port": ")" +
                 port + R"("}})"))
      .value();
}

// Without a side, the number of online peers decides: one is taken, two are an error because the
// choice would be a guess, and none defers the glove with a warning. Every block has its own rig
// and context, so neither events nor receiver reports carry over.
TEST(ReceiverPreparation, UnsidedDeclarationTakesTheOnlyPeerAndRefusesTwo) {
  const json::Value device = parse_json(R"({"type": "glove"})");
  // The declaration points at device instead of owning it, so device has to outlive it. Index 3 is
  // arbitrary and only has to come back in the outcome.
  const GloveDeclaration unsided{3, &device, std::nullopt, false};
  {
    ReceiverSimulator sim(receiver(false, true));
    PreparationRig rig;
    auto context = rig.context();
    auto outcome = select_receiver_peer(context, unsided, json::Object{{"port", sim.port_path()}},
                                        sim.port_path(), spec_for(sim.port_path()));
    ASSERT_TRUE(outcome) << outcome.error().message;
    ASSERT_TRUE(*outcome);
    EXPECT_EQ((*outcome)->source_id, "glove.L1.left");
    EXPECT_EQ((*outcome)->side, GloveSide::Left);
    EXPECT_EQ((*outcome)->index, 3U);
    // The connection passed in is handed back unchanged; the other two blocks pass none.
    EXPECT_EQ((*outcome)->connection, (json::Object{{"port", sim.port_path()}}));
  }
  {
    ReceiverSimulator sim(receiver(true, true));
    PreparationRig rig;
    auto context = rig.context();
    auto outcome =
        select_receiver_peer(context, unsided, std::nullopt, sim.port_path(), spec_for(sim.port_path()));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message,
              "receiver MOVRARECV0000002 has multiple online glove peers; configure side explicitly");
    EXPECT_EQ(outcome.error().stage, Stage::ReceiverProbe);
  }
  {
    ReceiverSimulator sim(receiver(false, false));
    PreparationRig rig;
    auto context = rig.context();
    auto outcome =
        select_receiver_peer(context, unsided, std::nullopt, sim.port_path(), spec_for(sim.port_path()));
    ASSERT_TRUE(outcome) << outcome.error().message;
    // The outer result succeeds while the inner one is empty, so callers must check both before
    // using the peer.
    EXPECT_FALSE(*outcome);  // deferred
    const auto events = rig.hub.retained_events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(
        events[0]->value->message,
        "receiver MOVRARECV0000002 has no online glove peer; turn on a configured glove and rebuild the SDK");
    // The declaration has no side, so the event has none to report either.
    EXPECT_TRUE(events[0]->value->fields.empty());
  }
}

// The stage tells the two failures apart: a port that cannot be opened gives PortOpen, a receiver
// that opens but answers badly gives ReceiverProbe. Neither may leave a report in the context, or
// a later declaration on that port would be settled from a failed probe.
TEST(ReceiverPreparation, FailedProbeIsStagedAndCachesNothing) {
  PreparationRig rig;
  auto context = rig.context();
  const json::Value device = parse_json(R"({"type": "glove"})");
  const GloveDeclaration left{0, &device, GloveSide::Left, false};
  const std::string missing = "/nonexistent/movra-receiver";
  auto outcome = select_receiver_peer(context, left, std::nullopt, missing, spec_for(missing));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().stage, Stage::PortOpen);
  EXPECT_TRUE(context.receiver_reports.empty());

  // A receiver that opens but answers its first command with nonsense.
  ReceiverSimulator sim(receiver(true, true));
  // The fault has to be in place before the selection starts, since it spoils the reply to the
  // first command.
  sim.add_reply_fault(static_cast<std::uint8_t>(ReceiverCommand::GetVersion),
                      testing::ReceiverReplyFault::Kind::ReplacePayload, Bytes{0xFF});
  auto malformed =
      select_receiver_peer(context, left, std::nullopt, sim.port_path(), spec_for(sim.port_path()));
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().stage, Stage::ReceiverProbe) << malformed.error().message;
  EXPECT_TRUE(context.receiver_reports.empty());
}

TEST(ReceiverPreparation, OfflineProjectionAndReceiverDescription) {
  EXPECT_EQ(receiver_peer_offline_fields("gone"), parse_json(R"({"device_type": "glove", "message": "gone",
      "reason": "receiver_peer_offline", "stage": "config_resolution"})"));

  struct Case {
    std::optional<std::string> description;
    bool receiver;
  };
  // The description must match exactly: a different case or a trailing space is enough to be
  // treated as no receiver, and so is having no description.
  const Case cases[] = {{"Movra Receiver", true},
                        {"Movra receiver", false},
                        {"Movra Receiver ", false},
                        {"OrvixGlove Max", false},
                        {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description.value_or("none"));
    EXPECT_EQ(is_receiver_description(PortIdentity{"/dev/p", c.description}), c.receiver);
  }
  // A port without any identity is no receiver either.
  EXPECT_FALSE(is_receiver_description(std::nullopt));
}

// A plan from discovery already names the receiver peer, so normalization has nothing to ask the
// port. The path is not even listed in this rig, and the count of identifications must stay 0.
TEST(ReceiverPreparation, PlannedPeerIsSettledWithoutIdentifyingThePort) {
  PreparationRig rig;
  auto context = rig.context();
  const json::Value device = parse_json(
      R"({"type": "glove", "name": "n", "settings": {"x": 1},
          "connection": {"kind": "serial", "auto_discover": true, "baudrate": 9600}})");
  const GloveDeclaration declaration{1, &device, GloveSide::Right, true};
  const PlannedGloveConnection plan{.declaration_index = 1,
                                    .port = "/dev/receiver",
                                    .serial_number = "R1",
                                    .hand = GloveSide::Right,
                                    .receiver = DiscoveredReceiverPeer{"MOVRARECV0000002", "R1", 1}};
  auto outcome = normalize_serial_glove_declaration(declaration, &plan, context);
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_TRUE(*outcome);
  EXPECT_EQ(rig.factory->identifications.load(), 0);
  // Built from the plan's serial number and hand; the declared name "n" plays no part.
  EXPECT_EQ((*outcome)->source_id, "glove.R1.right");
  // The planned port replaces auto_discover, while the declared baudrate of 9600 is kept.
  EXPECT_EQ(json::Value(*(*outcome)->connection),
            parse_json(R"({"kind": "serial", "port": "/dev/receiver", "baudrate": 9600})"));
}

}  // namespace
}  // namespace movra
