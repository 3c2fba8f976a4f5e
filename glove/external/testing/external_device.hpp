#pragma once
// An external glove's device entry for the tests of its driver and factory.

#include <optional>
#include <string>

#include "core/config/records.hpp"

namespace movra::testing {

// Type "glove", name "main", connection `kind` without options, and
// settings.side when `settings_side` is given.
inline DeviceSpec external_device(const char* source, std::optional<std::string> settings_side,
                                  const char* kind = "external") {
  DeviceSpec device{.type = DeviceType::create("glove").value(),
                    .name = "main",
                    .side = settings_side,
                    .source = SourceId::create(source).value(),
                    .connection = ConnectionSpec{.kind = ConnectionType::create(kind).value(), .options = {}},
                    .settings = json::Value(json::Object{}),
                    .enabled = true};
  if (settings_side) device.settings["side"] = *settings_side;
  return device;
}

}  // namespace movra::testing
