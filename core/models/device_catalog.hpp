// The device catalog: the read-only list of the sources an SDK instance
// serves, each with the targets fed by it, derived once from the normalized
// configuration and handed to the application as JSON.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/config/records.hpp"
#include "core/ids/ids.hpp"
#include "core/json/writer.hpp"

namespace movra {

// One configured target as the catalog lists it.
struct DeviceCatalogTarget {
  std::string type;
  std::optional<std::string> name;
  std::optional<std::string> side;
  TargetId target_id;

  // Throws InvariantFailure("target id inputs must be valid") for a target
  // that did not pass Target::validate; normalized targets always have.
  static DeviceCatalogTarget from_target(const Target& target);

  // {"type", "name" (null when absent), "side" (null when absent),
  // "target_id" (the canonical text)}.
  void write_json(json::TextWriter& out) const;
  std::string to_json_text() const;

  bool operator==(const DeviceCatalogTarget&) const = default;
};

// One enabled configured device with the targets whose source is its source.
struct DeviceCatalogSource {
  std::string type;
  std::optional<std::string> name;
  std::optional<std::string> side;
  std::string source_id;
  std::vector<DeviceCatalogTarget> targets;  // in configuration order

  // Lists every target of `targets` whose source equals the device's source
  // byte for byte. Does not look at `enabled`: build_device_catalog skips
  // disabled devices before it gets here.
  static DeviceCatalogSource from_device(std::span<const Target> targets, const DeviceSpec& device);
  static DeviceCatalogSource from_device(const MovraConfig& config, const DeviceSpec& device) {
    return from_device(config.targets, device);
  }

  // {"type", "name" (null when absent), "side" (null when absent),
  // "source_id", "targets" (array of target objects)}.
  void write_json(json::TextWriter& out) const;
  std::string to_json_text() const;

  bool operator==(const DeviceCatalogSource&) const = default;
};

// In the configuration order of the devices.
using DeviceCatalog = std::vector<DeviceCatalogSource>;

// One entry per enabled device of a normalized configuration.
DeviceCatalog build_device_catalog(const MovraConfig& config);

// The catalog as a JSON array of source objects in catalog order ("[]" when
// empty).
void write_device_catalog_json(json::TextWriter& out, const DeviceCatalog& catalog);
std::string device_catalog_json(const DeviceCatalog& catalog);

// Reaches the catalog an instance keeps, through the guard its runtime lock
// gives: the state behind the guard holds it as `device_catalog`.
struct KeptDeviceCatalog {
  template <class Guard>
  const DeviceCatalog& operator()(const Guard& guard) const {
    return guard->device_catalog;
  }
};

// A copy of an instance's kept catalog. `runtime.lock()` admits the call
// and returns std::expected of a guard; its refusal (the instance closing
// or closed) is returned unchanged. The lock is held only while the copy is
// made, so the copy stays valid whatever the instance does afterwards. Safe
// from any application thread, as far as the runtime's lock is.
template <class Runtime, class CatalogOf = KeptDeviceCatalog>
auto device_catalog(Runtime& runtime, CatalogOf catalog_of = {})
    -> std::expected<DeviceCatalog, typename std::remove_cvref_t<decltype(runtime.lock())>::error_type> {
  auto guard = runtime.lock();
  if (!guard) return std::unexpected(std::move(guard).error());
  DeviceCatalog copy = catalog_of(*guard);
  // The guard is released when this frame ends, after the copy is made.
  return copy;
}

}  // namespace movra
