#pragma once
// The tables through which the SDK reaches native algorithm packages. The SDK
// never calls a native library itself: an adapter per ABI family and major
// knows the library's entry points and fills these tables, so a second family
// is one more registered adapter, not a change here. Every object behind the
// tables is shared between threads and must be safe to call from any of them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "algorithm-packages/manager/runtime.hpp"
#include "algorithms/calibration/store/artifact.hpp"
#include "algorithms/capture/sample/sample.hpp"
#include "algorithms/retargeting/execution/step.hpp"
#include "algorithms/retargeting/manifest/manifest.hpp"
#include "core/ids/ids.hpp"
#include "core/json/value.hpp"
#include "platform/dynamic_library.hpp"

namespace movra {
struct Target;
}

namespace movra::algorithms {

struct BoneConfiguration;  // algorithms/bone_config
class LoadedNativePackage;

// Every failure of package loading and of the adapters' operations.
struct NativePackageError {
  std::string message;

  bool operator==(const NativePackageError&) const = default;
};
std::ostream& operator<<(std::ostream& os, const NativePackageError& error);  // the message alone
std::string debug_text(const NativePackageError& error);  // NativePackageError { message: "…" }

// An ABI family with a version. For an adapter the minor is the lowest
// package minor it accepts; for a package its own minor.
class AbiIdentity {
 public:
  // "ABI family must be a non-empty ASCII identifier" unless the family
  // passes text::is_ascii_identifier.
  [[nodiscard]] static std::expected<AbiIdentity, NativePackageError> create(std::string family,
                                                                             std::uint32_t major,
                                                                             std::uint32_t minor);

  [[nodiscard]] const std::string& family() const noexcept { return family_; }
  [[nodiscard]] std::uint32_t major() const noexcept { return major_; }
  [[nodiscard]] std::uint32_t minor() const noexcept { return minor_; }
  // {"family", "major", "minor"}, in this order.
  [[nodiscard]] json::Value to_value() const;
  // "{family} {major}.{minor}"
  [[nodiscard]] std::string text() const;

  bool operator==(const AbiIdentity&) const = default;

 private:
  AbiIdentity(std::string family, std::uint32_t major, std::uint32_t minor)
      : family_(std::move(family)), major_(major), minor_(minor) {}

  std::string family_;
  std::uint32_t major_ = 0;
  std::uint32_t minor_ = 0;
};

// The checked description of one package folder, the input of loading.
struct ValidatedNativePackage {
  std::filesystem::path package_root;  // as passed to the reader
  std::string package_id;
  std::string package_version;  // SemVer text, checked by the reader
  std::string platform;
  std::string architecture;
  AbiIdentity abi;
  std::filesystem::path native_library;  // canonical, a regular file inside the package
  std::filesystem::path resource_root;   // canonical, a folder inside the package
};

// One package acquired from the package store, holding its share of the
// store's lease: while any share lives the store keeps the package's files.
// `is_default` tells whether the record was still the current one of its id
// once the lease was taken.
using RuntimePackage = packages::RuntimePackage;
using PackageLease = packages::PackageLease;

// The calibration artifact a route's record names, after the calibration
// store verified it.
struct ValidatedCalibrationArtifact {
  std::filesystem::path file;  // in the calibration store
  std::string relative_path;   // as the record writes it, e.g. "artifacts/hand_system.yaml"
};

// A calibrator works on algorithms/capture/sample's samples and hands its
// artifact over as the calibration store's CalibrationArtifact.
// A calibrator's failure. A native failure is AlgorithmFailed, displayed
// "calibration algorithm failed: {message}".
struct CalibrationExecutionError {
  enum class Kind : std::uint8_t {
    MissingOperator = 0,                    // "calibration requires an operator id"
    InvalidRequirement = 1,                 // "invalid calibration requirement: {}"
    InvalidStageSamples = 2,                // "invalid calibration stage samples: {}"
    MissingRecordNewRunsDisabled = 3,       // "missing calibration record and new runs are disabled"
    IncompatibleRecordNewRunsDisabled = 4,  // "incompatible calibration record and new runs are disabled"
    Store = 5,                              // "calibration store failed: {}" (the store error's text)
    AlgorithmFailed = 6,                    // "calibration algorithm failed: {}"
  };
  Kind kind = Kind::AlgorithmFailed;
  std::string message;  // the payload; unused by the kinds without one

  [[nodiscard]] std::string text() const;
};

struct CalibrationOutcome {
  CalibrationArtifact artifact;
  json::Value data = json::Value::object();
};

// The package's own view of itself.
class NativePackageInfo {
 public:
  virtual ~NativePackageInfo() = default;
  // The identity the native library reports.
  [[nodiscard]] virtual AbiIdentity abi_identity() const = 0;
  // In the order the package reports them.
  [[nodiscard]] virtual std::vector<AlgorithmManifest> algorithm_manifests() const = 0;
};

// The object an adapter's load_package returns, owned by the loaded package.
class NativePackage {
 public:
  virtual ~NativePackage() = default;
  [[nodiscard]] virtual const NativePackageInfo& info() const = 0;
  // The same object, for the adapter that made it to recover its own type.
  [[nodiscard]] virtual const void* as_any() const = 0;
};

// One retargeting stage of a route, driven by one route worker at a time.
class Retargeter {
 public:
  virtual ~Retargeter() = default;
  // `input`: the glove frame payload for the first stage, the previous
  // stage's command for the others.
  [[nodiscard]] virtual std::expected<RetargetingStepOutput, std::string> step(
      const json::Value& input, const RetargetingStepContext& context) = 0;
};

// One calibration job, driven by the calibration session thread.
class Calibrator {
 public:
  virtual ~Calibrator() = default;
  [[nodiscard]] virtual std::expected<CalibrationOutcome, CalibrationExecutionError> calibrate(
      std::span<const CaptureStageSample> samples, const SourceId& source, const TargetId& target) = 0;
};

// One ABI family and major. Operations 5 to 7 are reached only through the
// entry points of LoadedNativePackage, so the manifest is one of the
// package's own and the entry points' checks have passed.
class NativeAbiAdapter {
 public:
  virtual ~NativeAbiAdapter() = default;
  // Family, major and the lowest package minor it loads.
  [[nodiscard]] virtual AbiIdentity abi_identity() const = 0;
  // A new list of the target types it serves.
  [[nodiscard]] virtual std::vector<TargetType> target_types() const = 0;
  // Checks the side of a configured target of a served type.
  [[nodiscard]] virtual std::expected<void, std::string> resolve_target_side(const Target& target) const = 0;
  [[nodiscard]] virtual std::expected<std::unique_ptr<NativePackage>, NativePackageError> load_package(
      const ValidatedNativePackage& descriptor, const platform::DynamicLibrary& library) const = 0;
  // The package-relative artifact path the retargeting algorithm needs, if any.
  [[nodiscard]] virtual std::optional<std::string> required_calibration_artifact(
      const std::shared_ptr<const LoadedNativePackage>& package,
      const RetargetingManifest& manifest) const = 0;
  [[nodiscard]] virtual std::expected<std::unique_ptr<Retargeter>, NativePackageError> create_retargeter(
      const std::shared_ptr<const LoadedNativePackage>& package, const SourceId& source,
      const TargetId& target, const RetargetingManifest& manifest,
      const ValidatedCalibrationArtifact* artifact, const BoneConfiguration* bone_configuration) const = 0;
  [[nodiscard]] virtual std::expected<std::unique_ptr<Calibrator>, NativePackageError> create_calibrator(
      const std::shared_ptr<const LoadedNativePackage>& package, const SourceId& source,
      const TargetId& target, const CalibrationManifest& manifest,
      const BoneConfiguration* bone_configuration) const = 0;
};

}  // namespace movra::algorithms
