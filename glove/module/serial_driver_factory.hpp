#pragma once
// The physical driver factory of ("glove", "serial"): one direct glove
// driver per glove attached straight to a port, with its serial control and
// haptics capabilities, and one receiver driver per receiver, serving the
// gloves whose settings name it under "receiver".

#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "core/device/physical_device.hpp"
#include "core/registry/factories.hpp"
#include "glove/serial/factory/factory.hpp"

namespace movra {

// Direct gloves in configuration order, then receivers in ascending byte
// order of their "physical_id". A failure of one device is labelled with its
// source; a receiver group's own failure has no label. Drivers built before
// a failure are released. Runs on the thread that builds the system.
[[nodiscard]] std::expected<std::vector<std::shared_ptr<PhysicalDevice>>, DriverFactoryError>
serial_driver_factory(std::span<const DeviceSpec> devices,
                      const std::shared_ptr<SerialFactoryLock>& serial_factory);

}  // namespace movra
