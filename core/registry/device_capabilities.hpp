#pragma once
// One device (one source a driver serves) with the capabilities its driver
// factory registered for it.

#include <utility>

#include "core/config/records.hpp"
#include "core/registry/typed_registry.hpp"

namespace movra {

// The device's normalized record with its own "capability" registry, new,
// empty and open, into which the driver factory registers what the device
// can do beyond the driver interface (haptics control, serial control,
// external frame input). Move-only, like the registry.
struct DeviceCapabilities {
  // The record with a fresh "capability" registry.
  [[nodiscard]] static DeviceCapabilities create(DeviceSpec record) {
    return DeviceCapabilities{std::move(record)};
  }

  DeviceSpec record;
  TypedRegistry capabilities = TypedRegistry::capability();
};

}  // namespace movra
