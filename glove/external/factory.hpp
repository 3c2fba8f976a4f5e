#pragma once
// The reading of an external glove's device entry: its connection, its
// settings and its source, into a driver with a fresh state. The glove
// module's factory builds the devices from it.

#include <expected>
#include <memory>
#include <string>

#include "core/config/records.hpp"
#include "glove/external/driver.hpp"

namespace movra {

// The connection of an external glove: kind "external", no options.
struct ExternalConnection {
  // "glove external driver does not support connection type {kind}", then
  // "external connection does not accept options".
  [[nodiscard]] static std::expected<ExternalConnection, std::string> parse(const ConnectionSpec& connection);
};

// The driver of one entry, with a fresh state: the connection, the
// settings (their side), the source, then the side rule (the settings' side
// and the source's must both be given and agree).
[[nodiscard]] std::expected<std::unique_ptr<ExternalGloveDriver>, std::string> parse_external_device(
    const DeviceSpec& device);

}  // namespace movra
