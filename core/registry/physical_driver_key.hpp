#pragma once
// The key of physical driver factories: which device type over which kind of
// connection a factory drives.

#include <compare>
#include <expected>
#include <ostream>
#include <string>

#include "core/ids/ids.hpp"

namespace movra {

class PhysicalDriverKey {
 public:
  PhysicalDriverKey(DeviceType device_type, ConnectionType connection_kind)
      : device_type_(std::move(device_type)), connection_kind_(std::move(connection_kind)) {}

  // Both texts validated as identifiers; the first refusal is the error's
  // message ("invalid device type: {}" or "invalid connection type: {}").
  [[nodiscard]] static std::expected<PhysicalDriverKey, std::string> from_texts(std::string device_type,
                                                                                std::string connection_kind);

  [[nodiscard]] const DeviceType& device_type() const noexcept { return device_type_; }
  [[nodiscard]] const ConnectionType& connection_kind() const noexcept { return connection_kind_; }

  // "{device type}/{connection kind}", e.g. glove/serial.
  [[nodiscard]] std::string text() const { return device_type_.text() + "/" + connection_kind_.text(); }

  // Device type first, then connection kind, each byte by byte.
  bool operator==(const PhysicalDriverKey&) const = default;
  std::strong_ordering operator<=>(const PhysicalDriverKey& other) const {
    if (const auto order = device_type_.text() <=> other.device_type_.text(); order != 0) {
      return order;
    }
    return connection_kind_.text() <=> other.connection_kind_.text();
  }

  friend std::ostream& operator<<(std::ostream& os, const PhysicalDriverKey& key) { return os << key.text(); }

 private:
  DeviceType device_type_;
  ConnectionType connection_kind_;
};

[[nodiscard]] inline std::string registry_key_text(const PhysicalDriverKey& key) { return key.text(); }

}  // namespace movra
