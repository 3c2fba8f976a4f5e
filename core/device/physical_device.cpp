// The checks every driver factory's output passes before the system uses it.

#include "core/device/physical_device.hpp"

#include <unordered_set>
#include <utility>

#include "platform/invariant.hpp"

namespace movra {

std::expected<PhysicalDevice, std::string> PhysicalDevice::create(std::string id,
                                                                  std::unique_ptr<PhysicalDriver> driver,
                                                                  std::vector<DeviceCapabilities> outputs) {
  if (!driver) {
    throw InvariantFailure("physical device requires a driver");
  }
  if (outputs.empty()) {
    return std::unexpected(std::string("physical driver must expose at least one source"));
  }
  // Two outputs of one source would give it two handles over one driver and
  // make every per-source table of the system ambiguous.
  std::unordered_set<SourceId> seen;
  for (const DeviceCapabilities& output : outputs) {
    if (!seen.insert(output.record.source).second) {
      return std::unexpected("physical driver exposes duplicate source " + output.record.source.text());
    }
  }
  return PhysicalDevice(std::move(id), std::move(outputs), std::move(driver));
}

}  // namespace movra
