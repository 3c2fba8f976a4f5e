#pragma once
// The error of the glove serial control plane: what a control exchange with a
// directly attached glove, its broker and the glove operations above it fail
// with. The C interface maps it to its statuses and details.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "glove/serial/direct/control/glove_command.hpp"

namespace movra {

class GloveControlError {
 public:
  struct NotConnected {};
  struct UnsupportedConnection {};
  struct DeviceBusy {};
  struct InvalidLifecycleState {
    std::string operation;
    std::string expected;
    std::string actual;
  };
  struct InvalidAuthorizationState {
    std::string reason;
  };
  // The caller's factory calibration ticket is not 1 to 256 bytes long.
  struct InvalidTicketLength {
    std::uint64_t actual;
  };
  // The caller's factory calibration signature is not exactly 256 bytes.
  struct InvalidSignatureLength {
    std::uint64_t actual;
  };
  struct CommandTimeout {
    GloveCommand command;
  };
  struct FirstPoseTimeout {};
  struct MalformedResponse {
    std::string detail;
  };
  struct UnexpectedResponse {
    std::string expected;
    std::string actual;
  };
  // A glove may refuse with a code, a message or both.
  struct DeviceRejected {
    GloveCommand command;
    std::optional<std::string> code;  // the device's own error code
    std::optional<std::string> message;
  };
  struct FactoryCalibrationStateMismatch {
    bool active;
  };
  struct FactoryCalibrationStatusMismatch {
    bool active;
  };
  struct FactoryCalibrationActive {};
  struct SerialReadFailed {
    std::string detail;
  };
  struct SerialWriteFailed {
    std::string detail;
  };
  struct SerialDisconnected {
    std::string detail;
  };

  using Variant =
      std::variant<NotConnected, UnsupportedConnection, DeviceBusy, InvalidLifecycleState,
                   InvalidAuthorizationState, InvalidTicketLength, InvalidSignatureLength, CommandTimeout,
                   FirstPoseTimeout, MalformedResponse, UnexpectedResponse, DeviceRejected,
                   FactoryCalibrationStateMismatch, FactoryCalibrationStatusMismatch,
                   FactoryCalibrationActive, SerialReadFailed, SerialWriteFailed, SerialDisconnected>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&> &&
             (!std::is_same_v<std::remove_cvref_t<V>, GloveControlError>)
  GloveControlError(V&& value) : value_(std::forward<V>(value)) {}

  [[nodiscard]] const Variant& value() const noexcept { return value_; }
  template <class V>
  [[nodiscard]] const V* get_if() const noexcept {
    return std::get_if<V>(&value_);
  }

  [[nodiscard]] std::string message() const;
  // The wire name of the refused command of a DeviceRejected; none for
  // every other variant.
  [[nodiscard]] std::optional<std::string_view> rejected_command_name() const;

 private:
  Variant value_;
};

}  // namespace movra
