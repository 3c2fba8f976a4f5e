// Serial connection options.
#include "glove/serial/connection.hpp"

#include <utility>

#include "core/json/record.hpp"
#include "core/text/debug_quote.hpp"
#include "platform/invariant.hpp"

namespace movra {
namespace {

using json::assign;

// The position in this table is the field index handed to the callback in
// parse_serial_connection_options. Reordering the entries means reordering the cases of that
// switch.
constexpr json::FieldRule kFields[] = {
    {"auto_discover", false}, {"port", false}, {"serial_number", false}, {"baudrate", false}};
constexpr json::RecordShape kShape{"struct SerialConnectionOptions", kFields, json::UnknownMembers::Refuse,
                                   true, "struct SerialConnectionOptions with 4 elements"};

}  // namespace

// Factory for checked options; the parser below goes through it too. An absent baud rate is
// accepted and stays absent.
std::expected<SerialConnectionOptions, DeviceRuntimeError> SerialConnectionOptions::create(
    bool auto_discover, std::optional<std::string> port, std::optional<std::string> serial_number,
    std::optional<std::uint32_t> baudrate) {
  // Counts which ways are present, not whether they hold text. A port of "" alone gives 1 and is
  // accepted; auto_discover together with a port gives 2 and nothing at all gives 0, and both are
  // refused.
  const int ways = (auto_discover ? 1 : 0) + (port ? 1 : 0) + (serial_number ? 1 : 0);
  if (ways != 1) {
    return std::unexpected(DeviceRuntimeError(
        "serial connection requires exactly one of auto_discover, port, or serial_number"));
  }
  return SerialConnectionOptions{auto_discover, std::move(port), std::move(serial_number), baudrate};
}

// Callable on an rvalue only, because the strings are moved out into the record.
ConnectionSpec SerialConnectionOptions::to_connection_spec() && {
  json::Object options;
  options["auto_discover"] = auto_discover;
  if (port) options["port"] = std::move(*port);
  if (serial_number) options["serial_number"] = std::move(*serial_number);
  if (baudrate) options["baudrate"] = *baudrate;
  return ConnectionSpec{serial_connection_type(), std::move(options)};
}

ConnectionType serial_connection_type() {
  auto kind = ConnectionType::create("serial");
  // The name is a constant, so a refusal here means a broken program and not bad input. Hence an
  // exception instead of an error result.
  if (!kind) throw InvariantFailure("serial is a valid connection type");
  return std::move(*kind);
}

// Works in three stages: the kind is checked, the members are read by shape, and create applies
// the rule of exactly one way. The first failure is returned as a device error.
std::expected<SerialConnectionOptions, DeviceRuntimeError> parse_serial_connection_options(
    const ConnectionSpec& connection) {
  if (connection.kind.text() != "serial") {
    return std::unexpected(DeviceRuntimeError("glove serial driver does not support connection type " +
                                              bounded_escaped(connection.kind.text())));
  }
  // A named local because the node read below is built over it and it has to live until the read
  // is done.
  const json::Value options(connection.options);
  // These initial values stand for members the record does not have. Empty options therefore reach
  // create with no way set and fail there.
  bool auto_discover = false;
  std::optional<std::string> port;
  std::optional<std::string> serial_number;
  std::optional<std::uint32_t> baudrate;
  auto read =
      json::read_record(json::Node(options), kShape, [&](std::size_t field, const json::Node& member) {
        switch (field) {
          case 0:
            return assign(auto_discover, json::read_bool(member));
          case 1:
            return assign(port, json::read_optional(member, json::read_string));
          case 2:
            return assign(serial_number, json::read_optional(member, json::read_string));
          // Index 3, the baud rate. It is the default branch so that every path of the lambda
          // returns a value.
          default:
            return assign(baudrate, json::read_optional(member, json::read_u32));
        }
      });
  if (!read) return std::unexpected(DeviceRuntimeError(read.error().message()));
  return SerialConnectionOptions::create(auto_discover, std::move(port), std::move(serial_number), baudrate);
}

}  // namespace movra
