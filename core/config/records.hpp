// The typed records of the SDK configuration, read from and written to JSON.
//
// Reading enforces only the shape of each record (JSON kinds, required
// members, what happens to members that are not fields) and the identifier
// rules of single fields; rules that span fields or records are checked by
// normalization.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/ids/ids.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"

namespace movra {

// How a device is reached: a kind plus the kind's own parameters.
struct ConnectionSpec {
  ConnectionType kind;
  json::Object options;  // every member of the connection object but "kind"

  static json::Read<ConnectionSpec> from_value(const json::Node& node);
  static json::Read<ConnectionSpec> from_value(const json::Value& value) {
    return from_value(json::Node(value));
  }
  json::Value to_value() const;
  bool operator==(const ConnectionSpec&) const = default;
};

// One configured physical device.
struct DeviceSpec {
  DeviceType type;
  std::optional<std::string> name;
  std::optional<std::string> side;
  SourceId source;
  ConnectionSpec connection;
  json::Value settings;  // null when absent; must be an object (see check_settings_object)
  bool enabled = true;

  static json::Read<DeviceSpec> from_value(const json::Node& node);
  static json::Read<DeviceSpec> from_value(const json::Value& value) { return from_value(json::Node(value)); }
  json::Value to_value() const;
  // For records assembled in code: "device settings must be an object".
  std::expected<void, std::string> check_settings_object() const;
  bool operator==(const DeviceSpec&) const = default;
};

// One algorithm package chosen for a target.
struct TargetAlgorithm {
  std::string id;

  static json::Read<TargetAlgorithm> from_value(const json::Node& node);
  static json::Read<TargetAlgorithm> from_value(const json::Value& value) {
    return from_value(json::Node(value));
  }
  json::Value to_value() const;
  bool operator==(const TargetAlgorithm&) const = default;
};

// One robot hand target of retargeting.
struct Target {
  TargetType type;
  std::optional<std::string> name;
  std::optional<Side> side;
  std::optional<SourceId> source;
  json::Object source_constraints;  // "_source_constraints": written by the compiler only
  std::vector<TargetAlgorithm> algorithms;

  static json::Read<Target> from_value(const json::Node& node);
  static json::Read<Target> from_value(const json::Value& value) { return from_value(json::Node(value)); }
  json::Value to_value() const;
  // Reserved name, then identity, then algorithm ids; the first failure text.
  std::expected<void, std::string> validate() const;
  bool operator==(const Target&) const = default;
};

// The debug trace settings.
struct DebugConfig {
  std::vector<std::string> modules;
  std::string detail = "summary";
  std::optional<std::uint32_t> sample_rate;

  static json::Read<DebugConfig> from_value(const json::Node& node);
  static json::Read<DebugConfig> from_value(const json::Value& value) {
    return from_value(json::Node(value));
  }
  json::Value to_value() const;
  // Detail, then each module in order, then the sample rate; changes nothing.
  std::expected<void, std::string> validate() const;
  bool operator==(const DebugConfig&) const = default;
};

// The whole SDK configuration.
struct MovraConfig {
  std::vector<Target> targets;
  std::vector<DeviceSpec> devices;
  std::optional<DebugConfig> debug;
  json::Object extensions;  // every top-level member but "targets", "devices" and "debug"
  std::optional<std::filesystem::path> data_root;  // never read from nor written to JSON

  static json::Read<MovraConfig> from_value(const json::Node& node);
  static json::Read<MovraConfig> from_value(const json::Value& value) {
    return from_value(json::Node(value));
  }
  json::Value to_value() const;
  bool operator==(const MovraConfig&) const = default;

  // Reads the compiled configuration, fixes its data root and validates it;
  // any failure is the message text.
  static std::expected<MovraConfig, std::string> normalize(const json::Value& compiled,
                                                           std::filesystem::path data_root);
  // Fills an absent data root from the environment; a present one is kept.
  std::expected<void, std::string> freeze_data_root();
  // The rules that span fields and records, in a fixed order; the first
  // failing rule's text.
  std::expected<void, std::string> validate() const;
  // The first enabled device whose source text equals `source` exactly.
  const DeviceSpec* enabled_device_by_source(std::string_view source) const;
  // The module section stored under exactly `key`.
  const json::Value* extension(std::string_view key) const;
  void set_extension(std::string key, json::Value value);
};

}  // namespace movra
