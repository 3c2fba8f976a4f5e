#include "algorithms/native_package/loading/testing/scripted_adapter.hpp"

#include <utility>

namespace movra::algorithms::testing {
namespace {

class EchoRetargeter final : public Retargeter {
 public:
  explicit EchoRetargeter(std::function<void()> on_step) : on_step_(std::move(on_step)) {}

  [[nodiscard]] std::expected<RetargetingStepOutput, std::string> step(
      const json::Value& input, const RetargetingStepContext& /*context*/) override {
    if (on_step_) {
      on_step_();
    }
    RetargetingStepOutput output;
    output.command = input;
    return output;
  }

 private:
  std::function<void()> on_step_;
};

}  // namespace

AbiIdentity ScriptedAdapter::abi_identity() const { return *AbiIdentity::create("movra_hand", 2, 0); }

std::vector<TargetType> ScriptedAdapter::target_types() const { return {TargetType::create("hand").value()}; }

std::expected<void, std::string> ScriptedAdapter::resolve_target_side(const Target& /*target*/) const {
  return {};
}

std::expected<std::unique_ptr<NativePackage>, NativePackageError> ScriptedAdapter::load_package(
    const ValidatedNativePackage& /*descriptor*/, const platform::DynamicLibrary& /*library*/) const {
  return std::unexpected(NativePackageError{"scripted adapter loads nothing"});
}

std::optional<std::string> ScriptedAdapter::required_calibration_artifact(
    const std::shared_ptr<const LoadedNativePackage>& /*package*/,
    const RetargetingManifest& /*manifest*/) const {
  return required_artifact;
}

std::expected<std::unique_ptr<Retargeter>, NativePackageError> ScriptedAdapter::create_retargeter(
    const std::shared_ptr<const LoadedNativePackage>& /*package*/, const SourceId& /*source*/,
    const TargetId& /*target*/, const RetargetingManifest& /*manifest*/,
    const ValidatedCalibrationArtifact* artifact, const BoneConfiguration* /*bone_configuration*/) const {
  if (on_create) {
    on_create();
  }
  if (refusal) {
    return std::unexpected(NativePackageError{*refusal});
  }
  if (retargeters) {
    return retargeters();
  }
  received_artifacts.push_back(artifact != nullptr ? artifact->file.string() : std::string());
  return std::make_unique<EchoRetargeter>(on_step);
}

std::expected<std::unique_ptr<Calibrator>, NativePackageError> ScriptedAdapter::create_calibrator(
    const std::shared_ptr<const LoadedNativePackage>& /*package*/, const SourceId& source,
    const TargetId& target, const CalibrationManifest& /*manifest*/,
    const BoneConfiguration* /*bone_configuration*/) const {
  if (!calibrators) {
    return std::unexpected(NativePackageError{"no calibrator scripted"});
  }
  return calibrators(source, target);
}

}  // namespace movra::algorithms::testing
