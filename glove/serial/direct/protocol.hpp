#pragma once
// The direct glove's text protocol: one JSON line from the glove turned into a
// typed message, with the exact refusal texts. Pure parsing: no state, no
// blocking, nothing but the returned values allocated.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/value.hpp"
#include "glove/serial/direct/control/protocol_parse_error.hpp"
#include "glove/serial/direct/device_info.hpp"

namespace movra {

// The answer to a factory command other than "factory status".
struct GloveCommandResponse {
  std::string command;  // the glove's "cmd"
  bool ok = false;
  std::optional<std::string> code;  // non-empty when present
  bool operator==(const GloveCommandResponse&) const = default;
};

struct GloveFactoryCalibrationStatus {
  bool active = false;
  std::string last_result;
  bool operator==(const GloveFactoryCalibrationStatus&) const = default;
};

struct GloveCommandAck {
  std::string command;  // the glove's "cmd"
  bool operator==(const GloveCommandAck&) const = default;
};

// At least one of code and message is present; every present text is
// non-empty.
struct GloveDeviceErrorResponse {
  std::optional<std::string> command;
  std::optional<std::string> code;
  std::optional<std::string> message;
  bool operator==(const GloveDeviceErrorResponse&) const = default;
};

// A pose or status line, kept whole: it is decoded further along.
struct GloveStreamNotification {
  json::Value message;
  bool operator==(const GloveStreamNotification&) const = default;
};

struct GloveStreamMessage {
  enum class Kind : std::uint8_t {
    DeviceInfo,
    FactoryResponse,
    FactoryStatus,
    Ack,
    Error,
    Pose,
    Status,
    Diagnostic
  };

  struct Pose {
    GloveStreamNotification notification;
    bool operator==(const Pose&) const = default;
  };
  struct Status {
    GloveStreamNotification notification;
    bool operator==(const Status&) const = default;
  };
  // A line whose "type" the protocol does not know: the whole object.
  struct Diagnostic {
    json::Value object;
    bool operator==(const Diagnostic&) const = default;
  };

  // Alternatives in the order of Kind.
  std::variant<GloveDeviceInfo, GloveCommandResponse, GloveFactoryCalibrationStatus, GloveCommandAck,
               GloveDeviceErrorResponse, Pose, Status, Diagnostic>
      value;

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
  template <class T>
  [[nodiscard]] const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }

  // Kind(Record { field: value, ... }), as error texts quote what arrived:
  // FactoryStatus(GloveFactoryCalibrationStatus { active: true, last_result:
  // "ok" }), Diagnostic({"type":"boot"}).
  [[nodiscard]] std::string debug() const;

  bool operator==(const GloveStreamMessage&) const = default;
};

// The kind's name ("DeviceInfo", ..., "Diagnostic").
[[nodiscard]] std::string_view to_text(GloveStreamMessage::Kind kind) noexcept;

// One line as the stream splitter hands it over (from "{" through its line
// feed). The first failure in reading order ends the parse.
[[nodiscard]] std::expected<GloveStreamMessage, GloveProtocolParseError> parse_glove_stream_message(
    std::string_view line);

}  // namespace movra
