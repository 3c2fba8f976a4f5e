#pragma once
// The adapter list, the target type handler over it, and loading: a
// validated package becomes a shared LoadedNativePackage whose three entry
// points check every request before its adapter is called.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/native_package/loading/native_package.hpp"
#include "core/registry/module.hpp"

namespace movra::algorithms {

struct NativeAbiAdapterRegistration {
  std::string family;
  std::uint32_t major = 0;
  std::uint32_t minimum_minor = 0;
  std::shared_ptr<const NativeAbiAdapter> adapter;  // shared by every copy of the list
};

// In registration order; filled once while an instance is created.
using NativeAbiAdapterList = std::vector<NativeAbiAdapterRegistration>;

// Appends `adapter`. Refused: no target type; a target type an earlier
// adapter serves; a second adapter for one family and major.
[[nodiscard]] std::expected<void, NativePackageError> register_native_abi_adapter(
    NativeAbiAdapterList& list, std::shared_ptr<const NativeAbiAdapter> adapter);

// Lets the core accept the target types the adapters serve; registered by
// the algorithms module under "native-abi-adapters".
class NativeAdapterTargetTypeHandler final : public TargetTypeHandler {
 public:
  explicit NativeAdapterTargetTypeHandler(NativeAbiAdapterList adapters) : adapters_(std::move(adapters)) {}

  [[nodiscard]] bool supports_target_type(std::string_view target_type) const override;
  // The first adapter serving the target's type answers. Stops with
  // InvariantFailure for a type no adapter serves (the core never asks).
  [[nodiscard]] std::optional<std::string> validate_target(const Target& target) const override;

 private:
  NativeAbiAdapterList adapters_;
};

// An algorithm id with an optional version; an absent version matches only
// an absent version.
struct AlgorithmSelection {
  std::string id;
  std::optional<std::string> version;
};

// One loaded package, shared by every holder and immutable. The last holder's
// drop releases, in this order: the package object (which may call into the
// library), the descriptor, manifests and adapter, the library (unloaded),
// then the runtime package with its store lease. So the library outlives
// every object made from it and the lease outlives the library.
class LoadedNativePackage : public std::enable_shared_from_this<LoadedNativePackage> {
 public:
  struct Parts {
    ValidatedNativePackage descriptor;
    std::vector<AlgorithmManifest> manifests;
    std::optional<RuntimePackage> runtime_package;
    std::unique_ptr<NativePackage> package;
    std::shared_ptr<const NativeAbiAdapter> adapter;
    platform::DynamicLibrary library;
  };
  explicit LoadedNativePackage(Parts parts);
  ~LoadedNativePackage();
  LoadedNativePackage(const LoadedNativePackage&) = delete;
  LoadedNativePackage& operator=(const LoadedNativePackage&) = delete;

  [[nodiscard]] const ValidatedNativePackage& descriptor() const noexcept { return descriptor_->value; }
  [[nodiscard]] const std::vector<AlgorithmManifest>& manifests() const noexcept {
    return descriptor_->manifests;
  }
  [[nodiscard]] const std::optional<RuntimePackage>& runtime_package() const noexcept {
    return runtime_package_;
  }
  [[nodiscard]] const NativePackage& package() const noexcept { return *package_; }
  [[nodiscard]] const NativeAbiAdapter& adapter() const noexcept { return *descriptor_->adapter; }
  [[nodiscard]] const platform::DynamicLibrary& library() const noexcept { return library_; }

  // The artifact the selected retargeting algorithm needs, if any.
  [[nodiscard]] std::expected<std::optional<std::string>, NativePackageError> required_calibration_artifact(
      const AlgorithmSelection& algorithm) const;
  // A retargeter for one retargeting stage; the manifest must support the
  // target, a required artifact must be given under its path, and a bone
  // configuration must still have its frozen fingerprint.
  [[nodiscard]] std::expected<std::unique_ptr<Retargeter>, NativePackageError> create_retargeter(
      const SourceId& source, const TargetId& target, const AlgorithmSelection& algorithm,
      const ValidatedCalibrationArtifact* artifact, const BoneConfiguration* bone_configuration) const;
  // A calibrator for one calibration job.
  [[nodiscard]] std::expected<std::unique_ptr<Calibrator>, NativePackageError> create_calibrator(
      const SourceId& source, const TargetId& target, const AlgorithmSelection& algorithm,
      const BoneConfiguration* bone_configuration) const;

 private:
  // Released together, after the package object and before the library.
  struct Description {
    ValidatedNativePackage value;
    std::vector<AlgorithmManifest> manifests;
    std::shared_ptr<const NativeAbiAdapter> adapter;
  };

  std::unique_ptr<Description> descriptor_;
  std::optional<RuntimePackage> runtime_package_;
  std::unique_ptr<NativePackage> package_;
  platform::DynamicLibrary library_;
};

// Loads one validated package with its store lease (none for the SDK-private
// skeleton package). On failure nothing stays loaded, and the descriptor and
// the lease are released before the error returns.
[[nodiscard]] std::expected<std::shared_ptr<const LoadedNativePackage>, NativePackageError>
load_native_package(const NativeAbiAdapterList& adapters, ValidatedNativePackage descriptor,
                    std::optional<RuntimePackage> runtime_package);

// The version as messages write it: "<unversioned>" when absent.
[[nodiscard]] std::string version_text(const std::optional<std::string>& version);

}  // namespace movra::algorithms
