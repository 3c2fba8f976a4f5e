#pragma once
// An adapter that loads any stand-in hand library variant.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/native_package/loading/loading.hpp"
#include "algorithms/native_package/loading/testing/scripted_adapter.hpp"

namespace movra::algorithms::testing {

struct TestAdapterOptions {
  std::string family = "movra_hand";
  std::uint32_t major = 2;
  std::uint32_t minimum_minor = 0;
  std::vector<std::string> target_types = {"hand"};
  std::vector<ManifestSource> manifests = {ManifestSource::Retargeting, ManifestSource::Calibration};
  // load_package fails with this text.
  std::optional<std::string> load_failure{};
  // What required_calibration_artifact answers.
  std::optional<std::string> required_artifact{};
  // Where the package object notes its release ("package object released").
  std::optional<std::filesystem::path> log{};
};

// Loads a stand-in hand library: the reported ABI from mh_abi_version_*,
// the manifests from the manifest texts, and an SDK object from mh_sdk_create
// that the package object destroys when it goes. Counts calls of its
// creation operations, so tests can see that a check stopped before them.
class TestAdapter final : public NativeAbiAdapter {
 public:
  explicit TestAdapter(TestAdapterOptions options) : options_(std::move(options)) {}

  [[nodiscard]] AbiIdentity abi_identity() const override;
  [[nodiscard]] std::vector<TargetType> target_types() const override;
  [[nodiscard]] std::expected<void, std::string> resolve_target_side(const Target& target) const override;
  [[nodiscard]] std::expected<std::unique_ptr<NativePackage>, NativePackageError> load_package(
      const ValidatedNativePackage& descriptor, const platform::DynamicLibrary& library) const override;
  [[nodiscard]] std::optional<std::string> required_calibration_artifact(
      const std::shared_ptr<const LoadedNativePackage>& package,
      const RetargetingManifest& manifest) const override;
  [[nodiscard]] std::expected<std::unique_ptr<Retargeter>, NativePackageError> create_retargeter(
      const std::shared_ptr<const LoadedNativePackage>& package, const SourceId& source,
      const TargetId& target, const RetargetingManifest& manifest,
      const ValidatedCalibrationArtifact* artifact,
      const BoneConfiguration* bone_configuration) const override;
  [[nodiscard]] std::expected<std::unique_ptr<Calibrator>, NativePackageError> create_calibrator(
      const std::shared_ptr<const LoadedNativePackage>& package, const SourceId& source,
      const TargetId& target, const CalibrationManifest& manifest,
      const BoneConfiguration* bone_configuration) const override;

  mutable std::atomic<int> retargeters_created{0};
  mutable std::atomic<int> calibrators_created{0};

 private:
  TestAdapterOptions options_;
};

}  // namespace movra::algorithms::testing
