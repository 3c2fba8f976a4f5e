// The glove device preparation over gloves and a receiver simulated on
// pseudo-terminals: what is written back, what is refused, and that a
// refused run leaves the configuration as it was.
#include "glove/serial/preparation/prepare.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "glove/serial/preparation/tests/fixture.hpp"
#include "glove/serial/receiver/testing/receiver_simulator.hpp"
#include "glove/serial/testing/glove_simulator.hpp"

namespace movra {
namespace {

using testing::GloveSimulator;
using testing::GloveSimulatorOptions;
using testing::parse_json;
using testing::PreparationRig;
using testing::ReceiverSimulator;
using testing::ReceiverSimulatorOptions;

// The hand and firmware version set here are what the tests expect to find in the written side and
// settings.
GloveSimulatorOptions glove(std::string sn, GloveSide hand) {
  GloveSimulatorOptions options;
  options.identity.canonical_sn = std::move(sn);
  options.identity.hand = hand;
  options.identity.firmware_version = "2.0.1";
  return options;
}

// Both peers share one serial number and differ by route: R1 is the right hand on stream 1, L1 the
// left on stream 2. Passing false takes only the left peer offline.
ReceiverSimulatorOptions receiver(bool left_present = true) {
  ReceiverSimulatorOptions options;
  options.serial_number = "MOVRARECV0000001";
  options.routes = {{.name = "R1", .side = GloveSide::Right, .stream_id = 1},
                    {.name = "L1", .side = GloveSide::Left, .stream_id = 2, .peer_present = left_present}};
  options.snapshot_rate_hz = 0;
  return options;
}

// Both arguments are JSON text pasted into the object. A non-empty extra has to begin with its own
// comma, as in `, "side": "left"`, because it directly follows the connection value.
json::Value serial_glove(std::string connection, std::string extra = {}) {
  return parse_json(R"({"type": "glove", "connection": )" + connection + extra + "}");
}

// With null targets the key is left out entirely, so such a configuration holds nothing but
// devices.
json::Value config_of(std::vector<json::Value> devices, json::Value targets = nullptr) {
  json::Value config = json::Object{};
  config["devices"] = devices;
  if (!targets.is_null()) config["targets"] = targets;
  return config;
}

// The port is inserted without JSON escaping, which is enough for plain device paths.
std::string port_connection(const std::string& port) {
  return R"({"kind": "serial", "port": ")" + port + R"(", "baudrate": 115200})";
}

// Counts the requests with code 0x01. The tests expect one of these per probe, which makes the
// count show whether a probe's result was shared.
std::size_t version_requests(const ReceiverSimulator& sim) {
  std::size_t n = 0;
  for (const auto& request : sim.requests()) n += request.code == 0x01 ? 1 : 0;
  return n;
}

// Runs the three ways a glove can be found through one call: by discovery, by an explicit wired
// port, and by a receiver port shared between two declarations. The port listing must hold all
// three simulators, since discovery looks through it.
TEST(GlovePreparation, ExplicitAutomaticAndReceiverGlovesAreWrittenBack) {
  GloveSimulator wired(glove("OGM-WIRED-7", GloveSide::Left));
  GloveSimulator automatic(glove("OGM-AUTO-9", GloveSide::Right));
  ReceiverSimulator dongle(receiver());
  PreparationRig rig(/*with_discovery=*/true);
  rig.add(wired.port_path(), "OrvixGlove Max");
  rig.add(automatic.port_path(), "OrvixGlove Lite");
  rig.add(dongle.port_path(), "Movra Receiver");

  // The automatic declaration comes first in the array, yet the explicit
  // ones are prepared (and their ports reserved) before discovery runs.
  json::Value config = config_of(
      {serial_glove(R"({"kind": "serial", "auto_discover": true, "baudrate": 115200})",
                    R"(, "side": "right")"),
       serial_glove(port_connection(wired.port_path()),
                    R"(, "name": "mine", "source": "glove.mine.left", "settings": {"stale": 1})"),
       serial_glove(port_connection(dongle.port_path()), R"(, "side": "left")"),
       serial_glove(port_connection(dongle.port_path()), R"(, "side": "right", "enabled": false)")},
      parse_json(
          R"([{"type": "hand", "source": "glove.mine.left"}, {"type": "hand", "source": "other"}, 5])"));

  // Preparation edits config in place, so the results are read back from the same object.
  auto done = prepare_glove_devices(config, rig.lock, rig.debug_trace, rig.hub);
  ASSERT_TRUE(done) << done.error().message;
  const auto& devices = config["devices"];

  const json::Value expected_automatic = parse_json(R"({
    "type": "glove", "side": "right", "source": "glove.OGM-AUTO-9.right",
    "connection": {"kind": "serial", "port": ")" + automatic.port_path() +
                                                    R"(", "baudrate": 115200},
    "settings": {"side": "right", "canonical_sn": "OGM-AUTO-9", "device_type": "glove",
                 "model": "OrvixGlove Max", "firmware_version": "2.0.1", "hand_source": "factory"}})");
  // The whole entry is compared, so leftovers fail too: auto_discover must be gone, the found port
  // filled in, and the baudrate kept. The model is expected as OrvixGlove Max although the port is
  // listed as OrvixGlove Lite, so it does not come from the port description.
  EXPECT_EQ(devices[0], expected_automatic);

  // The wired glove's source comes from its serial number, not its name;
  // its old settings are replaced and its connection stays as declared.
  EXPECT_EQ(devices[1]["source"], "glove.OGM-WIRED-7.left");
  EXPECT_EQ(devices[1]["name"], "mine");
  // The declaration names no side; this one comes from the simulated glove's own hand.
  EXPECT_EQ(devices[1]["side"], "left");
  EXPECT_EQ(devices[1]["connection"], parse_json(port_connection(wired.port_path())));
  EXPECT_FALSE(devices[1]["settings"].contains("stale"));
  EXPECT_FALSE(devices[1]["settings"].contains("receiver"));

  // Both peers behind one receiver: one probe for the two declarations,
  // one by the shared discovery.
  EXPECT_EQ(version_requests(dongle), 2U);
  // Behind a receiver the route name takes the place of a glove serial number: route L1 on the
  // left gives glove.L1.left, and canonical_sn is L1 as well.
  EXPECT_EQ(devices[2]["source"], "glove.L1.left");
  EXPECT_EQ(devices[2]["settings"], parse_json(R"({"side": "left", "canonical_sn": "L1", "receiver":
      {"receiver_sn": "MOVRARECV0000001", "route_name": "L1", "stream_id": 2, "physical_id": "receiver.MOVRARECV0000001"}})"));
  EXPECT_EQ(devices[3]["source"], "glove.R1.right");
  // A disabled declaration is still resolved and stays disabled.
  EXPECT_EQ(devices[3]["enabled"], false);
  // Both gloves hang on the same hardware, so they must name the same physical receiver even
  // though their routes differ.
  EXPECT_EQ(devices[3]["settings"]["receiver"]["physical_id"],
            devices[2]["settings"]["receiver"]["physical_id"]);

  // A target naming the entry's previous source follows it.
  EXPECT_EQ(config["targets"][0]["source"], "glove.OGM-WIRED-7.left");
  // Targets that match no rewritten source stay as they are, and the bare 5 in the array must not
  // make the run fail.
  EXPECT_EQ(config["targets"][1]["source"], "other");
  EXPECT_EQ(rig.factory->discoveries.load(), 1);
}

// Without shared discovery the declarations account for every probe, so the count must be exactly
// 1. The right side is declared first here, which shows that the peer is picked by side and not by
// route order or position: right gives stream 1, left gives stream 2.
TEST(GlovePreparation, TwoPeersBehindOneReceiverTakeOneProbe) {
  ReceiverSimulator dongle(receiver());
  PreparationRig rig;
  rig.add(dongle.port_path(), "Movra Receiver");
  json::Value config = config_of({serial_glove(port_connection(dongle.port_path()), R"(, "side": "right")"),
                                  serial_glove(port_connection(dongle.port_path()), R"(, "side": "left")")});
  auto done = prepare_glove_devices(config, rig.lock, rig.debug_trace, rig.hub);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(version_requests(dongle), 1U);
  EXPECT_EQ(config["devices"][0]["source"], "glove.R1.right");
  EXPECT_EQ(config["devices"][0]["settings"]["receiver"]["stream_id"], 1);
  EXPECT_EQ(config["devices"][1]["source"], "glove.L1.left");
  EXPECT_EQ(config["devices"][1]["settings"]["receiver"]["stream_id"], 2);
}

// The first declaration names the port by path, the second by serial number, and both lead to the
// same wired glove. A receiver may serve two declarations, a wired glove may not, so the run is
// refused.
TEST(GlovePreparation, SerialNumberOnAnotherDeclarationsPortFailsAndChangesNothing) {
  GloveSimulator wired(glove("OGM-ONE", GloveSide::Right));
  PreparationRig rig;
  // Added through the lister directly, because the rig's add() leaves the port's serial number
  // empty and the second declaration is found by it.
  rig.lister->add(testing::SimulatedPort{wired.port_path(), "OrvixGlove Max", "OGM-ONE"});
  json::Value config =
      config_of({serial_glove(port_connection(wired.port_path())),
                 serial_glove(R"({"kind": "serial", "serial_number": "OGM-ONE"})", R"(, "name": "second")")},
                parse_json(R"([{"type": "hand", "source": "glove.second.~"}])"));
  // The dump covers the targets too, so a source renamed before the failure would show up as a
  // difference.
  const std::string before = config.dump();

  auto done = prepare_glove_devices(config, rig.lock, rig.debug_trace, rig.hub);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "serial port " + wired.port_path() +
                                      " is a wired glove and cannot be shared by two declarations");
  EXPECT_EQ(done.error().stage, ConfigResolutionStage::ConfigValidation);
  EXPECT_EQ(config.dump(), before);
}

// Errors that follow from the configuration alone are reported before a port is identified. A
// missing devices key and one that is not an array get the same message, and two automatic
// declarations are refused here because this rig has no shared discovery.
TEST(GlovePreparation, RefusalsBeforeAnyGloveIsAsked) {
  PreparationRig rig;  // no shared discovery
  struct Case {
    const char* config;
    const char* message;
    ConfigResolutionStage stage;
  };
  const Case cases[] = {
      {R"({"devices": {}})", "SDK config devices must be an array", ConfigResolutionStage::ConfigValidation},
      {R"({})", "SDK config devices must be an array", ConfigResolutionStage::ConfigValidation},
      {R"({"devices": [{"type": "glove", "side": "up", "connection": {"kind": "serial", "port": "/dev/none"}}]})",
       "glove side must be left or right", ConfigResolutionStage::ConfigValidation},
      {R"({"devices": [{"type": "glove", "connection": {"kind": "serial", "auto_discover": true}},
                       {"type": "glove", "connection": {"kind": "serial", "auto_discover": true}}]})",
       "multiple automatic glove declarations require shared glove discovery support",
       ConfigResolutionStage::Discovery},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    json::Value config = parse_json(c.config);
    // For the empty object this also shows that the failed lookup did not add a devices key.
    const std::string before = config.dump();
    auto done = prepare_glove_devices(config, rig.lock, rig.debug_trace, rig.hub);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, c.message);
    EXPECT_EQ(done.error().stage, c.stage);
    EXPECT_EQ(config.dump(), before);
  }
  // One rig serves every case, so this zero covers them all, including the bad side on /dev/none.
  EXPECT_EQ(rig.factory->identifications.load(), 0);
}

// Preparation ignores an external glove, a robot and an omitted glove. The external one has the
// invalid side "up", which is refused only for a glove that is actually prepared.
TEST(GlovePreparation, NothingToPrepareLeavesTheConfigurationAlone) {
  PreparationRig rig(/*with_discovery=*/true);
  json::Value config = parse_json(R"({"devices": [
      {"type": "glove", "side": "up", "connection": {"kind": "external"}},
      {"type": "robot", "connection": {"kind": "serial", "port": "/dev/x"}},
      {"type": "glove", "omit": true, "connection": {"kind": "serial", "port": "/dev/y"}}]})");
  const std::string before = config.dump();
  ASSERT_TRUE(prepare_glove_devices(config, rig.lock, rig.debug_trace, rig.hub));
  EXPECT_EQ(config.dump(), before);
  // Discovery is available in this rig, so zero means it was not needed rather than not possible.
  EXPECT_EQ(rig.factory->discoveries.load(), 0);
}

// An offline peer is no error: the run succeeds, the entry is marked omitted and a warning tells
// the user what to do. Only the left peer is away, so the online right one must not be taken in
// its place.
TEST(GlovePreparation, OfflineReceiverPeerIsOmittedWithAWarning) {
  ReceiverSimulator dongle(receiver(/*left_present=*/false));
  PreparationRig rig;
  rig.add(dongle.port_path(), "Movra Receiver");
  json::Value config = config_of({serial_glove(port_connection(dongle.port_path()), R"(, "side": "left")")});
  // Copied before the run, so omit is the one change allowed: no source or settings may be written
  // for a glove that was not reached.
  json::Value expected = config;
  expected["devices"][0]["omit"] = true;

  auto done = prepare_glove_devices(config, rig.lock, rig.debug_trace, rig.hub);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(config, expected);
  const auto events = rig.hub.retained_events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0]->value->code, "receiver_peer_offline");
  EXPECT_EQ(
      events[0]->value->message,
      "receiver MOVRARECV0000001 has no online left-hand glove peer; turn on the glove and rebuild the SDK");
  EXPECT_EQ(events[0]->value->source, "glove");
  // The side in the event is the declared one, as no peer answered for it.
  EXPECT_EQ(json::Value(events[0]->value->fields), parse_json(R"({"side": "left"})"));
}

}  // namespace
}  // namespace movra
