#pragma once
// The error of the glove serial control plane: what a control exchange with a
// directly attached glove, its broker and the glove operations above it fail
// with. Each variant has a fixed kind number that the C interface reports in
// its details; the C interface maps it to its statuses. Seen as a generic
// error (share_error) it has a type of its own, so a cause walk through a
// runtime error finds it (find_cause<GloveControlError>).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/errors/error_base.hpp"
#include "glove/serial/direct/control/glove_command.hpp"
#include "glove/serial/direct/control/protocol_parse_error.hpp"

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
  // The reply could not be parsed; the parse error is the cause.
  struct MalformedResponse {
    GloveProtocolParseError error;
  };
  struct UnexpectedResponse {
    std::string expected;
    std::string actual;
  };
  // A failure acknowledgement. The glove may name the command, a code and a
  // message, each or none of them.
  struct DeviceRejected {
    std::optional<GloveCommand> command;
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
  GloveControlError(V&& value) : value_(std::forward<V>(value)) {
    remember_cause();
  }

  [[nodiscard]] const Variant& value() const noexcept { return value_; }
  template <class V>
  [[nodiscard]] const V* get_if() const noexcept {
    return std::get_if<V>(&value_);
  }

  [[nodiscard]] std::string message() const;
  // The number the C interface reports: 0 NotConnected ... 17
  // SerialDisconnected, in declaration order with 12 unused and both
  // factory calibration mismatches 13.
  [[nodiscard]] std::uint8_t kind() const noexcept;
  // The variant name with its fields by name, in declaration order, e.g.
  // DeviceRejected { command: Some(FactoryCommit), code: Some("E1"),
  // message: None }; MalformedResponse(GloveProtocolParseError { ... }).
  [[nodiscard]] std::string debug() const;
  // The parse error of a MalformedResponse; null for every other variant.
  [[nodiscard]] const ErrorBase* cause() const noexcept { return cause_.get(); }
  // The wire name of the refused command of a DeviceRejected that names
  // one; none for every other variant, a CommandTimeout included.
  [[nodiscard]] std::optional<std::string_view> rejected_command_name() const;

 private:
  void remember_cause();

  Variant value_;
  // A MalformedResponse's parse error as a generic error; shared by copies.
  SharedError cause_;
};

}  // namespace movra
