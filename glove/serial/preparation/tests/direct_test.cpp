// The direct preparation's identity checks and the configured identity
// fallback, against a glove simulated on a pseudo-terminal.
#include "glove/serial/preparation/direct.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "glove/serial/preparation/normalize.hpp"
#include "glove/serial/preparation/prepare.hpp"
#include "glove/serial/preparation/tests/fixture.hpp"
#include "glove/serial/testing/glove_simulator.hpp"

namespace movra {
namespace {

using Stage = ConfigResolutionStage;
using testing::GloveSimulator;
using testing::GloveSimulatorOptions;
using testing::parse_json;
using testing::PreparationRig;
using testing::ReplyFault;

// A left glove whose answer to "id" is scripted: silence, or a device error
// line with `code`.
class ScriptedGlove {
 public:
  // The simulator's own answer to "id" is suppressed in both modes. With a code, the host line
  // callback sends the error line in its place; without one nothing is sent, and the command runs
  // into its timeout.
  explicit ScriptedGlove(std::optional<std::string> error_code = std::nullopt) {
    GloveSimulatorOptions options;
    options.identity.canonical_sn = "OGM-LEFT-3";
    options.identity.hand = GloveSide::Left;
    if (error_code) {
      options.on_host_line = [this, error_code](const std::string& line) {
        if (line != "id") return;
        // Null until the constructor has stored the finished simulator, so a line seen earlier is
        // ignored rather than answered through a pointer that is not set yet.
        if (auto* sim = sim_.load())
          sim->send_raw(R"({"type":"error","cmd":"id","code":")" + *error_code + "\"}\n");
      };
    }
    sim = std::make_unique<GloveSimulator>(options);
    sim->set_reply_fault(ReplyFault::NoReply, "id");
    sim_.store(sim.get());
  }
  ~ScriptedGlove() { sim_.store(nullptr); }

  std::unique_ptr<GloveSimulator> sim;

 private:
  // Non-owning view of the simulator for the callback; the ownership stays with the unique_ptr
  // above. The callback captures this object's address, and the atomic member keeps the object
  // from being copied or moved away from it.
  std::atomic<GloveSimulator*> sim_{nullptr};
};

// Both arguments are pasted in as raw JSON text. The extra part follows the connection value
// directly, so it has to be empty or start with a comma, as in `, "side": "left"`.
json::Value config_with(const std::string& connection, const std::string& extra) {
  return parse_json(R"({"devices": [{"type": "glove", "name": "g1", "connection": )" + connection + extra +
                    "}]}");
}

// Returns JSON text for config_with, not a parsed value; it selects the glove by port path, in
// contrast to the selection by serial number used further down.
std::string port_of(const GloveSimulator& sim) {
  return R"({"kind": "serial", "port": ")" + sim.port_path() + R"("})";
}

// What follows "glove command timed out: id" for the direct glove's `port`.
std::string timeout_detail(const std::string& port) {
  return " (" + port +
         " was taken for the port of a directly attached glove; a receiver's port needs the description "
         "\"Movra Receiver\", from its USB product text or MOVRA_PORT_DESCRIPTIONS)";
}

// Three runs that must end alike: two error codes that count as unable to answer, and plain
// silence. The identity then comes from the configuration, name g1 and side left, instead of the
// serial number the simulator was given.
TEST(DirectPreparation, ConfiguredIdentityStandsInForAKnownGloveThatCannotAnswer) {
  for (const std::optional<std::string>& code :
       {std::optional<std::string>("UNSUPPORTED_COMMAND"), std::optional<std::string>("NOT_IMPLEMENTED"),
        std::optional<std::string>()}) {
    SCOPED_TRACE(code.value_or("timeout"));
    ScriptedGlove glove(code);
    PreparationRig rig;
    // The description is part of the condition: the next test adds a single trailing space to it
    // and is refused.
    rig.add(glove.sim->port_path(), "OrvixGlove Max");
    json::Value config = config_with(port_of(*glove.sim), R"(, "side": "left")");

    auto done = prepare_glove_devices(config, rig.lock, rig.debug_trace, rig.hub);
    ASSERT_TRUE(done) << done.error().message;
    // Read after the call, because a successful run writes the resolved source and settings into
    // the same configuration object.
    const auto& device = config["devices"][0];
    EXPECT_EQ(device["source"], "glove.g1.left");
    EXPECT_EQ(device["settings"], parse_json(R"({"side": "left"})"));

    const auto events = rig.hub.retained_events();
    // An assertion rather than an expectation, since the next line indexes the first event.
    // Exactly one warning is due for each run.
    ASSERT_EQ(events.size(), 1U);
    const DiagnosticEvent& warning = *events[0]->value;
    EXPECT_EQ(warning.code, "glove_identity_unverified");
    EXPECT_EQ(warning.level, DiagnosticLevel::Warning);
    EXPECT_EQ(warning.message, "glove identity on " + glove.sim->port_path() +
                                   " was not verified; using configured left-hand identity glove.g1.left");
    // The warning is filed under the resolved source id, so it can be traced to this one glove.
    EXPECT_EQ(warning.source, "glove.g1.left");
    EXPECT_EQ(json::Value(warning.fields), parse_json(R"({"identity_verified": false, "port": ")" +
                                                      glove.sim->port_path() + R"(", "side": "left"})"));
  }
}

// Each row breaks one condition of the fallback and leaves the others met: no side, a different
// error code, an unknown description, or a port found by serial number. The stage follows the
// glove's behaviour: an error reply ends in IdentityValidation, silence in IdentityProbe.
TEST(DirectPreparation, FallbackIsRefusedOutsideItsConditions) {
  struct Case {
    const char* name;
    std::optional<std::string> code;  // none: the glove stays silent
    const char* description;
    const char* extra;
    bool by_serial_number;
    Stage stage;
    const char* message;
  };
  const Case cases[] = {
      {"no side", "UNSUPPORTED_COMMAND", "OrvixGlove Max", "", false, Stage::IdentityValidation,
       "device rejected id: UNSUPPORTED_COMMAND"},
      {"no side, silent", std::nullopt, "OrvixGlove Max", "", false, Stage::IdentityProbe,
       "glove command timed out: id"},
      {"another code", "BUSY", "OrvixGlove Max", R"(, "side": "left")", false, Stage::IdentityValidation,
       "device rejected id: BUSY"},
      {"unknown description", std::nullopt, "OrvixGlove Max ", R"(, "side": "left")", false,
       Stage::IdentityProbe, "glove command timed out: id"},
      {"by serial number", "UNSUPPORTED_COMMAND", "OrvixGlove Max", R"(, "side": "left")", true,
       Stage::IdentityValidation, "device rejected id: UNSUPPORTED_COMMAND"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedGlove glove(c.code);
    PreparationRig rig;
    // The port is listed with a USB serial number so that the last row can find it by "USB-1". The
    // simulated glove's own serial number is a different text and plays no part in that lookup.
    rig.lister->add(testing::SimulatedPort{glove.sim->port_path(), c.description, "USB-1"});
    const std::string connection =
        c.by_serial_number ? R"({"kind": "serial", "serial_number": "USB-1"})" : port_of(*glove.sim);
    json::Value config = config_with(connection, c.extra);
    // Taken before the call and compared afterwards as text, to show that a refused run changes
    // nothing in the configuration.
    const std::string before = config.dump();

    auto done = prepare_glove_devices(config, rig.lock, rig.debug_trace, rig.hub);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().stage, c.stage);
    // A silent port is named, with what it was taken for.
    const std::string detail = c.code ? "" : timeout_detail(glove.sim->port_path());
    EXPECT_EQ(done.error().message, c.message + detail);
    EXPECT_EQ(config.dump(), before);
    // A refusal travels in the returned error alone; the warning of the fallback must not appear
    // as well.
    EXPECT_TRUE(rig.hub.retained_events().empty());
  }
}

// Side, error code and port selection are those of a case where the fallback works, and only the
// description differs. The direct preparation is called without the surrounding run so that the
// description can be handed in as is.
TEST(DirectPreparation, NoFallbackOnAReceiverDescription) {
  ScriptedGlove glove("UNSUPPORTED_COMMAND");
  PreparationRig rig;
  auto context = rig.context();
  // Copied out of the temporary configuration, because the declaration below keeps a pointer to it
  // and needs it alive until the call returns.
  const json::Value device = config_with(port_of(*glove.sim), R"(, "side": "left")")["devices"][0];
  GloveDeclaration declaration{0, &device, GloveSide::Left, false};
  auto device_spec = DeviceSpec::from_value(
      parse_json(R"({"type": "glove", "source": "glove.g1.~", "connection": )" + port_of(*glove.sim) + "}"));
  ASSERT_TRUE(device_spec) << device_spec.error().message();
  SerialConnectionOptions options;
  options.port = glove.sim->port_path();
  auto outcome = prepare_direct_glove(context, DirectGloveRequest{.device = *device_spec,
                                                                  .declaration = declaration,
                                                                  .options = options,
                                                                  .port_description = "Movra Receiver"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().stage, Stage::IdentityValidation);
  EXPECT_EQ(outcome.error().message, "device rejected id: UNSUPPORTED_COMMAND");
}

// A serial number is the device's own text: one that could drive a terminal
// or cut a message never becomes a source id, and its refusal shows it quoted.
TEST(DirectPreparation, ReportedSerialNumbersWithControlCharactersAreRefused) {
  const json::Value device = parse_json(R"({"type": "glove"})");
  // The side agrees with the reported hand, and the calls below pass neither a plan nor a
  // configured serial number. That leaves the serial number's own characters as the only reason
  // for a refusal.
  const GloveDeclaration right{4, &device, GloveSide::Right, false};
  struct Case {
    std::string serial;
    std::optional<std::string> quoted;  // none: accepted
  };
  // The NUL case needs the explicit length 5, since a plain literal would end after "OGM". The
  // bytes c2 85 are one UTF-8 character, U+0085, and so appear as a single escape in the quoted
  // text.
  const Case cases[] = {
      {"OGM-\x1b[2Jevil", R"("OGM-\u{1b}[2Jevil")"},
      {std::string("OGM\0X", 5), R"("OGM\0X")"},
      {"OGM\x7f", R"("OGM\u{7f}")"},
      {"OGM\xc2\x85X", R"("OGM\u{85}X")"},
      {"OGM\tX", R"("OGM\tX")"},
      {"OGM-R-1", std::nullopt},
      {"abcXYZ-0123456789", std::nullopt},
  };
  for (const Case& c : cases) {
    GloveDeviceInfo reported{c.serial, "glove", "OrvixGlove Max", "1.4.2", GloveSide::Right, "factory"};
    auto checked = check_reported_identity(right, nullptr, std::nullopt, std::nullopt, reported);
    // An accepted serial number enters the source id unchanged: "OGM-R-1" becomes
    // "glove.OGM-R-1.right".
    if (!c.quoted) {
      ASSERT_TRUE(checked) << checked.error().message;
      EXPECT_EQ(checked->source_id, "glove." + c.serial + ".right");
      continue;
    }
    ASSERT_FALSE(checked) << c.serial;
    EXPECT_EQ(checked.error().stage, Stage::IdentityValidation);
    EXPECT_EQ(checked.error().message,
              "invalid canonical glove identity " + *c.quoted + ": invalid glove source name");
  }
}

// Starts from a report and a plan that agree, then changes one thing per block, so each message
// can be tied to a single check. The blocks end with the agreeing case and with a glove behind a
// receiver.
TEST(DirectPreparation, ReportedIdentityChecks) {
  const json::Value device = parse_json(R"({"type": "glove"})");
  GloveDeviceInfo reported{"OGM-R-1", "glove", "OrvixGlove Max", "1.4.2", GloveSide::Right, "factory"};
  PlannedGloveConnection plan{
      .declaration_index = 4, .port = "/dev/g", .serial_number = "OGM-R-1", .hand = GloveSide::Right};

  GloveDeclaration left{4, &device, GloveSide::Left, false};
  auto mismatch = check_reported_identity(left, nullptr, std::nullopt, std::nullopt, reported);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message,
            "configured left-hand glove does not match reported right-hand DeviceInfo");
  EXPECT_EQ(mismatch.error().stage, Stage::IdentityValidation);

  GloveDeclaration right{4, &device, GloveSide::Right, false};
  // Side and report agree here; only the configured serial number, OGM-R-2 against the reported
  // OGM-R-1, is wrong.
  auto serial = check_reported_identity(right, nullptr, std::string("OGM-R-2"), std::nullopt, reported);
  ASSERT_FALSE(serial);
  EXPECT_EQ(serial.error().message,
            "configured serial number OGM-R-2 does not match reported canonical serial number OGM-R-1");

  // Port and hand stay as planned while the serial number differs, as when another glove answers
  // on the port after discovery. The message gives both identities, planned first.
  PlannedGloveConnection moved = plan;
  moved.serial_number = "OGM-OLD";
  auto changed = check_reported_identity(right, &moved, std::nullopt, std::nullopt, reported);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message,
            "discovered glove identity changed on /dev/g from OGM-OLD right to OGM-R-1 right");

  // A space is no control character, so it is shown as it is between the quotes, but it still
  // cannot be part of a source name. Only the start of the message is compared, which leaves the
  // reason after the colon open.
  GloveDeviceInfo spaced = reported;
  spaced.canonical_sn = "OGM R";
  auto invalid = check_reported_identity(right, nullptr, std::nullopt, std::nullopt, spaced);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().message.starts_with("invalid canonical glove identity \"OGM R\": "))
      << invalid.error().message;

  // With no side declared, the resolved side and the end of the source id come from the report.
  // Index 4 is what leads the result back to its entry in "devices".
  GloveDeclaration unsided{4, &device, std::nullopt, false};
  auto fine =
      check_reported_identity(unsided, &plan, std::nullopt, json::Object{{"port", "/dev/g"}}, reported);
  ASSERT_TRUE(fine) << fine.error().message;
  EXPECT_EQ(fine->source_id, "glove.OGM-R-1.right");
  EXPECT_EQ(fine->canonical_sn, "OGM-R-1");
  EXPECT_EQ(fine->device_info, reported);
  EXPECT_EQ(fine->index, 4U);
  EXPECT_EQ(fine->side, GloveSide::Right);
  EXPECT_FALSE(fine->receiver);

  // A glove behind a receiver is checked against the plan alone.
  PlannedGloveConnection peer{.declaration_index = 4,
                              .port = "/dev/r",
                              .serial_number = "R1",
                              .hand = GloveSide::Right,
                              .receiver = DiscoveredReceiverPeer{"MOVRARECV0000001", "R1", 1}};
  // No device report is passed in, so the declared left hand is held against the hand in the plan.
  auto refused = resolve_receiver_peer_identity(left, peer, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "configured left-hand glove does not match Receiver right-hand peer");
  auto bound = resolve_receiver_peer_identity(right, peer, std::nullopt);
  ASSERT_TRUE(bound) << bound.error().message;
  EXPECT_EQ(bound->source_id, "glove.R1.right");
  // The binding repeats the planned receiver serial number, route name and stream id 1, while
  // device_info stays empty because no glove reported itself here.
  EXPECT_EQ(bound->receiver, (ReceiverPeerBinding{"MOVRARECV0000001", "R1", 1}));
  EXPECT_FALSE(bound->device_info);
}

}  // namespace
}  // namespace movra
