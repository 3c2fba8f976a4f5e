// Building driver keys from configuration words.

#include "core/registry/physical_driver_key.hpp"

namespace movra {

std::expected<PhysicalDriverKey, std::string> PhysicalDriverKey::from_texts(std::string device_type,
                                                                            std::string connection_kind) {
  // The device type is checked first, so when both texts are invalid only its message comes back
  // and the connection kind is not examined.
  auto type = DeviceType::create(std::move(device_type));
  if (!type) {
    return std::unexpected(type.error().message());
  }
  auto connection = ConnectionType::create(std::move(connection_kind));
  if (!connection) {
    return std::unexpected(connection.error().message());
  }
  // Both results hold values by now, so dereferencing them is valid.
  return PhysicalDriverKey(std::move(*type), std::move(*connection));
}

}  // namespace movra
