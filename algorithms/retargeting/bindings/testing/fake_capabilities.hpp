#pragma once
// Package capabilities for tests: a loaded package whose library is a copy of
// the stand-in hand library (nothing in it is called) and whose descriptor
// and store entry the test chooses.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/retargeting/bindings/bindings.hpp"

namespace movra::algorithms::testing {

// An adapter whose retargeter creation is scripted: it requires the given
// artifact, refuses with the given text, or notes the artifact path it was
// handed and gives a retargeter that echoes its input.
class ScriptedAdapter final : public NativeAbiAdapter {
 public:
  std::optional<std::string> required_artifact;
  std::optional<std::string> refusal;
  mutable std::vector<std::string> received_artifacts;  // absolute paths, "" for none
  // Called by each step of a retargeter made after it was set (to hold a
  // step on a latch, say).
  std::function<void()> on_step;
  // Called by each creation of a retargeter, before it is made.
  std::function<void()> on_create;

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
};

struct FakeCapabilitiesSpec {
  std::string package_id = "pkg";
  std::string package_version = "1.0.0";
  // Whether the package has a store entry, and whether it is the default.
  bool store_entry = true;
  bool store_default = true;
  RetargetingManifest retargeting{};
  CalibrationManifest calibration{};
  std::shared_ptr<const NativeAbiAdapter> adapter{};  // none: nothing may be created
};

// The retargeting manifest "hand-retarget" version "1.0" serving every
// "glove" source and hand targets of any side; the calibration manifest
// "hand-calibrate" version "1.0" with one stage "open".
[[nodiscard]] FakeCapabilitiesSpec hand_capabilities_spec(std::string package_id = "pkg");

// `dir` receives the library copy; it must outlive the package.
[[nodiscard]] PackageCapabilities fake_capabilities(const std::filesystem::path& dir,
                                                    const FakeCapabilitiesSpec& recipe);

}  // namespace movra::algorithms::testing
