#pragma once
// What a driver factory hands to the system build for each device it made:
// the device's identifier, its driver and the sources the driver serves, each
// with the capabilities the factory registered for it.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/config/records.hpp"
#include "core/device/physical_driver.hpp"
#include "core/registry/device_capabilities.hpp"
#include "core/registry/typed_registry.hpp"

namespace movra {

// A device as its factory built it: identifier, outputs in the driver's
// output order (at least one, each with its own source) and the driver it
// owns until the system build moves it into a shared, locked holder.
// Only create() builds one. Move-only.
class PhysicalDevice {
 public:
  // Refuses an empty output list with "physical driver must expose at least
  // one source" and the first repeated source with "physical driver exposes
  // duplicate source {source}"; on refusal everything given is released.
  // A null driver is a programming error and stops with InvariantFailure.
  [[nodiscard]] static std::expected<PhysicalDevice, std::string> create(
      std::string id, std::unique_ptr<PhysicalDriver> driver, std::vector<DeviceCapabilities> outputs);

  PhysicalDevice(PhysicalDevice&&) noexcept = default;
  PhysicalDevice& operator=(PhysicalDevice&&) noexcept = default;
  PhysicalDevice(const PhysicalDevice&) = delete;
  PhysicalDevice& operator=(const PhysicalDevice&) = delete;
  ~PhysicalDevice() = default;

  [[nodiscard]] const std::string& id() const noexcept { return id_; }
  [[nodiscard]] const std::vector<DeviceCapabilities>& outputs() const noexcept { return outputs_; }
  [[nodiscard]] std::vector<DeviceCapabilities>& outputs() noexcept { return outputs_; }
  // The owned driver; null once taken.
  [[nodiscard]] PhysicalDriver* driver() const noexcept { return driver_.get(); }

  // Hands the driver over (to be shared by the device entry and the source
  // handles); the device keeps its identifier and outputs.
  [[nodiscard]] std::unique_ptr<PhysicalDriver> take_driver() noexcept { return std::move(driver_); }
  // Hands the outputs over; the device's output list is empty afterwards.
  [[nodiscard]] std::vector<DeviceCapabilities> take_outputs() noexcept { return std::move(outputs_); }

 private:
  PhysicalDevice(std::string id, std::vector<DeviceCapabilities> outputs,
                 std::unique_ptr<PhysicalDriver> driver)
      : id_(std::move(id)), outputs_(std::move(outputs)), driver_(std::move(driver)) {}

  std::string id_;
  std::vector<DeviceCapabilities> outputs_;
  std::unique_ptr<PhysicalDriver> driver_;
};

}  // namespace movra
