#include "algorithms/retargeting/bindings/testing/fake_capabilities.hpp"

#include <atomic>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "algorithm-adapter-hand/testing/stub_package.hpp"
#include "algorithms/native_package/loading/testing/test_adapter.hpp"
#include "platform/dynamic_library.hpp"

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
  received_artifacts.push_back(artifact != nullptr ? artifact->file.string() : std::string());
  return std::make_unique<EchoRetargeter>(on_step);
}

std::expected<std::unique_ptr<Calibrator>, NativePackageError> ScriptedAdapter::create_calibrator(
    const std::shared_ptr<const LoadedNativePackage>& /*package*/, const SourceId& /*source*/,
    const TargetId& /*target*/, const CalibrationManifest& /*manifest*/,
    const BoneConfiguration* /*bone_configuration*/) const {
  return std::unexpected(NativePackageError{"scripted adapter calibrates nothing"});
}

FakeCapabilitiesSpec hand_capabilities_spec(std::string package_id) {
  FakeCapabilitiesSpec recipe;
  recipe.package_id = std::move(package_id);
  recipe.retargeting.id = "hand-retarget";
  recipe.retargeting.version = "1.0";
  recipe.retargeting.supported_sources = {SourcePattern{"glove", json::Value::object()}};
  recipe.retargeting.supported_targets = {
      ManifestEndpoint::create("hand", std::nullopt, std::nullopt).value()};
  recipe.calibration.id = "hand-calibrate";
  recipe.calibration.version = "1.0";
  recipe.calibration.calibration_workflow = {CalibrationWorkflowStage{"open", "Open your hand", 1, false}};
  return recipe;
}

PackageCapabilities fake_capabilities(const std::filesystem::path& dir, const FakeCapabilitiesSpec& recipe) {
  static std::atomic<int> counter{0};
  const std::filesystem::path library =
      dir / ("fake_capabilities_" + std::to_string(counter.fetch_add(1)) + ".so");
  std::filesystem::copy_file(hand::testing::stub_library(hand::testing::StubVariant::Full), library);
  auto opened = platform::DynamicLibrary::open(library);
  if (!opened) {
    throw std::runtime_error("fake capabilities: " + opened.error());
  }
  LoadedNativePackage::Parts parts{stub_descriptor(dir, recipe.package_id, 2, 0),
                                   {},
                                   std::nullopt,
                                   nullptr,
                                   recipe.adapter,
                                   std::move(*opened)};
  parts.descriptor.package_version = recipe.package_version;
  parts.descriptor.native_library = library;
  parts.manifests = {AlgorithmManifest{recipe.retargeting}, AlgorithmManifest{recipe.calibration}};
  if (recipe.store_entry) {
    parts.runtime_package =
        RuntimePackage{recipe.package_id, recipe.package_version, dir, nullptr, recipe.store_default};
  }
  return PackageCapabilities{recipe.retargeting, recipe.calibration, std::nullopt,
                             std::make_shared<const LoadedNativePackage>(std::move(parts))};
}

}  // namespace movra::algorithms::testing
