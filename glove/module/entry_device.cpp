/*
 * Assembles the physical device of one configured entry and labels whatever goes wrong with that
 * entry's source. A source "a" gives the device id "source.a"; driver and capabilities are then
 * moved into the device, which is returned under shared ownership.
 */
#include "glove/module/entry_device.hpp"

#include <utility>
#include <vector>

namespace movra {

std::unexpected<DriverFactoryError> entry_failure(const DeviceSpec& device,
                                                  DriverFactoryError::Failure failure) {
  return std::unexpected(DriverFactoryError(std::move(failure), device.source.text()));
}

std::unexpected<DriverFactoryError> entry_failure(const DeviceSpec& device, std::string message) {
  // Wrapping the text in a DeviceRuntimeError selects the overload above, so this does not call
  // itself.
  return entry_failure(device, DeviceRuntimeError(std::move(message)));
}

std::expected<std::shared_ptr<PhysicalDevice>, DriverFactoryError> entry_device(
    const DeviceSpec& device, std::unique_ptr<PhysicalDriver> driver, DeviceCapabilities output) {
  auto id = SourceId::create("source." + device.source.text());
  if (!id) return entry_failure(device, id.error().message());
  std::vector<DeviceCapabilities> outputs;
  outputs.push_back(std::move(output));
  auto built = PhysicalDevice::create(id->text(), std::move(driver), std::move(outputs));
  if (!built) return entry_failure(device, std::move(built.error()));
  return std::make_shared<PhysicalDevice>(std::move(*built));
}

}  // namespace movra
