// Display texts of the glove control errors.

#include "glove/serial/direct/control/control_error.hpp"

#include <initializer_list>

#include "core/errors/overloaded.hpp"

namespace movra {

namespace {

std::string_view flag(bool value) { return value ? "true" : "false"; }

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

}  // namespace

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
            return "factory calibration ticket must be 1 to 256 bytes long, got " + std::to_string(e.actual);
          },
          [](const E::InvalidSignatureLength& e) {
            return "factory calibration signature must be exactly 256 bytes long, got " +
                   std::to_string(e.actual);
          },
          [](const E::CommandTimeout& e) {
            return cat({"glove command timed out: ", wire_name(e.command)});
          },
          [](const E::FirstPoseTimeout&) {
            return std::string("glove telemetry started but the first pose timed out");
          },
          [](const E::MalformedResponse& e) {
            return cat({"malformed glove response: ", e.detail});
          },
          [](const E::UnexpectedResponse& e) {
            return cat({"unexpected glove response: expected ", e.expected, ", got ", e.actual});
          },
          [](const E::DeviceRejected& e) {
            std::string text = cat({"device rejected ", wire_name(e.command)});
            if (e.code) {
              text += cat({": ", *e.code});
            } else if (e.message) {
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

std::optional<std::string_view> GloveControlError::rejected_command_name() const {
  if (const auto* rejected = get_if<DeviceRejected>()) return wire_name(rejected->command);
  return std::nullopt;
}

}  // namespace movra
