// Parsing of the direct glove's JSON lines, with every refusal text.

#include "glove/serial/direct/protocol.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>

#include "core/errors/debug_format.hpp"
#include "core/json/reader.hpp"

namespace movra {

namespace {

using Parse = std::unexpected<GloveProtocolParseError>;

// Joins literals, strings and views without a conversion at each call. The views are read before
// the call returns, so a temporary such as std::to_string(n) may be passed directly.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

// The std::unexpected it returns converts to std::expected of whatever value type the caller has,
// so one helper serves field readers and message parsers alike.
Parse refuse(std::string message) { return Parse(GloveProtocolParseError{std::move(message)}); }

// Keeps absence apart from a bad value: a missing key succeeds with an empty optional, while a
// value that is not a string, or an empty one, is refused. Callers can therefore rely on a present
// text being non-empty.
std::expected<std::optional<std::string>, GloveProtocolParseError> optional_string_field(
    const json::Value& object, std::string_view key) {
  const json::Value* value = json::find_member(object, key);
  if (value == nullptr) return std::optional<std::string>();
  if (!value->is_string()) return refuse(cat({"field ", key, " must be a string"}));
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty()) return refuse(cat({"field ", key, " must not be empty"}));
  return std::optional<std::string>(text);
}

// Builds on optional_string_field, so a wrong type or an empty text keeps that refusal, and
// "missing field" is added just for an absent key.
std::expected<std::string, GloveProtocolParseError> required_string_field(const json::Value& object,
                                                                          std::string_view key) {
  auto read = optional_string_field(object, key);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return refuse(cat({"missing field ", key}));
  // The first star opens the expected, the second the optional; both were checked above, and the
  // text is moved out of the local.
  return std::move(**read);
}

// Only a number written as a plain non-negative integer: the reader keeps
// 1.0, 1e0 and -0 as floats and -1 as a signed integer, so the kind alone
// tells them apart (never a comparison of values).
std::expected<std::uint64_t, GloveProtocolParseError> required_unsigned_field(const json::Value& object,
                                                                              std::string_view key) {
  const json::Value* value = json::find_member(object, key);
  if (value == nullptr) return refuse(cat({"missing field ", key}));
  if (!value->is_number_unsigned()) return refuse(cat({"field ", key, " must be an unsigned integer"}));
  return value->get<std::uint64_t>();
}

// The wire form of a flag is the number 0 or 1, not a JSON boolean: "ok": true fails as "field ok
// must be an unsigned integer", and "ok": 2 as "field ok must be 0 or 1, got 2".
std::expected<bool, GloveProtocolParseError> required_flag_field(const json::Value& object,
                                                                 std::string_view key) {
  auto number = required_unsigned_field(object, key);
  if (!number) return std::unexpected(std::move(number.error()));
  if (*number > 1) return refuse(cat({"field ", key, " must be 0 or 1, got ", std::to_string(*number)}));
  return *number == 1;
}

// Expands to several statements: MOVRA_TRY_FIELD(ok, ...) declares ok_read, returns its error from
// the enclosing function if there is one, then declares ok. It therefore needs a braced block
// around it, and a target name can be used once per scope. Since each use may return, the order of
// the uses decides which refusal a line with several bad fields gets.
#define MOVRA_TRY_FIELD(target, expr)                                 \
  auto target##_read = (expr);                                        \
  if (!target##_read) return Parse(std::move(target##_read.error())); \
  auto target = std::move(*target##_read)

std::expected<GloveStreamMessage, GloveProtocolParseError> parse_device_info(const json::Value& object) {
  // The hand first: a refused side says more than the fields that follow.
  MOVRA_TRY_FIELD(hand_text, required_string_field(object, "hand"));
  // A starting value that never reaches the caller unconfirmed: the branches below either set the
  // hand or return a refusal.
  GloveSide hand = GloveSide::Left;
  if (hand_text == "left") {
    hand = GloveSide::Left;
  } else if (hand_text == "right") {
    hand = GloveSide::Right;
  } else {
    // The match is exact, so "Left" is refused here with its text quoted.
    return refuse(cat({"field hand has unsupported value ", hand_text}));
  }
  MOVRA_TRY_FIELD(canonical_sn, required_string_field(object, "canonical_sn"));
  MOVRA_TRY_FIELD(device_type, required_string_field(object, "device_type"));
  MOVRA_TRY_FIELD(model, required_string_field(object, "model"));
  // The key on the wire is "fw_version", and a refusal names that key rather than the member
  // firmware_version.
  MOVRA_TRY_FIELD(firmware_version, required_string_field(object, "fw_version"));
  MOVRA_TRY_FIELD(hand_source, required_string_field(object, "hand_source"));
  return GloveStreamMessage{GloveDeviceInfo{
      .canonical_sn = std::move(canonical_sn),
      .device_type = std::move(device_type),
      .model = std::move(model),
      .firmware_version = std::move(firmware_version),
      .hand = hand,
      .hand_source = std::move(hand_source),
  }};
}

// Says whether a successful response must carry a code. Under either rule a code that is present
// must be a non-empty string.
enum class CodeRule : std::uint8_t { Optional, RequiredWhenOk };

// Reads ok before code because the rule depends on it. With RequiredWhenOk, {"ok": 1} without a
// code is refused as "missing field code", while {"ok": 0} without one is accepted and leaves code
// empty.
std::expected<GloveStreamMessage, GloveProtocolParseError> parse_command_response(const json::Value& object,
                                                                                  CodeRule rule) {
  MOVRA_TRY_FIELD(ok, required_flag_field(object, "ok"));
  std::optional<std::string> code;
  if (rule == CodeRule::RequiredWhenOk && ok) {
    // The macro's variables end with this block, so the text is moved to the outer code before it
    // closes.
    MOVRA_TRY_FIELD(required, required_string_field(object, "code"));
    code = std::move(required);
  } else {
    MOVRA_TRY_FIELD(optional, optional_string_field(object, "code"));
    code = std::move(optional);
  }
  // parse_factory_message has already read "cmd" from the same object, so on that route this
  // second read succeeds.
  MOVRA_TRY_FIELD(command, required_string_field(object, "cmd"));
  return GloveStreamMessage{
      GloveCommandResponse{.command = std::move(command), .ok = ok, .code = std::move(code)}};
}

// The "cmd" text selects the shape: "factory status" carries active and last_result, the other
// known commands carry ok and a code. An unknown command is refused before its remaining fields
// are looked at.
std::expected<GloveStreamMessage, GloveProtocolParseError> parse_factory_message(const json::Value& object) {
  MOVRA_TRY_FIELD(command, required_string_field(object, "cmd"));
  if (command == "factory status") {
    MOVRA_TRY_FIELD(active, required_flag_field(object, "active"));
    MOVRA_TRY_FIELD(last_result, required_string_field(object, "last_result"));
    return GloveStreamMessage{
        GloveFactoryCalibrationStatus{.active = active, .last_result = std::move(last_result)}};
  }
  // "factory data" answers one chunk of a ticket or signature upload, like
  // the other steps of the exchange.
  if (command == "factory begin" || command == "factory ticket" || command == "factory exit" ||
      command == "factory data") {
    return parse_command_response(object, CodeRule::Optional);
  }
  // A successful commit has to bring a code; a failed one may omit it.
  if (command == "factory commit") return parse_command_response(object, CodeRule::RequiredWhenOk);
  return refuse(cat({"unsupported ", "factory", " command ", command}));
}

// Accepts whatever non-empty command the glove names. Nothing here compares it with a request that
// is waiting.
std::expected<GloveStreamMessage, GloveProtocolParseError> parse_command_ack(const json::Value& object) {
  MOVRA_TRY_FIELD(command, required_string_field(object, "cmd"));
  return GloveStreamMessage{GloveCommandAck{std::move(command)}};
}

// The command alone does not make an error report. An empty code is refused by the field reader as
// "field code must not be empty", before the check for code or message is reached.
std::expected<GloveStreamMessage, GloveProtocolParseError> parse_device_error(const json::Value& object) {
  MOVRA_TRY_FIELD(command, optional_string_field(object, "cmd"));
  MOVRA_TRY_FIELD(code, optional_string_field(object, "code"));
  MOVRA_TRY_FIELD(message, optional_string_field(object, "message"));
  if (!code && !message) return refuse("device error response requires code or message");
  return GloveStreamMessage{GloveDeviceErrorResponse{
      .command = std::move(command), .code = std::move(code), .message = std::move(message)}};
}

#undef MOVRA_TRY_FIELD

std::string flag_text(bool value) { return value ? "true" : "false"; }

// Visitor for GloveStreamMessage::value, with one call operator for each alternative. A new
// alternative needs its own overload here, or the std::visit in debug() does not compile.
struct DebugText {
  std::string operator()(const GloveDeviceInfo& info) const { return info.debug(); }
  std::string operator()(const GloveCommandResponse& r) const {
    return diag::record(
        "GloveCommandResponse",
        {{"command", diag::text(r.command)}, {"ok", flag_text(r.ok)}, {"code", diag::optional_text(r.code)}});
  }
  std::string operator()(const GloveFactoryCalibrationStatus& s) const {
    return diag::record("GloveFactoryCalibrationStatus",
                        {{"active", flag_text(s.active)}, {"last_result", diag::text(s.last_result)}});
  }
  std::string operator()(const GloveCommandAck& a) const {
    return diag::record("GloveCommandAck", {{"command", diag::text(a.command)}});
  }
  std::string operator()(const GloveDeviceErrorResponse& e) const {
    return diag::record("GloveDeviceErrorResponse", {{"command", diag::optional_text(e.command)},
                                                     {"code", diag::optional_text(e.code)},
                                                     {"message", diag::optional_text(e.message)}});
  }
  // Shared by Pose and Status, which wrap the same notification type. The two texts differ by the
  // kind name that debug() puts around them.
  std::string notification(const GloveStreamNotification& n) const {
    return diag::record("GloveStreamNotification", {{"message", n.message.dump()}});
  }
  std::string operator()(const GloveStreamMessage::Pose& p) const { return notification(p.notification); }
  std::string operator()(const GloveStreamMessage::Status& s) const { return notification(s.notification); }
  // The object is printed bare, without a record name, which gives the Diagnostic({"type":"boot"})
  // form.
  std::string operator()(const GloveStreamMessage::Diagnostic& d) const { return d.object.dump(); }
};

}  // namespace

// The views point to string literals, so they stay valid after the call. "Unknown" is reached just
// for a value outside the enumerators.
std::string_view to_text(GloveStreamMessage::Kind kind) noexcept {
  using K = GloveStreamMessage::Kind;
  switch (kind) {
    case K::DeviceInfo:
      return "DeviceInfo";
    case K::FactoryResponse:
      return "FactoryResponse";
    case K::FactoryStatus:
      return "FactoryStatus";
    case K::Ack:
      return "Ack";
    case K::Error:
      return "Error";
    case K::Pose:
      return "Pose";
    case K::Status:
      return "Status";
    case K::Diagnostic:
      return "Diagnostic";
  }
  return "Unknown";
}

std::string GloveStreamMessage::debug() const {
  // kind() is the variant's index cast to Kind, so the printed name depends on both lists keeping
  // the same order.
  return diag::tuple(to_text(kind()), std::visit(DebugText{}, value));
}

std::expected<GloveStreamMessage, GloveProtocolParseError> parse_glove_stream_message(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed) return refuse(cat({"invalid glove protocol JSON: ", parsed.error().message()}));
  // Not const, so that the notification and diagnostic branches can move the whole object into the
  // message instead of copying it.
  json::Value& object = *parsed;
  if (!object.is_object()) return refuse("glove protocol message must be an object");

  // The presence of "type" settles the route, not its validity. A line with both keys is read by
  // "type", and a "type" of the wrong kind is refused without trying "t".
  if (json::find_member(object, "type") != nullptr) {
    auto type = required_string_field(object, "type");
    if (!type) return Parse(std::move(type.error()));
    if (*type == "id") return parse_device_info(object);
    if (*type == "ack") return parse_command_ack(object);
    if (*type == "error") return parse_device_error(object);
    if (*type == "factory") return parse_factory_message(object);
    // An unknown "type" is a success that keeps the line, whereas an unknown "t" below is a
    // refusal.
    return GloveStreamMessage{GloveStreamMessage::Diagnostic{std::move(object)}};
  }

  // A line with neither key ends here as "missing field t".
  auto t = required_string_field(object, "t");
  if (!t) return Parse(std::move(t.error()));
  if (*t == "p")
    return GloveStreamMessage{GloveStreamMessage::Pose{GloveStreamNotification{std::move(object)}}};
  if (*t == "s")
    return GloveStreamMessage{GloveStreamMessage::Status{GloveStreamNotification{std::move(object)}}};
  return refuse(cat({"unsupported glove stream message type ", *t}));
}

}  // namespace movra
