// Display texts of the glove control errors.

#include "glove/serial/direct/control/control_error.hpp"

#include <initializer_list>

#include "core/errors/debug_format.hpp"
#include "core/errors/overloaded.hpp"

namespace movra {

namespace {

// Returns a view of a string literal, so the result outlives the call. cat() takes it as a view,
// while the debug() branches copy it into a std::string.
std::string_view flag(bool value) { return value ? "true" : "false"; }

// Joins views into one owned string. The parts are read only during the call, so temporaries and
// the error's own members can be passed straight in; an empty list gives an empty string.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

}  // namespace

// The visitor has one branch per variant and no catch-all, so a variant added to the header does
// not compile until it gets a text here. The branches must agree on std::string as their result,
// which is why plain literals are wrapped. glove_control_device_error() takes this text as the
// message of the runtime error.
std::string GloveControlError::message() const {
  using E = GloveControlError;
  return std::visit(
      Overloaded{
          [](const E::NotConnected&) { return std::string("glove is not connected"); },
          [](const E::UnsupportedConnection&) {
            return std::string("glove connection does not support serial control");
          },
          [](const E::DeviceBusy&) { return std::string("glove control plane is busy"); },
          [](const E::InvalidLifecycleState& e) {
            return cat({"cannot ", e.operation, ": expected ", e.expected, ", actual ", e.actual});
          },
          [](const E::InvalidAuthorizationState& e) {
            return cat({"invalid glove authorization state: ", e.reason});
          },
          [](const E::InvalidTicketLength& e) {
            // The limits are fixed words in the text; only the length comes from the error. An
            // actual of 300 gives "factory calibration ticket must be 1 to 256 bytes long, got
            // 300".
            return "factory calibration ticket must be 1 to 256 bytes long, got " + std::to_string(e.actual);
          },
          [](const E::InvalidSignatureLength& e) {
            return "factory calibration signature must be exactly 256 bytes long, got " +
                   std::to_string(e.actual);
          },
          [](const E::CommandTimeout& e) {
            // Uses the wire name, so a FactoryCommit that went unanswered reads "glove command
            // timed out: factory commit". debug() shows the same command by its enumerator name
            // instead.
            return cat({"glove command timed out: ", wire_name(e.command)});
          },
          [](const E::FirstPoseTimeout&) {
            return std::string("glove telemetry started but the first pose timed out");
          },
          [](const E::MalformedResponse& e) {
            // Only the parser's message is quoted here. The parse error itself stays reachable
            // through cause().
            return cat({"malformed glove response: ", e.error.message});
          },
          [](const E::UnexpectedResponse& e) {
            return cat({"unexpected glove response: expected ", e.expected, ", got ", e.actual});
          },
          [](const E::DeviceRejected& e) {
            // Built from whichever of the three optional fields the glove supplied. With
            // FactoryCommit, "E1" and "bad state" the text is "device rejected factory commit: E1
            // (bad state)"; with none of them it stays "device rejected".
            std::string text = "device rejected";
            if (e.command) text += cat({" ", wire_name(*e.command)});
            if (e.code) {
              text += cat({": ", *e.code});
            } else if (e.message) {
              // A message without a code still needs the colon that the code would have brought.
              // The space comes from the message part below, so "busy" alone gives "device
              // rejected: (busy)".
              text += ':';
            }
            if (e.message) text += cat({" (", *e.message, ")"});
            return text;
          },
          [](const E::FactoryCalibrationStateMismatch& e) {
            return cat({"factory calibration state mismatch: active=", flag(e.active)});
          },
          [](const E::FactoryCalibrationStatusMismatch& e) {
            return cat({"factory calibration status changed unexpectedly on the current connection: active=",
                        flag(e.active)});
          },
          [](const E::FactoryCalibrationActive&) {
            return std::string("factory calibration authorization is active; exit it before disconnecting");
          },
          [](const E::SerialReadFailed& e) {
            return cat({"glove serial read failed: ", e.detail});
          },
          [](const E::SerialWriteFailed& e) {
            return cat({"glove serial write failed: ", e.detail});
          },
          [](const E::SerialDisconnected& e) {
            return cat({"glove serial connection closed: ", e.detail});
          },
      },
      value_);
}

// The numbers are written out instead of taken from value_.index(), because the two differ:
// FactoryCalibrationStateMismatch is alternative 12 but reports 13. Reordering the variant
// therefore leaves these numbers as they are, and a new alternative needs a branch of its own.
std::uint8_t GloveControlError::kind() const noexcept {
  using E = GloveControlError;
  // Every branch spells out its return type, since a bare literal would make the lambda return int
  // instead of the one-byte kind.
  return std::visit(Overloaded{
                        [](const E::NotConnected&) -> std::uint8_t { return 0; },
                        [](const E::UnsupportedConnection&) -> std::uint8_t { return 1; },
                        [](const E::DeviceBusy&) -> std::uint8_t { return 2; },
                        [](const E::InvalidLifecycleState&) -> std::uint8_t { return 3; },
                        [](const E::InvalidAuthorizationState&) -> std::uint8_t { return 4; },
                        [](const E::InvalidTicketLength&) -> std::uint8_t { return 5; },
                        [](const E::InvalidSignatureLength&) -> std::uint8_t { return 6; },
                        [](const E::CommandTimeout&) -> std::uint8_t { return 7; },
                        [](const E::FirstPoseTimeout&) -> std::uint8_t { return 8; },
                        [](const E::MalformedResponse&) -> std::uint8_t { return 9; },
                        [](const E::UnexpectedResponse&) -> std::uint8_t { return 10; },
                        [](const E::DeviceRejected&) -> std::uint8_t { return 11; },
                        [](const E::FactoryCalibrationStateMismatch&) -> std::uint8_t { return 13; },
                        [](const E::FactoryCalibrationStatusMismatch&) -> std::uint8_t { return 13; },
                        [](const E::FactoryCalibrationActive&) -> std::uint8_t { return 14; },
                        [](const E::SerialReadFailed&) -> std::uint8_t { return 15; },
                        [](const E::SerialWriteFailed&) -> std::uint8_t { return 16; },
                        [](const E::SerialDisconnected&) -> std::uint8_t { return 17; },
                    },
                    value_);
}

// Works like message(), with one branch per variant, but shows the variant name and its fields
// instead of a sentence. Texts pass through text() or optional_text(), while numbers, flags and
// command names go in bare.
std::string GloveControlError::debug() const {
  using E = GloveControlError;
  using diag::optional_text;
  using diag::record;
  using diag::text;
  // A command is an enumerator and not a text, so it appears without quotes: Some(FactoryCommit),
  // beside Some("E1") for a code. An absent command becomes None.
  const auto command_form = [](std::optional<GloveCommand> command) {
    return command ? diag::tuple("Some", to_text(*command)) : std::string("None");
  };
  return std::visit(
      Overloaded{
          [](const E::NotConnected&) { return std::string("NotConnected"); },
          [](const E::UnsupportedConnection&) { return std::string("UnsupportedConnection"); },
          [](const E::DeviceBusy&) { return std::string("DeviceBusy"); },
          [](const E::InvalidLifecycleState& e) {
            return record("InvalidLifecycleState", {{"operation", text(e.operation)},
                                                    {"expected", text(e.expected)},
                                                    {"actual", text(e.actual)}});
          },
          [](const E::InvalidAuthorizationState& e) {
            return record("InvalidAuthorizationState", {{"reason", text(e.reason)}});
          },
          [](const E::InvalidTicketLength& e) {
            return record("InvalidTicketLength", {{"actual", std::to_string(e.actual)}});
          },
          [](const E::InvalidSignatureLength& e) {
            return record("InvalidSignatureLength", {{"actual", std::to_string(e.actual)}});
          },
          [](const E::CommandTimeout& e) {
            return record("CommandTimeout", {{"command", std::string(to_text(e.command))}});
          },
          [](const E::FirstPoseTimeout&) { return std::string("FirstPoseTimeout"); },
          [](const E::MalformedResponse& e) { return diag::tuple("MalformedResponse", e.error.debug()); },
          [](const E::UnexpectedResponse& e) {
            return record("UnexpectedResponse", {{"expected", text(e.expected)}, {"actual", text(e.actual)}});
          },
          [&](const E::DeviceRejected& e) {
            return record("DeviceRejected", {{"command", command_form(e.command)},
                                             {"code", optional_text(e.code)},
                                             {"message", optional_text(e.message)}});
          },
          [](const E::FactoryCalibrationStateMismatch& e) {
            return record("FactoryCalibrationStateMismatch", {{"active", std::string(flag(e.active))}});
          },
          [](const E::FactoryCalibrationStatusMismatch& e) {
            return record("FactoryCalibrationStatusMismatch", {{"active", std::string(flag(e.active))}});
          },
          [](const E::FactoryCalibrationActive&) { return std::string("FactoryCalibrationActive"); },
          [](const E::SerialReadFailed& e) {
            // The debug form calls this field "message" although the member is `detail`. The write
            // and disconnect variants below follow the same rule, so renaming the member does not
            // change the output.
            return record("SerialReadFailed", {{"message", text(e.detail)}});
          },
          [](const E::SerialWriteFailed& e) {
            return record("SerialWriteFailed", {{"message", text(e.detail)}});
          },
          [](const E::SerialDisconnected& e) {
            return record("SerialDisconnected", {{"message", text(e.detail)}});
          },
      },
      value_);
}

// Runs from the converting constructor once value_ is set, so cause_ matches the variant from the
// start. The parse error is passed as a const reference into value_, which keeps its own for
// message() and debug(). For other variants cause_ stays empty and cause() returns null.
void GloveControlError::remember_cause() {
  if (const auto* malformed = get_if<MalformedResponse>()) cause_ = share_error(malformed->error);
}

// The view comes from wire_name(), which returns string literals, so it stays valid after this
// error is gone. The null test must come before the command is read, because get_if returns null
// for the other variants.
std::optional<std::string_view> GloveControlError::rejected_command_name() const {
  if (const auto* rejected = get_if<DeviceRejected>(); rejected != nullptr && rejected->command) {
    return wire_name(*rejected->command);
  }
  return std::nullopt;
}

// Serves both the MalformedResponse branch of GloveControlError::debug() and the diagnostic() of
// the parse error's ErrorAdapter, so a change of form shows in both.
std::string GloveProtocolParseError::debug() const {
  return diag::record("GloveProtocolParseError", {{"message", diag::text(message)}});
}

}  // namespace movra
