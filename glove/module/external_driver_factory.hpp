#pragma once
// The physical driver factory of ("glove", "external"): one external glove
// driver per device entry, with its frame input registered as the device's
// "external_frame_input_capability" (instance "default", provider
// "glove.external") and the physical device id "source.{source}".

#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "core/config/records.hpp"
#include "core/device/physical_device.hpp"
#include "core/registry/factories.hpp"

namespace movra {

// Every entry in order, each read by parse_external_device; the first
// failure, labelled with the entry's source, ends the call and releases what
// was built.
[[nodiscard]] std::expected<std::vector<std::shared_ptr<PhysicalDevice>>, DriverFactoryError>
external_driver_factory(std::span<const DeviceSpec> devices);

}  // namespace movra
