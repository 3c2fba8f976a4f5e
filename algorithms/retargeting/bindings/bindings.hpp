#pragma once
// Retargeting bindings: at SDK build every configured target is bound to the
// source that feeds it, the one package algorithm that drives it (or none:
// pass-through), and its calibration situation judged against the records
// already in the calibration store. The runtime creates one route per
// binding; the built-in skeleton route builds its binding through the same
// calibration step.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "algorithms/bone_config/bone_config.hpp"
#include "algorithms/calibration/store/error.hpp"
#include "algorithms/calibration/store/record.hpp"
#include "algorithms/config/config.hpp"
#include "algorithms/native_package/loading/loading.hpp"
#include "algorithms/retargeting/execution/calibration_query.hpp"
#include "algorithms/retargeting/manifest/manifest.hpp"
#include "core/config/records.hpp"
#include "core/ids/ids.hpp"

namespace movra {
class TypedRegistry;
}

namespace movra::algorithms {

// One loaded package's retargeting algorithm with the calibration algorithm
// that goes with it. Copies share the loaded package.
struct PackageCapabilities {
  RetargetingManifest retargeting;
  CalibrationManifest calibration;
  std::optional<BoneConfiguration> bone_configuration;
  std::shared_ptr<const LoadedNativePackage> package;

  [[nodiscard]] const std::string& package_id() const { return package->descriptor().package_id; }
  [[nodiscard]] const std::string& package_version() const { return package->descriptor().package_version; }
  // Whether the package came from the store as its current (default)
  // record; only such packages take part in binding resolution.
  [[nodiscard]] bool is_store_default() const {
    return package && package->runtime_package().has_value() && package->runtime_package()->is_default;
  }
};

// The calibration situation of a route.
struct BindingNotRequired {
  bool operator==(const BindingNotRequired&) const = default;
};
struct BindingStored {
  CalibrationRecord record;
  bool operator==(const BindingStored&) const = default;
};
struct BindingMissing {
  CalibrationManifest manifest;
  bool operator==(const BindingMissing&) const = default;
};
struct BindingIncompatible {
  CalibrationManifest manifest;
  bool operator==(const BindingIncompatible&) const = default;
};
struct BindingUnbound {
  bool operator==(const BindingUnbound&) const = default;
};

// The alternatives in tag order: NotRequired (the workflow has no stage),
// Stored (a stored record fits), Missing (none fits, or a fresh calibration
// is forced), Incompatible (records match, none has an acceptable
// calibration version), Unbound (no algorithm: pass-through).
using BindingCalibration =
    std::variant<BindingNotRequired, BindingStored, BindingMissing, BindingIncompatible, BindingUnbound>;

enum class BindingCalibrationKind : std::uint8_t {
  NotRequired = 0,
  Stored = 1,
  Missing = 2,
  Incompatible = 3,
  Unbound = 4,
};

[[nodiscard]] inline BindingCalibrationKind kind_of_calibration(
    const BindingCalibration& calibration) noexcept {
  return static_cast<BindingCalibrationKind>(calibration.index());
}

struct RetargetingBinding {
  BindingCalibration calibration;
  std::string source;
  TargetId target;
  std::optional<PackageCapabilities> capabilities;      // absent for pass-through
  std::optional<BoneConfiguration> bone_configuration;  // the built-in skeleton's only
  bool pass_through = false;
};

class RetargetingBindingError {
 public:
  enum class Kind : std::uint8_t {
    DuplicateTarget,
    MissingSource,
    UnknownAlgorithm,
    AmbiguousAlgorithm,
    UnsupportedRoute,
    SourcePatternFailed,
    CalibrationLookupFailed,
    TooManyAlgorithms,
  };

  [[nodiscard]] static RetargetingBindingError duplicate_target(const TargetId& target);
  [[nodiscard]] static RetargetingBindingError missing_source(const TargetId& target);
  [[nodiscard]] static RetargetingBindingError unknown_algorithm(std::string algorithm_id);
  [[nodiscard]] static RetargetingBindingError ambiguous_algorithm(std::string algorithm_id,
                                                                   std::vector<std::string> reasons);
  [[nodiscard]] static RetargetingBindingError unsupported_route(std::string algorithm_id, std::string source,
                                                                 const TargetId& target);
  [[nodiscard]] static RetargetingBindingError source_pattern_failed(std::string source, std::string reason);
  [[nodiscard]] static RetargetingBindingError calibration_lookup_failed(std::string reason);
  [[nodiscard]] static RetargetingBindingError too_many_algorithms(const TargetId& target);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The text the SDK build fails with, e.g.
  // "duplicate target configuration: hand.~.left".
  [[nodiscard]] const std::string& message() const noexcept { return message_; }

  bool operator==(const RetargetingBindingError&) const = default;

 private:
  RetargetingBindingError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// What the calibration step reads besides the route: the records of the
// store as read at build, the calibration settings and the capture force.
struct BindingCalibrationInputs {
  std::span<const CalibrationRecord> records;
  CalibrationConfig calibration;
  bool capture_force = false;
};

// The query setters; each replaces what the query held.
void set_query_package(CalibrationRecordQuery& query, std::optional<std::string> package_id,
                       std::optional<std::string> package_version);
// Both bounds to one version: only that version is accepted.
void set_query_calibration_version(CalibrationRecordQuery& query, std::optional<std::string> version);
void set_query_bone_configuration(CalibrationRecordQuery& query, std::optional<std::string> source,
                                  std::optional<std::string> fingerprint);

struct CalibrationRecordLookup {
  enum class Outcome : std::uint8_t { Found, None, NoneAccepted };
  Outcome outcome = Outcome::None;
  std::optional<CalibrationRecord> record;  // Found only
};

// Records matching the query's identity fields are candidates; those without
// a calibration version are skipped, the rest must lie within the bounds
// (PEP 440, inclusive). The latest created_at wins (total order), ties to
// the smaller record_id. A candidate's version or a bound that is not PEP 440
// fails with InvalidVersion; records that match nothing are never parsed.
[[nodiscard]] std::expected<CalibrationRecordLookup, CalibrationStoreError> find_calibration_record(
    std::span<const CalibrationRecord> records, const CalibrationRecordQuery& query);

// The calibration step of one route: NotRequired for a workflow without
// stages (nothing read), Missing under a force flag (no lookup), else the
// store lookup's verdict.
[[nodiscard]] std::expected<BindingCalibration, RetargetingBindingError> resolve_binding_calibration(
    const PackageCapabilities& capabilities, const SourceId& source, const TargetId& target,
    const BindingCalibrationInputs& inputs, const BoneConfiguration* bone_configuration);

// A route that already matched its source and target (the built-in
// skeleton's): not pass-through, carrying the bone configuration.
[[nodiscard]] std::expected<RetargetingBinding, RetargetingBindingError> build_retargeting_binding(
    const SourceId& source, const TargetId& target, const PackageCapabilities& capabilities,
    const BindingCalibrationInputs& inputs, BoneConfiguration bone_configuration);

// One binding per configured target, in configuration order, or the first
// error. Only enabled devices count as sources; only capabilities of store
// default packages take part.
[[nodiscard]] std::expected<std::vector<RetargetingBinding>, RetargetingBindingError>
resolve_retargeting_bindings(std::span<const Target> targets, std::span<const DeviceSpec> devices,
                             const TypedRegistry& matchers, std::span<const PackageCapabilities> capabilities,
                             const BindingCalibrationInputs& inputs);

}  // namespace movra::algorithms
