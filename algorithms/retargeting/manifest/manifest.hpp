#pragma once
// Algorithm manifests: what a native package says about each algorithm it
// offers (retargeting onto robot hand targets, or calibration with its
// capture stages). This is the system's one reader of them: package loading,
// binding resolution, target inference and capture planning all take the
// records built here.

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ids/ids.hpp"
#include "core/json/value.hpp"

namespace movra {
class TypedRegistry;
}

namespace movra::algorithms {

enum class AlgorithmManifestKind : std::uint8_t {
  Retargeting = 0,  // "retargeting"
  Calibration = 1,  // "calibration"
};

[[nodiscard]] std::string_view to_text(AlgorithmManifestKind kind) noexcept;
std::ostream& operator<<(std::ostream& os, AlgorithmManifestKind kind);

// One "supported_sources" entry: a device type, and the "name" and "side"
// members the entry gave (non-empty JSON strings), handed unchanged to the
// device type's source pattern matcher.
struct SourcePattern {
  std::string kind;
  json::Value fields = json::Value::object();

  bool operator==(const SourcePattern&) const = default;
};

// One "supported_targets" entry, kept as read.
struct ManifestEndpoint {
  std::string kind;
  std::optional<std::string> name;
  std::optional<std::string> side;

  // Kind, name and side must form a target identifier (each a target
  // segment); the refused segment otherwise.
  [[nodiscard]] static std::expected<ManifestEndpoint, InvalidIdentifier> create(
      std::string kind, std::optional<std::string> name, std::optional<std::string> side);

  bool operator==(const ManifestEndpoint&) const = default;
};

struct CalibrationWorkflowStage {
  std::string id;
  std::string prompt;  // kept as written
  std::uint64_t sample_count = 1;
  bool optional = false;

  bool operator==(const CalibrationWorkflowStage&) const = default;
};

struct RetargetingManifest {
  std::string id;
  std::optional<std::string> version;
  std::optional<json::Value> metadata;  // an object, copied unchanged
  std::vector<SourcePattern> supported_sources;
  std::vector<ManifestEndpoint> supported_targets;

  // True when an entry has the target's type and either no side or the
  // target's side; a target without a side only matches entries without
  // one. Names are not compared.
  [[nodiscard]] bool supports_target(const TargetId& target) const;

  bool operator==(const RetargetingManifest&) const = default;
};

struct CalibrationManifest {
  std::string id;
  std::optional<std::string> version;
  std::optional<json::Value> metadata;
  std::vector<CalibrationWorkflowStage> calibration_workflow;  // stages in manifest order

  bool operator==(const CalibrationManifest&) const = default;
};

struct AlgorithmManifest {
  std::variant<RetargetingManifest, CalibrationManifest> value;

  [[nodiscard]] AlgorithmManifestKind kind() const noexcept {
    return value.index() == 0 ? AlgorithmManifestKind::Retargeting : AlgorithmManifestKind::Calibration;
  }
  [[nodiscard]] const std::string& id() const;
  [[nodiscard]] const std::optional<std::string>& version() const;
  [[nodiscard]] const std::optional<json::Value>& metadata() const;
  // Null unless the manifest is of that kind.
  [[nodiscard]] const RetargetingManifest* retargeting() const { return std::get_if<0>(&value); }
  [[nodiscard]] const CalibrationManifest* calibration() const { return std::get_if<1>(&value); }

  bool operator==(const AlgorithmManifest&) const = default;
};

// Reads one manifest; the kind is the manifest's own "kind", checked first.
// Members no rule names are ignored at the top level. The first failed check
// gives the message; no partial manifest is returned.
[[nodiscard]] std::expected<AlgorithmManifest, std::string> parse_algorithm_manifest(json::Value value);

// The calibration kind's reader: the common fields, the refused
// retargeting-only members, then the workflow stages.
[[nodiscard]] std::expected<CalibrationManifest, std::string> parse_calibration_manifest(
    const json::Value& value);

// The entry readers of the two route lists, and the lists: each element in
// order, the first failure ending the list with its message.
[[nodiscard]] std::expected<SourcePattern, std::string> parse_supported_source(const json::Value& element);
[[nodiscard]] std::expected<ManifestEndpoint, std::string> parse_supported_target(const json::Value& element);
[[nodiscard]] std::expected<std::vector<SourcePattern>, std::string> collect_supported_sources(
    std::span<const json::Value> elements);
[[nodiscard]] std::expected<std::vector<ManifestEndpoint>, std::string> collect_supported_targets(
    std::span<const json::Value> elements);

// Member readers shared by the parsers, on one JSON object; `context` heads
// their messages.
// A required non-empty string: "{context} requires {key}" when absent or not
// a string, "{context} {key} must be a non-empty string" when empty.
[[nodiscard]] std::expected<std::string, std::string> manifest_string_field(const json::Value& object,
                                                                            std::string_view key,
                                                                            std::string_view context);
// Absent or null is none; "" is the non-empty text; another kind gives
// "{context} {key} must be a string when provided".
[[nodiscard]] std::expected<std::optional<std::string>, std::string> manifest_optional_string_field(
    const json::Value& object, std::string_view key, std::string_view context);
// "{context} has unsupported fields: {names}", the names outside `allowed`
// in byte order joined with ", ".
[[nodiscard]] std::expected<void, std::string> reject_unsupported_fields(
    const json::Value& object, std::span<const std::string_view> allowed, std::string_view context);

// Whether `source` (of `source_device_type`) matches the pattern. A pattern
// of another kind: false; one with no fields: true without asking anyone;
// else the "source_pattern_matcher" of the kind in the extension registry
// answers ("no source pattern matcher for {kind}" when there is none), its
// failure text passed on unchanged.
[[nodiscard]] std::expected<bool, std::string> match_source_pattern(const SourcePattern& pattern,
                                                                    const SourceId& source,
                                                                    std::string_view source_device_type,
                                                                    const TypedRegistry& registry);

}  // namespace movra::algorithms
