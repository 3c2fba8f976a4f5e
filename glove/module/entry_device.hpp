#pragma once
// The physical device of one configured glove entry, as both glove driver
// factories build it: the entry's driver and the capabilities registered for
// it, under the id "source.{source}".

#include <expected>
#include <memory>
#include <string>

#include "core/config/records.hpp"
#include "core/device/physical_device.hpp"
#include "core/registry/factories.hpp"

namespace movra {

// A failure of one entry (its driver's, or a capability's registration),
// labelled with its source.
[[nodiscard]] std::unexpected<DriverFactoryError> entry_failure(const DeviceSpec& device,
                                                                DriverFactoryError::Failure failure);
[[nodiscard]] std::unexpected<DriverFactoryError> entry_failure(const DeviceSpec& device,
                                                                std::string message);

// The device of `device` with `driver` and its one output; an id or device
// refusal is an entry failure, and releases both.
[[nodiscard]] std::expected<std::shared_ptr<PhysicalDevice>, DriverFactoryError> entry_device(
    const DeviceSpec& device, std::unique_ptr<PhysicalDriver> driver, DeviceCapabilities output);

}  // namespace movra
