#pragma once
// The adapter tests script: the ABI "movra_hand" 2.0 for hand targets of any
// side, a required artifact, and the retargeters and calibrators it creates.
// It loads nothing: the tests hand it to a package they build themselves.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/native_package/loading/loading.hpp"

namespace movra::algorithms::testing {

// Makes the calibrator of one create_calibrator call, or refuses it.
using CalibratorFactory = std::function<std::expected<std::unique_ptr<Calibrator>, NativePackageError>(
    const SourceId& source, const TargetId& target)>;

// A retargeter creation runs on_create, then refuses with `refusal`, or
// gives the retargeter `retargeters` makes; without one, it notes the
// artifact path it was handed and gives a retargeter that echoes its input.
class ScriptedAdapter final : public NativeAbiAdapter {
 public:
  std::optional<std::string> required_artifact;
  std::optional<std::string> refusal;
  mutable std::vector<std::string> received_artifacts;  // absolute paths, "" for none
  // Called by each step of an echoing retargeter made after it was set (to
  // hold a step on a latch, say).
  std::function<void()> on_step;
  // Called by each creation of a retargeter, before it is made.
  std::function<void()> on_create;
  // Makes the retargeter of each create_retargeter call instead of the echo.
  std::function<std::unique_ptr<Retargeter>()> retargeters;
  CalibratorFactory calibrators;  // empty: creation fails with "no calibrator scripted"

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

}  // namespace movra::algorithms::testing
