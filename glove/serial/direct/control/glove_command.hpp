#pragma once
// The text commands a host sends to a directly attached glove, with the exact
// words that go on the wire.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace movra {

// Order and values are fixed: the kind travels as one byte in records, so a
// new kind only ever goes last.
enum class GloveCommand : std::uint8_t {
  Id,
  FactoryBegin,
  FactoryTicket,
  FactoryCommit,
  FactoryStatus,
  FactoryExit,
  TelemetryOn,
  TelemetryOff,
  ImuOn,
  ImuOff,
  // One chunk of a factory ticket or signature: "factory data ticket
  // <offset> <base64>" or "factory data signature <offset> <base64>".
  FactoryData,
};

// "id", "factory begin", ..., "imu off", "factory data".
[[nodiscard]] std::string_view wire_name(GloveCommand command) noexcept;
// The enumerator's name ("Id", "FactoryBegin", ...), for debug output.
[[nodiscard]] std::string_view to_text(GloveCommand command) noexcept;
// The command whose wire name is exactly `text`: no trimming, no case
// folding, so "imu on\n" and "IMU ON" are unknown.
[[nodiscard]] std::optional<GloveCommand> glove_command_from_wire_name(std::string_view text) noexcept;

// The line to send: the wire name, then each argument after one space, then
// one line feed. No carriage return.
[[nodiscard]] std::string glove_command_line(GloveCommand command, std::string_view arguments = {});
// `text` ended by exactly one line feed: a text that already ends in one is
// kept as it is.
[[nodiscard]] std::string terminated_line(std::string_view text);

}  // namespace movra
