// Routing of the direct glove's lines: where each line goes in each routing
// mode, what the pending request is told, and the telemetry epoch.
#include "glove/serial/direct/broker/routing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "glove/zorp/frame.hpp"

namespace movra {
namespace {

using Mode = RoutingMode;
using Code = DirectTrafficCode;
constexpr auto Tolerant = Mode::Tolerant;
// In the rows of the table below, the two strict modes part on one line only, an object with
// neither type nor t while "id" waits. Unsynchronised, the request waits on and the code is
// reported; synchronised, the request fails.
constexpr auto Unsync = Mode::StrictUnsynchronised;
constexpr auto Sync = Mode::StrictSynchronised;

// Adds the line feed that ends a line on the wire, so callers write the bare JSON text.
DirectStreamItem json_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  return DirectStreamItem{DirectStreamItem::JsonLine{Bytes(line.begin(), line.end())}};
}

// One routing step with a fresh pending request (or none) and fresh queues.
struct Routed {
  std::string reply;  // "" none, "ok <Kind>", or the error's text
  // Tells whether the pending slot is still filled after the step; an answer of either sort,
  // message or error, must empty it.
  bool still_pending = false;
  std::vector<Code> codes;
  // Telemetry and statuses are counted only; their content is not compared in the table.
  std::size_t telemetry = 0;
  std::size_t statuses = 0;
  std::uint64_t epoch = 0;
  // The value route_stream_item returned. It is separate from the MalformedMessage code: a line
  // can set it without reporting the code.
  bool malformed = false;

  // The setters work on a temporary and hand it on by move, so a row can be written as a chain.
  // Fields not named keep their defaults, which means that each row also asserts that nothing else
  // happened.
  Routed set_reply(std::string v) && {
    reply = std::move(v);
    return std::move(*this);
  }
  Routed set_still_pending(bool v) && {
    still_pending = v;
    return std::move(*this);
  }
  Routed set_codes(std::vector<Code> v) && {
    codes = std::move(v);
    return std::move(*this);
  }
  Routed set_telemetry(std::size_t v) && {
    telemetry = v;
    return std::move(*this);
  }
  Routed set_statuses(std::size_t v) && {
    statuses = v;
    return std::move(*this);
  }
  Routed set_epoch(std::uint64_t v) && {
    epoch = v;
    return std::move(*this);
  }
  Routed set_malformed(bool v) && {
    malformed = v;
    return std::move(*this);
  }
};

// Runs one line through the router and gathers all visible effects. Without a pending command the
// slot stays empty, and no reply can arrive.
Routed route(Mode mode, std::optional<GloveCommand> pending_command, std::string_view line,
             bool expired = false) {
  auto [tx, rx] = make_direct_broker_queues();
  std::atomic<std::uint64_t> epoch{0};
  PendingSlot pending;
  auto [reply_tx, reply_rx] = make_channel<DirectControlReply>(1);
  // One reading of the clock serves both the deadline and the routing step. The expired case is
  // therefore exactly 1 ms late and the other an hour early, however slowly the test runs.
  const auto now = MonotonicClock::now();
  if (pending_command) {
    pending = PendingControlRequest{
        .reply = reply_tx,
        .deadline = expired ? now - std::chrono::milliseconds(1) : now + std::chrono::hours(1),
        .command = *pending_command,
        .malformed_frame = std::make_shared<std::atomic<bool>>(false),
    };
  }
  // Drops the local sender, so that the copy inside the pending request, if there is one, is the
  // only one left.
  reply_tx.reset();
  Routed out;
  out.malformed = route_stream_item(json_line(line), RoutingTarget{epoch, pending, tx}, mode, now);
  // There are two levels here: the outer test asks whether a reply arrived at all, the inner one
  // whether it is a message or an error. No reply leaves the text empty.
  if (auto reply = reply_rx.try_recv()) {
    out.reply = *reply ? "ok " + std::string(to_text((*reply)->kind())) : reply->error().message();
  }
  out.still_pending = pending.has_value();
  while (auto code = rx.traffic.try_recv()) out.codes.push_back(*code);
  out.telemetry = rx.telemetry.size();
  out.statuses = rx.status.size();
  // The epoch began at 0, so 1 means that this single line moved it.
  out.epoch = epoch.load();
  return out;
}

// The ack that can move the epoch. The table uses it in time, too late, and while a different
// command is waiting.
constexpr std::string_view kAckOn = R"({"type":"ack","cmd":"telemetry on"})";
constexpr std::string_view kFactoryStatus =
    R"({"type":"factory","cmd":"factory status","active":0,"last_result":"none"})";
// Names no command, so each mode must decide whether it belongs to the waiting request. Tolerant
// takes it as a rejection of that request; strict fails the request as having got an unexpected
// response.
constexpr std::string_view kErrorNoCmd = R"({"type":"error","code":"E9","message":"x"})";
constexpr std::string_view kIdLine =
    R"({"type":"id","canonical_sn":"S","device_type":"glove","model":"M","fw_version":"1","hand":"left","hand_source":"factory"})";

// A pose line as the glove sends it, with `type` for "t" and `hand` for "h".
std::string glove_pose_line(std::string_view type, std::string_view hand) {
  // Builds five groups of nine numbers, joined by commas with none before the first. One number is
  // in exponent form, so that spelling must get through as well.
  std::string fingers;
  for (int i = 0; i < 5; ++i) fingers += std::string(i == 0 ? "" : ",") + "[1,10,-20,30,1e6,0,0,0,0]";
  return R"({"t":")" + std::string(type) + R"(","h":")" + std::string(hand) + R"(","ts":1.5,"fsq":[)" +
         fingers + "]}";
}

// One row: the mode, the waiting command if any, the line, whether the deadline has passed, and
// the full expected outcome. The name is printed when a check fails.
struct Case {
  std::string name;
  Mode mode;
  std::optional<GloveCommand> pending;
  std::string line;
  bool expired;
  Routed expected;
};

// A matching answer in time empties the slot and gives the reply. The same ack after the deadline
// gives the timeout error and is itself reported as unexpected, and the epoch stays at 0: only an
// acknowledgement that was accepted may move it. With nothing pending, control answers are
// reported as unexpected and otherwise dropped.
TEST(DirectRouting, EachLineGoesWhereTheModeSays) {
  // Strict errors quote the parsed message in its debug form, so the expected text is built from
  // it.
  const std::string status_debug =
      R"(FactoryStatus(GloveFactoryCalibrationStatus { active: false, last_result: "none" }))";
  const std::string error_debug =
      R"(Error(GloveDeviceErrorResponse { command: None, code: Some("E9"), message: Some("x") }))";
  // The modes differ most when a line does not fit the waiting request. For a factory status while
  // "id" waits, Tolerant reports a code and lets the request wait on, while both strict modes fail
  // it at once. Pose lines never disturb a request. "pose" counts as a pose here although the
  // parser refuses that word. The lone byte C3 is an unfinished UTF-8 sequence and a vertical tab
  // is not JSON whitespace, so both lines are malformed in spite of their pose shape.
  const std::vector<Case> cases = {
      {"ack in time moves the epoch", Tolerant, GloveCommand::TelemetryOn, std::string(kAckOn), false,
       Routed{}.set_reply("ok Ack").set_epoch(1)},
      {"ack after the deadline", Tolerant, GloveCommand::TelemetryOn, std::string(kAckOn), true,
       Routed{}
           .set_reply("glove command timed out: telemetry on")
           .set_codes({Code::UnexpectedControlResponse})},
      {"ack of another command waits on", Tolerant, GloveCommand::TelemetryOff, std::string(kAckOn), false,
       Routed{}.set_still_pending(true).set_codes({Code::UnexpectedControlResponse})},
      {"device info answers id", Sync, GloveCommand::Id, std::string(kIdLine), false,
       Routed{}.set_reply("ok DeviceInfo")},
      {"device info with nothing pending", Tolerant, std::nullopt, std::string(kIdLine), false,
       Routed{}.set_codes({Code::UnexpectedControlResponse})},
      {"factory status while id waits, tolerant", Tolerant, GloveCommand::Id, std::string(kFactoryStatus),
       false, Routed{}.set_still_pending(true).set_codes({Code::UnexpectedControlResponse})},
      {"factory status while id waits, strict", Sync, GloveCommand::Id, std::string(kFactoryStatus), false,
       Routed{}.set_reply("unexpected glove response: expected id, got " + status_debug)},
      {"factory status while id waits, unsynchronised", Unsync, GloveCommand::Id, std::string(kFactoryStatus),
       false, Routed{}.set_reply("unexpected glove response: expected id, got " + status_debug)},
      {"factory data chunk answered", Unsync, GloveCommand::FactoryData,
       R"({"type":"factory","cmd":"factory data","ok":1})", false, Routed{}.set_reply("ok FactoryResponse")},
      {"error without cmd, tolerant", Tolerant, GloveCommand::ImuOn, std::string(kErrorNoCmd), false,
       Routed{}.set_reply("device rejected imu on: E9 (x)")},
      {"error without cmd, strict", Sync, GloveCommand::ImuOn, std::string(kErrorNoCmd), false,
       Routed{}.set_reply("unexpected glove response: expected imu on, got " + error_debug)},
      {"error without cmd, nothing pending", Tolerant, std::nullopt, std::string(kErrorNoCmd), false,
       Routed{}.set_codes({Code::UnexpectedControlResponse})},
      {"error naming the pending command", Sync, GloveCommand::Id,
       R"({"type":"error","cmd":"id","message":"no"})", false,
       Routed{}.set_reply("device rejected id: (no)")},
      {"error naming another command", Tolerant, GloveCommand::ImuOn,
       R"({"type":"error","cmd":"telemetry off","code":"E1"})", false,
       Routed{}.set_still_pending(true).set_codes({Code::UnexpectedControlResponse})},
      {"error naming an unknown command", Tolerant, GloveCommand::ImuOn,
       R"({"type":"error","cmd":"reboot","code":"E1"})", false,
       Routed{}.set_still_pending(true).set_codes({Code::UnexpectedControlResponse})},
      {"pose word is still a pose", Sync, GloveCommand::Id, R"({"t":"pose","f":1})", false,
       Routed{}.set_still_pending(true).set_telemetry(1)},
      {"pose line", Tolerant, std::nullopt, R"({"t":"p","f":1})", false, Routed{}.set_telemetry(1)},
      {"status line", Tolerant, std::nullopt, R"({"t":"s","battery":50})", false, Routed{}.set_statuses(1)},
      // Lines of the glove's own pose shape, routed without a document.
      {"glove pose line", Sync, GloveCommand::Id, glove_pose_line("p", "R"), false,
       Routed{}.set_still_pending(true).set_telemetry(1)},
      {"glove pose shape with a status type", Tolerant, std::nullopt, glove_pose_line("s", "R"), false,
       Routed{}.set_statuses(1)},
      {"glove pose shape with a broken hand text", Tolerant, std::nullopt, glove_pose_line("p", "\xC3"),
       false, Routed{}.set_codes({Code::MalformedMessage}).set_malformed(true)},
      {"glove pose shape after a vertical tab", Tolerant, std::nullopt, "\v" + glove_pose_line("p", "R"),
       false, Routed{}.set_codes({Code::MalformedMessage}).set_malformed(true)},
      {"capital hand fails the id request", Tolerant, GloveCommand::Id,
       R"({"type":"id","hand":"LEFT","canonical_sn":"S"})", false,
       Routed{}.set_reply("malformed glove response: field hand has unsupported value LEFT")},
      {"refused ack of the pending command", Tolerant, GloveCommand::ImuOn,
       R"({"type":"ack","cmd":"imu on","x":)", false,
       Routed{}.set_still_pending(true).set_codes({Code::MalformedMessage}).set_malformed(true)},
      {"object without type and t, synchronised", Sync, GloveCommand::Id, R"({"x":1})", false,
       Routed{}.set_reply("malformed glove response: missing field t").set_malformed(true)},
      {"object without type and t, unsynchronised", Unsync, GloveCommand::Id, R"({"x":1})", false,
       Routed{}.set_still_pending(true).set_codes({Code::MalformedMessage}).set_malformed(true)},
      {"object without type and t, tolerant", Tolerant, GloveCommand::Id, R"({"x":1})", false,
       Routed{}.set_still_pending(true).set_codes({Code::MalformedMessage}).set_malformed(true)},
      {"unknown type, nothing pending, tolerant", Tolerant, std::nullopt, R"({"type":"boot"})", false,
       Routed{}.set_codes({Code::UnknownMessage})},
      {"unknown type, nothing pending, strict", Sync, std::nullopt, R"({"type":"boot"})", false,
       Routed{}.set_codes({Code::UnknownMessage})},
      {"unknown type, nothing pending, unsynchronised", Unsync, std::nullopt, R"({"type":"boot"})", false,
       Routed{}.set_codes({Code::UnknownMessage})},
      {"unknown type while id waits, tolerant", Tolerant, GloveCommand::Id, R"({"type":"boot"})", false,
       Routed{}.set_still_pending(true).set_codes({Code::UnknownMessage})},
      {"unknown type while id waits, strict", Sync, GloveCommand::Id, R"({"type":"boot"})", false,
       Routed{}.set_reply(R"(unexpected glove response: expected id, got Diagnostic({"type":"boot"}))")},
  };
  for (const Case& c : cases) {
    // Each row gets its own queues, epoch and pending slot, so the rows do not influence one
    // another and may be reordered.
    const Routed got = route(c.mode, c.pending, c.line, c.expired);
    EXPECT_EQ(got.reply, c.expected.reply) << c.name;
    EXPECT_EQ(got.still_pending, c.expected.still_pending) << c.name;
    // The codes are compared as a list, so an extra or repeated report fails the row just as a
    // missing one does.
    EXPECT_EQ(got.codes, c.expected.codes) << c.name;
    EXPECT_EQ(got.telemetry, c.expected.telemetry) << c.name;
    EXPECT_EQ(got.statuses, c.expected.statuses) << c.name;
    EXPECT_EQ(got.epoch, c.expected.epoch) << c.name;
    // Malformed is not the same as a failed request. An "id" line with hand LEFT is readable and
    // plainly the answer, so the request fails but this stays false. An ack cut off in the middle
    // is not JSON and cannot be matched, so this is true and the request waits on.
    EXPECT_EQ(got.malformed, c.expected.malformed) << c.name;
  }
}

TEST(DirectRouting, TelemetryAfterAnAcknowledgedTelemetryOnCarriesTheNextEpoch) {
  auto [tx, rx] = make_direct_broker_queues();
  std::atomic<std::uint64_t> epoch{0};
  PendingSlot pending;
  // The target refers to the epoch and the slot and does not copy them: the slot is filled only
  // further down, and the ack still finds the request there.
  const RoutingTarget target{epoch, pending, tx};
  // A binary item, used beside the JSON pose to show that both forms of telemetry get the epoch
  // stamp.
  const DirectStreamItem snapshot{DirectStreamItem::Snapshot{Bytes(80, 1), Bytes(90, 2)}};

  route_stream_item(json_line(R"({"t":"p","n":1})"), target, Tolerant);
  route_stream_item(snapshot, target, Tolerant);
  auto [reply_tx, reply_rx] = make_channel<DirectControlReply>(1);
  // The request must be in the slot before the ack is routed; an ack with nothing pending would be
  // reported as unexpected and leave the epoch alone.
  pending = PendingControlRequest{reply_tx, MonotonicClock::now() + std::chrono::hours(1),
                                  GloveCommand::TelemetryOn, std::make_shared<std::atomic<bool>>(false)};
  route_stream_item(json_line(kAckOn), target, Tolerant);
  route_stream_item(json_line(R"({"t":"p","n":2})"), target, Tolerant);
  route_stream_item(snapshot, target, Tolerant);

  std::vector<std::uint64_t> epochs;
  while (auto item = rx.telemetry.try_recv()) epochs.push_back(item->epoch);
  // Two items before the ack carry 0 and two after it carry 1. The ack itself adds no telemetry
  // item, so there are four in all. A reader can thus tell old telemetry from that which follows
  // the new start.
  EXPECT_EQ(epochs, (std::vector<std::uint64_t>{0, 0, 1, 1}));
  EXPECT_TRUE(reply_rx.try_recv().has_value());
}

TEST(DirectRouting, AnswersToARequesterThatLeftAreDropped) {
  auto [tx, rx] = make_direct_broker_queues();
  std::atomic<std::uint64_t> epoch{0};
  auto [reply_tx, reply_rx] = make_channel<DirectControlReply>(1);
  PendingSlot pending = PendingControlRequest{reply_tx, MonotonicClock::now() + std::chrono::hours(1),
                                              GloveCommand::Id, std::make_shared<std::atomic<bool>>(false)};
  // The requester leaves before its answer arrives, so sending the reply has no one to reach.
  reply_rx.reset();
  route_stream_item(json_line(kIdLine), RoutingTarget{epoch, pending, tx}, Tolerant);
  // The slot is emptied even though the reply could not be delivered; otherwise the departed
  // request would go on occupying it.
  EXPECT_FALSE(pending.has_value());
  // The answer did match a request, so it is not reported as unexpected. The result is empty and
  // not closed because the sending side is still alive.
  EXPECT_EQ(rx.traffic.try_recv().error(), NoValue::empty);
}

TEST(DirectRouting, LooksLikeTheAnswerRules) {
  struct Row {
    GloveCommand command;
    std::string_view line;
    bool matches;
  };
  // The match looks at type and cmd only, not at whether the line is a valid answer. An "id" with
  // hand 5 or a factory ok of true matches although the parser refuses both, so a bad answer can
  // still be tied to the request that caused it. An error without cmd matches the waiting command,
  // but a cmd of null does not count as absent. Text that is not JSON, and JSON that is not an
  // object, match nothing.
  const std::vector<Row> rows = {
      {GloveCommand::Id, R"({"type":"id","hand":5})", true},
      {GloveCommand::ImuOn, R"({"type":"id"})", false},
      {GloveCommand::ImuOn, R"({"type":"ack","cmd":"imu on","bad":})", false},  // not JSON
      {GloveCommand::ImuOn, R"({"type":"ack","cmd":"imu on"})", true},
      {GloveCommand::ImuOn, R"({"type":"ack","cmd":7})", false},
      {GloveCommand::FactoryBegin, R"({"type":"factory","cmd":"factory begin","ok":true})", true},
      {GloveCommand::FactoryBegin, R"({"type":"error"})", true},
      {GloveCommand::FactoryBegin, R"({"type":"error","cmd":"factory exit"})", false},
      {GloveCommand::FactoryBegin, R"({"type":"error","cmd":null})", false},
      {GloveCommand::Id, R"({"type":"boot"})", false},
      {GloveCommand::Id, R"({"type":1})", false},
      {GloveCommand::Id, R"(["id"])", false},
  };
  // Every row is a direct call with no queue or slot, so the rules are tested apart from the
  // routing modes.
  for (const Row& row : rows)
    EXPECT_EQ(match_control_response(row.command, row.line), row.matches) << row.line;
}

}  // namespace
}  // namespace movra
