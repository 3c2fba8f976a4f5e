#pragma once
// A directly attached glove's settings object as the driver, the glove module
// and the configuration's glove preparation read it: its side, its canonical
// serial number and, once resolved, its whole identity.

#include <expected>
#include <optional>
#include <string>

#include "core/errors/device_runtime_error.hpp"
#include "core/json/value.hpp"
#include "glove/payload/payload.hpp"
#include "glove/serial/direct/device_info.hpp"

namespace movra {

struct GloveSettings {
  std::optional<GloveSide> side;
  std::optional<std::string> canonical_sn;  // non-empty when present
  // Present only when every identity key was given; its canonical_sn and
  // hand copy the fields above.
  std::optional<GloveDeviceInfo> identity;

  // The first failing rule decides; every failure is a DeviceRuntimeError
  // without cause. A value that is not an object reads as an empty object.
  [[nodiscard]] static std::expected<GloveSettings, DeviceRuntimeError> parse(const json::Value& settings);

  bool operator==(const GloveSettings&) const = default;
};

}  // namespace movra
