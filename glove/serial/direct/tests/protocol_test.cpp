// The direct glove's text protocol: every kind and every refusal of one JSON
// line, in the parser's reading order, and the command vocabulary.
#include "glove/serial/direct/protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "glove/serial/direct/control/control_error.hpp"
#include "glove/serial/direct/control/glove_command.hpp"

namespace movra {
namespace {

using Kind = GloveStreamMessage::Kind;

// An "id" line with all six fields filled. Three tests use it: for the kind, for the record's
// values and for the debug text. The wire's fw_version is the record's firmware_version.
constexpr std::string_view kFullId =
    R"({"type":"id","canonical_sn":"SN1","device_type":"glove","model":"M2","fw_version":"1.2","hand":"right","hand_source":"config"})";

// One line the parser must take, with the kind it must report.
struct Accepted {
  std::string line;
  Kind kind;
};

TEST(GloveStreamMessage, AcceptedLinesGiveTheirKind) {
  // The pairs show which fields count. A "factory commit" with ok 1 carries a code, while one with
  // ok 0 passes without it. An ack is accepted with a text in ok and a number in code, so only its
  // cmd matters. An error needs a code or a message, not both, and its cmd may be absent. An
  // unfamiliar "type" such as boot is a Diagnostic rather than a refusal, and a trailing line feed
  // is allowed.
  const std::vector<Accepted> cases = {
      {std::string(kFullId), Kind::DeviceInfo},
      {R"({"type":"factory","cmd":"factory begin","ok":1})", Kind::FactoryResponse},
      {R"({"type":"factory","cmd":"factory ticket","ok":0,"code":"E3"})", Kind::FactoryResponse},
      {R"({"type":"factory","cmd":"factory exit","ok":1})", Kind::FactoryResponse},
      {R"({"type":"factory","cmd":"factory commit","ok":1,"code":"C9"})", Kind::FactoryResponse},
      {R"({"type":"factory","cmd":"factory commit","ok":0})", Kind::FactoryResponse},
      {R"({"type":"factory","cmd":"factory data","ok":1})", Kind::FactoryResponse},
      {R"({"type":"factory","cmd":"factory status","active":1,"last_result":"ok"})", Kind::FactoryStatus},
      {R"({"type":"ack","cmd":"telemetry on","ok":"ignored","code":5})", Kind::Ack},
      {R"({"type":"error","message":"busy"})", Kind::Error},
      {R"({"type":"error","cmd":"imu on","code":"E1"})", Kind::Error},
      {R"({"t":"p","f":[1,2]})", Kind::Pose},
      {R"({"t":"s","battery":80})", Kind::Status},
      {R"({"type":"boot","stage":2})", Kind::Diagnostic},
      {"{\"t\":\"p\"}\n", Kind::Pose},
  };
  for (const Accepted& c : cases) {
    auto parsed = parse_glove_stream_message(c.line);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a message. A failure also ends the test, which protects the access to the
    // kind below.
    ASSERT_TRUE(parsed.has_value()) << c.line << ": " << parsed.error().message;
    EXPECT_EQ(parsed->kind(), c.kind) << c.line;
  }
}

// One line the parser must refuse, with the complete error text, so a change of wording in the
// parser shows up here.
struct Refused {
  std::string line;
  std::string message;
};

TEST(GloveStreamMessage, RefusedLinesGiveTheFirstFaultInReadingOrder) {
  // Several lines have more than one fault, and the text shows which is read first. An "id" line
  // with nothing else reports the hand; one with an empty fw_version and no hand_source reports
  // fw_version. Flags are checked in two steps: 1.0, 1e0, -1, true and "1" fail as not being
  // unsigned integers, while 2 passes that step and fails the 0 or 1 range. Without "type" the
  // parser turns to "t", so an empty object lacks t, but a "type" of the wrong kind is refused at
  // once. Command names are case-sensitive.
  const std::vector<Refused> cases = {
      // The hand is read before anything else.
      {R"({"type":"id","hand":"Left"})", "field hand has unsupported value Left"},
      {R"({"type":"id"})", "missing field hand"},
      {R"({"type":"id","hand":"left","canonical_sn":"S","device_type":"g","model":"m","fw_version":""})",
       "field fw_version must not be empty"},
      {R"({"type":"id","hand":"left","canonical_sn":"S","device_type":"g","model":"m","fw_version":"1"})",
       "missing field hand_source"},
      {R"({"type":"ack"})", "missing field cmd"},
      {R"({"type":"ack","cmd":""})", "field cmd must not be empty"},
      {R"({"type":"factory","cmd":"factory commit","ok":1})", "missing field code"},
      {R"({"type":"factory","cmd":"factory begin","ok":true})", "field ok must be an unsigned integer"},
      {R"({"type":"factory","cmd":"factory begin","ok":1.0})", "field ok must be an unsigned integer"},
      {R"({"type":"factory","cmd":"factory begin","ok":1e0})", "field ok must be an unsigned integer"},
      {R"({"type":"factory","cmd":"factory begin","ok":-1})", "field ok must be an unsigned integer"},
      {R"({"type":"factory","cmd":"factory begin","ok":"1"})", "field ok must be an unsigned integer"},
      {R"({"type":"factory","cmd":"factory begin","ok":2})", "field ok must be 0 or 1, got 2"},
      {R"({"type":"factory","cmd":"factory begin"})", "missing field ok"},
      {R"({"type":"factory","cmd":"factory begin","ok":1,"code":""})", "field code must not be empty"},
      {R"({"type":"factory","ok":1,"code":"x"})", "missing field cmd"},
      {R"({"type":"factory","cmd":"factory status","active":1.0,"last_result":"ok"})",
       "field active must be an unsigned integer"},
      {R"({"type":"factory","cmd":"factory status","active":7,"last_result":"ok"})",
       "field active must be 0 or 1, got 7"},
      {R"({"type":"factory","cmd":"factory status","active":0})", "missing field last_result"},
      {R"({"type":"factory","cmd":"factory reset","ok":1})", "unsupported factory command factory reset"},
      {R"({"type":"factory","cmd":"Factory Begin","ok":1})", "unsupported factory command Factory Begin"},
      {R"({"type":"error","cmd":"id"})", "device error response requires code or message"},
      {R"({"type":"error","cmd":5,"code":"x"})", "field cmd must be a string"},
      {R"({"type":7})", "field type must be a string"},
      {R"({"type":""})", "field type must not be empty"},
      {R"({"t":"pose"})", "unsupported glove stream message type pose"},
      {R"({})", "missing field t"},
      {R"({"t":null})", "field t must be a string"},
      {R"([1,2])", "glove protocol message must be an object"},
      {R"("id")", "glove protocol message must be an object"},
  };
  for (const Refused& c : cases) {
    auto parsed = parse_glove_stream_message(c.line);
    // Stops at the first line that is wrongly accepted, since the error can be read only from a
    // refusal.
    ASSERT_FALSE(parsed.has_value()) << c.line;
    EXPECT_EQ(parsed.error().message, c.message) << c.line;
  }
}

TEST(GloveStreamMessage, NotJsonNamesTheReadersFault) {
  // Two ways of not being JSON: an object that is never closed, and a complete object followed by
  // a stray character. The second shows that the whole line must be consumed.
  for (std::string_view line : {std::string_view(R"({"type":"id")"), std::string_view("{\"t\":\"p\"}x")}) {
    auto parsed = parse_glove_stream_message(line);
    ASSERT_FALSE(parsed.has_value()) << line;
    EXPECT_TRUE(parsed.error().message.starts_with("invalid glove protocol JSON: "))
        << parsed.error().message;
    // Only the prefix is fixed; the reader's own explanation may be worded freely, but it must not
    // be empty.
    EXPECT_GT(parsed.error().message.size(), std::string_view("invalid glove protocol JSON: ").size());
  }
}

TEST(GloveStreamMessage, RecordsCarryTheLinesValues) {
  auto info = parse_glove_stream_message(kFullId);
  ASSERT_TRUE(info.has_value());
  // The record is compared as a whole, in the order serial, type, model, firmware, side, source of
  // the side, so two swapped texts would be noticed.
  EXPECT_EQ(*info->get_if<GloveDeviceInfo>(),
            (GloveDeviceInfo{"SN1", "glove", "M2", "1.2", GloveSide::Right, "config"}));

  auto commit = parse_glove_stream_message(R"({"type":"factory","cmd":"factory commit","ok":0})");
  ASSERT_TRUE(commit.has_value());
  // The number 0 becomes false, and the absent code becomes nullopt rather than an empty text.
  EXPECT_EQ(*commit->get_if<GloveCommandResponse>(),
            (GloveCommandResponse{"factory commit", false, std::nullopt}));

  auto status = parse_glove_stream_message(
      R"({"type":"factory","cmd":"factory status","active":1,"last_result":"ok"})");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status->get_if<GloveFactoryCalibrationStatus>(), (GloveFactoryCalibrationStatus{true, "ok"}));

  auto error = parse_glove_stream_message(R"({"type":"error","message":"busy"})");
  ASSERT_TRUE(error.has_value());
  // The order is command, code, message. The two absent ones stay nullopt, which lets routing tell
  // an error that names no command from one that names another.
  EXPECT_EQ(*error->get_if<GloveDeviceErrorResponse>(),
            (GloveDeviceErrorResponse{std::nullopt, std::nullopt, std::string("busy")}));

  // The extra nested member must survive: a pose keeps the whole document and not just the fields
  // the parser knows.
  const std::string pose_line = R"({"t":"p","seq":4,"extra":{"a":[1]}})";
  auto pose = parse_glove_stream_message(pose_line);
  ASSERT_TRUE(pose.has_value());
  EXPECT_EQ(pose->get_if<GloveStreamMessage::Pose>()->notification.message, json::parse(pose_line).value());
}

TEST(GloveStreamMessage, DebugTextNamesTheKindAndEveryField) {
  // Optional fields print as Some(...) or None and texts are quoted, while the hand prints as a
  // bare name. A diagnostic prints its JSON with sorted keys, so "n" comes before "type" although
  // the line has them the other way round. Routing puts this text into its "unexpected glove
  // response" errors, so a change of format also changes those.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"factory","cmd":"factory status","active":1,"last_result":"ok"})",
       R"(FactoryStatus(GloveFactoryCalibrationStatus { active: true, last_result: "ok" }))"},
      {R"({"type":"error","cmd":"id","message":"no"})",
       R"(Error(GloveDeviceErrorResponse { command: Some("id"), code: None, message: Some("no") }))"},
      {R"({"type":"factory","cmd":"factory begin","ok":1})",
       R"(FactoryResponse(GloveCommandResponse { command: "factory begin", ok: true, code: None }))"},
      {R"({"type":"ack","cmd":"imu on"})", R"(Ack(GloveCommandAck { command: "imu on" }))"},
      {R"({"type":"boot","n":1})", R"(Diagnostic({"n":1,"type":"boot"}))"},
      {std::string(kFullId),
       R"(DeviceInfo(GloveDeviceInfo { canonical_sn: "SN1", device_type: "glove", model: "M2", firmware_version: "1.2", hand: Right, hand_source: "config" }))"},
  };
  for (const auto& [line, text] : cases) {
    auto parsed = parse_glove_stream_message(line);
    ASSERT_TRUE(parsed.has_value()) << line;
    EXPECT_EQ(parsed->debug(), text);
  }
}

TEST(GloveCommandNames, WireNamesRoundTripExactly) {
  // The rows stand in the order of the enumerators' values, which the loop relies on.
  const std::vector<std::pair<GloveCommand, std::string_view>> table = {
      {GloveCommand::Id, "id"},
      {GloveCommand::FactoryBegin, "factory begin"},
      {GloveCommand::FactoryTicket, "factory ticket"},
      {GloveCommand::FactoryCommit, "factory commit"},
      {GloveCommand::FactoryStatus, "factory status"},
      {GloveCommand::FactoryExit, "factory exit"},
      {GloveCommand::TelemetryOn, "telemetry on"},
      {GloveCommand::TelemetryOff, "telemetry off"},
      {GloveCommand::ImuOn, "imu on"},
      {GloveCommand::ImuOff, "imu off"},
      {GloveCommand::FactoryData, "factory data"},
  };
  std::uint8_t expected_value = 0;
  for (const auto& [command, name] : table) {
    // The counter rises by one for each row, so Id must be 0, FactoryBegin 1 and so on up to
    // FactoryData at 10. A command inserted in the middle would shift the later values and fail
    // here; a new one belongs at the end.
    EXPECT_EQ(static_cast<std::uint8_t>(command), expected_value++) << name;
    EXPECT_EQ(wire_name(command), name);
    EXPECT_EQ(glove_command_from_wire_name(name), command);
  }
  // to_text gives the enumerator's name, "ImuOn", whereas wire_name gives what is sent, "imu on".
  EXPECT_EQ(to_text(GloveCommand::ImuOn), "ImuOn");
  // The lookup is exact: no trimming, no folding of case, no merging of double spaces, and no
  // match on a mere prefix such as "factory".
  for (std::string_view unknown : {"imu on\n", "IMU ON", "imu on ", " imu on", "imu  on", "", "factory"}) {
    EXPECT_EQ(glove_command_from_wire_name(unknown), std::nullopt) << unknown;
  }
}

TEST(GloveCommandNames, LinesEndWithOneLineFeed) {
  EXPECT_EQ(glove_command_line(GloveCommand::Id), "id\n");
  // Arguments follow the wire name after one space, and the line feed comes last, after the
  // arguments.
  EXPECT_EQ(glove_command_line(GloveCommand::FactoryTicket, "96 64"), "factory ticket 96 64\n");
  EXPECT_EQ(glove_command_line(GloveCommand::FactoryData, "ticket 0 QUJD"), "factory data ticket 0 QUJD\n");
  // A line that already ends with a line feed does not get a second one.
  EXPECT_EQ(terminated_line("imu on\n"), "imu on\n");
}

TEST(GloveControlErrorText, DeviceRejectedShowsWhatTheGloveSaid) {
  using R = GloveControlError::DeviceRejected;
  // The command is shown by its wire name. The code follows the colon and the message stands in
  // brackets; either may be missing, and the brackets go with the message.
  EXPECT_EQ(GloveControlError(R{GloveCommand::Id, "E1", "busy"}).message(), "device rejected id: E1 (busy)");
  EXPECT_EQ(GloveControlError(R{GloveCommand::Id, "E1", std::nullopt}).message(), "device rejected id: E1");
  EXPECT_EQ(GloveControlError(R{GloveCommand::ImuOn, std::nullopt, "busy"}).message(),
            "device rejected imu on: (busy)");
}

}  // namespace
}  // namespace movra
