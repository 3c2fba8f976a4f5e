/*
 * Builds one device per external glove entry, in order, and gives up at the first entry that
 * fails. For each entry the driver is parsed first, then its frame input is registered as a
 * capability, and both are handed over to become the device.
 */
#include "glove/module/external_driver_factory.hpp"

#include <utility>

#include "core/registry/kinds.hpp"
#include "core/registry/provider_id.hpp"
#include "glove/external/factory.hpp"
#include "glove/module/entry_device.hpp"
#include "platform/invariant.hpp"

namespace movra {
namespace {

// The id is a fixed literal, so a rejection is a programming error and throws instead of becoming
// an entry failure.
ProviderId external_provider() {
  auto provider = ProviderId::create("glove.external");
  if (!provider) throw InvariantFailure("provider is valid");
  return std::move(*provider);
}

std::expected<std::shared_ptr<PhysicalDevice>, DriverFactoryError> build_external(const DeviceSpec& device) {
  auto driver = parse_external_device(device);
  if (!driver) return entry_failure(device, std::move(driver.error()));
  DeviceCapabilities output = DeviceCapabilities::create(device);
  // The frame input is made from the driver's state, so it has to be created before the driver is
  // moved away in the return below.
  auto capability = std::make_shared<ExternalFrameInputCapability>(ExternalGloveInput((*driver)->state()));
  if (auto done = output.capabilities.register_<ExternalFrameInputCapabilityKind>(
          external_provider(), "default", std::move(capability));
      !done) {
    return entry_failure(device, std::move(done.error()));
  }
  return entry_device(device, std::move(*driver), std::move(output));
}

}  // namespace

std::expected<std::vector<std::shared_ptr<PhysicalDevice>>, DriverFactoryError> external_driver_factory(
    std::span<const DeviceSpec> devices) {
  std::vector<std::shared_ptr<PhysicalDevice>> built;
  for (const DeviceSpec& device : devices) {
    auto external = build_external(device);
    if (!external) return std::unexpected(std::move(external.error()));
    built.push_back(std::move(*external));
  }
  return built;
}

}  // namespace movra
