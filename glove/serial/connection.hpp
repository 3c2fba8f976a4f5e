#pragma once
// The options of a "serial" glove connection: how to find the glove's port
// (a fixed port name, the USB serial number, or an automatic choice) and an
// optional baud rate. Exactly one way of finding the port is set in every
// record handed out here.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/config/records.hpp"
#include "core/errors/device_runtime_error.hpp"

namespace movra {

struct SerialConnectionOptions {
  bool auto_discover = false;
  std::optional<std::string> port;  // present even when empty
  std::optional<std::string> serial_number;
  std::optional<std::uint32_t> baudrate;

  // "serial connection requires exactly one of auto_discover, port, or
  // serial_number" unless exactly one is set.
  [[nodiscard]] static std::expected<SerialConnectionOptions, DeviceRuntimeError> create(
      bool auto_discover, std::optional<std::string> port, std::optional<std::string> serial_number,
      std::optional<std::uint32_t> baudrate);

  // Kind "serial" with "auto_discover" always, the others when present.
  [[nodiscard]] ConnectionSpec to_connection_spec() &&;

  bool operator==(const SerialConnectionOptions&) const = default;
};

// The connection kind "serial".
[[nodiscard]] ConnectionType serial_connection_type();

// Reads a "serial" connection record's options strictly (object or array
// form); another kind is "glove serial driver does not support connection
// type {kind}".
[[nodiscard]] std::expected<SerialConnectionOptions, DeviceRuntimeError> parse_serial_connection_options(
    const ConnectionSpec& connection);

}  // namespace movra
