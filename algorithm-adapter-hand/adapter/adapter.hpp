#pragma once
// The native ABI adapter of the movra_hand family, major 2 (packages of
// minor 0 and above), for robot hand targets of type "hand".

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/native_package/loading/loading.hpp"

namespace movra::hand {

class MovraHandPackage;

class MovraHandAdapter final : public algorithms::NativeAbiAdapter {
 public:
  MovraHandAdapter();

  [[nodiscard]] algorithms::AbiIdentity abi_identity() const override { return identity_; }
  [[nodiscard]] std::vector<TargetType> target_types() const override;
  // "left" or "right", exactly.
  [[nodiscard]] std::expected<void, std::string> resolve_target_side(const Target& target) const override;
  [[nodiscard]] std::expected<std::unique_ptr<algorithms::NativePackage>, algorithms::NativePackageError>
  load_package(const algorithms::ValidatedNativePackage& descriptor,
               const platform::DynamicLibrary& library) const override;
  // "artifacts/hand_system.yaml" when a calibration manifest of the package
  // has a workflow stage; the retargeting manifest is not consulted.
  [[nodiscard]] std::optional<std::string> required_calibration_artifact(
      const std::shared_ptr<const algorithms::LoadedNativePackage>& package,
      const algorithms::RetargetingManifest& manifest) const override;
  // The artifact rule ("movra_hand retargeter requires validated calibration
  // artifact {path}", "... requires calibration artifact {path}, received
  // {path}"), then create_hand_retargeter.
  [[nodiscard]] std::expected<std::unique_ptr<algorithms::Retargeter>, algorithms::NativePackageError>
  create_retargeter(const std::shared_ptr<const algorithms::LoadedNativePackage>& package,
                    const SourceId& source, const TargetId& target,
                    const algorithms::RetargetingManifest& manifest,
                    const algorithms::ValidatedCalibrationArtifact* artifact,
                    const algorithms::BoneConfiguration* bone_configuration) const override;
  [[nodiscard]] std::expected<std::unique_ptr<algorithms::Calibrator>, algorithms::NativePackageError>
  create_calibrator(const std::shared_ptr<const algorithms::LoadedNativePackage>& package,
                    const SourceId& source, const TargetId& target,
                    const algorithms::CalibrationManifest& manifest,
                    const algorithms::BoneConfiguration* bone_configuration) const override;

 private:
  algorithms::AbiIdentity identity_;
};

// The adapter list of an SDK instance: the hand adapter, registered into an
// empty list. A refusal is a broken invariant ("movra_hand is the sole
// adapter for its ABI family and major").
[[nodiscard]] algorithms::NativeAbiAdapterList native_abi_adapters();

// The hand package of a loaded package; stops with "movra_hand adapter must
// retain its package type" when another adapter's package is handed in.
[[nodiscard]] const MovraHandPackage& hand_package_of(const algorithms::LoadedNativePackage& package);

}  // namespace movra::hand
