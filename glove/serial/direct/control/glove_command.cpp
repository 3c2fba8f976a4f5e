// Wire and display names of the direct glove's commands.

#include "glove/serial/direct/control/glove_command.hpp"

#include <array>

namespace movra {

namespace {

// The list that glove_command_from_wire_name() searches. Its size is deduced, so an enumerator
// left out here still compiles, but its wire name is then not recognised.
constexpr std::array kAllCommands = {
    GloveCommand::Id,
    GloveCommand::FactoryBegin,
    GloveCommand::FactoryTicket,
    GloveCommand::FactoryCommit,
    GloveCommand::FactoryStatus,
    GloveCommand::FactoryExit,
    GloveCommand::TelemetryOn,
    GloveCommand::TelemetryOff,
    GloveCommand::ImuOn,
    GloveCommand::ImuOff,
    GloveCommand::FactoryData,
};

}  // namespace

std::string_view wire_name(GloveCommand command) noexcept {
  switch (command) {
    case GloveCommand::Id:
      return "id";
    case GloveCommand::FactoryBegin:
      return "factory begin";
    case GloveCommand::FactoryTicket:
      return "factory ticket";
    case GloveCommand::FactoryCommit:
      return "factory commit";
    case GloveCommand::FactoryStatus:
      return "factory status";
    case GloveCommand::FactoryExit:
      return "factory exit";
    case GloveCommand::TelemetryOn:
      return "telemetry on";
    case GloveCommand::TelemetryOff:
      return "telemetry off";
    case GloveCommand::ImuOn:
      return "imu on";
    case GloveCommand::ImuOff:
      return "imu off";
    case GloveCommand::FactoryData:
      return "factory data";
  }
  // Reached for a value outside the enumerators, such as 11 cast from a record's byte. No listed
  // command has this name, so it does not translate back.
  return "unknown";
}

std::string_view to_text(GloveCommand command) noexcept {
  switch (command) {
    case GloveCommand::Id:
      return "Id";
    case GloveCommand::FactoryBegin:
      return "FactoryBegin";
    case GloveCommand::FactoryTicket:
      return "FactoryTicket";
    case GloveCommand::FactoryCommit:
      return "FactoryCommit";
    case GloveCommand::FactoryStatus:
      return "FactoryStatus";
    case GloveCommand::FactoryExit:
      return "FactoryExit";
    case GloveCommand::TelemetryOn:
      return "TelemetryOn";
    case GloveCommand::TelemetryOff:
      return "TelemetryOff";
    case GloveCommand::ImuOn:
      return "ImuOn";
    case GloveCommand::ImuOff:
      return "ImuOff";
    case GloveCommand::FactoryData:
      return "FactoryData";
  }
  return "Unknown";
}

// Compares against wire_name() itself, so sending and recognising share one set of words.
// "factory" alone matches nothing, because the whole text must be equal.
std::optional<GloveCommand> glove_command_from_wire_name(std::string_view text) noexcept {
  for (GloveCommand command : kAllCommands) {
    if (wire_name(command) == text) return command;
  }
  return std::nullopt;
}

// The arguments are copied as they are, so a caller with several separates them itself:
// FactoryData with "ticket 0 QUJD" gives "factory data ticket 0 QUJD" and a line feed. Empty
// arguments add no trailing space.
std::string glove_command_line(GloveCommand command, std::string_view arguments) {
  std::string line(wire_name(command));
  if (!arguments.empty()) {
    line += ' ';
    line += arguments;
  }
  return terminated_line(line);
}

std::string terminated_line(std::string_view text) {
  std::string line(text);
  // The empty test comes first because back() on an empty string is undefined. An empty text
  // becomes a lone line feed.
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

}  // namespace movra
