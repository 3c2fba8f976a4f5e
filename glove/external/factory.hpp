#pragma once
// The physical driver factory of ("glove", "external"): one external glove
// driver per device entry, with its frame input registered as the device's
// "external_frame_input_capability" (instance "default", provider
// "glove.external") and the physical device id "source.{source}".

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/config/records.hpp"
#include "core/device/physical_device.hpp"
#include "core/registry/factories.hpp"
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

// Every entry in order; the first failure, labelled with the entry's source,
// ends the call and releases what was built.
[[nodiscard]] std::expected<std::vector<std::shared_ptr<PhysicalDevice>>, DriverFactoryError>
external_driver_factory(std::span<const DeviceSpec> devices);

}  // namespace movra
