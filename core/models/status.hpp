// The status of one device as published on its "device/{}/status" topic,
// and the condensed form of it that the health snapshot lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace movra {

struct DeviceStatus {
  std::string device_type;  // "glove" for gloves
  bool connected = false;
  bool stale = false;
  // The producer's monotonic time in seconds when the status was taken.
  double timestamp = 0.0;
  std::optional<std::string> last_error;
  std::uint64_t reconnect_count = 0;
  json::Object fields;  // producer details, ordered by key

  // The qualified name the topic store reports in type mismatches.
  static constexpr std::string_view type_name() { return "movra_sdk_core::models::status::DeviceStatus"; }

  // {"device_type", "connected", "stale", "timestamp", "last_error" (null
  // when absent), "reconnect_count", "fields"}; a non-finite timestamp is
  // null.
  void write_json(json::TextWriter& out) const;
  std::string to_json_text() const;

  // The same seven members as a JSON object value (so in key order).
  json::Value serialize() const;

  bool operator==(const DeviceStatus&) const = default;
};

// A device's entry in the health snapshot.
struct DeviceHealth {
  bool connected = false;
  bool stale = false;
  std::optional<std::string> last_error;

  static DeviceHealth from_status(const DeviceStatus& status);

  // {"connected", "stale", "last_error" (null when absent)}.
  void write_json(json::TextWriter& out) const;
  std::string to_json_text() const;

  bool operator==(const DeviceHealth&) const = default;
};

}  // namespace movra
