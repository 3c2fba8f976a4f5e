#include "algorithms/calibration/plan/testing/scripted_package.hpp"

#include <stdexcept>
#include <utility>

#include "algorithm-adapter-hand/testing/stub_package.hpp"
#include "platform/platform_info.hpp"

namespace movra::algorithms::testing {
namespace {

class ScriptedAdapter final : public NativeAbiAdapter {
 public:
  ScriptedAdapter(std::optional<std::string> required, CalibratorFactory calibrators)
      : required_(std::move(required)), calibrators_(std::move(calibrators)) {}

  [[nodiscard]] AbiIdentity abi_identity() const override { return *AbiIdentity::create("movra_hand", 2, 0); }
  [[nodiscard]] std::vector<TargetType> target_types() const override {
    return {*TargetType::create("hand")};
  }
  [[nodiscard]] std::expected<void, std::string> resolve_target_side(const Target&) const override {
    return {};
  }
  [[nodiscard]] std::expected<std::unique_ptr<NativePackage>, NativePackageError> load_package(
      const ValidatedNativePackage&, const platform::DynamicLibrary&) const override {
    return std::unexpected(NativePackageError{"scripted packages are not loaded"});
  }
  [[nodiscard]] std::optional<std::string> required_calibration_artifact(
      const std::shared_ptr<const LoadedNativePackage>&, const RetargetingManifest&) const override {
    return required_;
  }
  [[nodiscard]] std::expected<std::unique_ptr<Retargeter>, NativePackageError> create_retargeter(
      const std::shared_ptr<const LoadedNativePackage>&, const SourceId&, const TargetId&,
      const RetargetingManifest&, const ValidatedCalibrationArtifact*,
      const BoneConfiguration*) const override {
    return std::unexpected(NativePackageError{"no retargeter scripted"});
  }
  [[nodiscard]] std::expected<std::unique_ptr<Calibrator>, NativePackageError> create_calibrator(
      const std::shared_ptr<const LoadedNativePackage>&, const SourceId& source, const TargetId& target,
      const CalibrationManifest&, const BoneConfiguration*) const override {
    if (!calibrators_) return std::unexpected(NativePackageError{"no calibrator scripted"});
    return calibrators_(source, target);
  }

 private:
  std::optional<std::string> required_;
  CalibratorFactory calibrators_;
};

}  // namespace

ResolvedNativePackage scripted_package(ScriptedPackageOptions options) {
  const auto library_path = hand::testing::stub_library(hand::testing::StubVariant::Full);
  auto library = platform::DynamicLibrary::open(library_path);
  if (!library) throw std::runtime_error(library.error());

  ResolvedNativePackage package;
  package.retargeting.id = options.id + ".retargeting";
  package.calibration.id = options.id + ".calibration";
  package.calibration.version = options.calibration_version;
  package.calibration.metadata = options.calibration_metadata;
  package.calibration.calibration_workflow = std::move(options.stages);
  std::vector<AlgorithmManifest> manifests;
  if (options.has_retargeting_manifest) manifests.push_back({package.retargeting});
  manifests.push_back({package.calibration});

  ValidatedNativePackage descriptor{library_path.parent_path(),
                                    options.id,
                                    options.version,
                                    std::string(platform::kPackagePlatform),
                                    std::string(platform::kPackageArchitecture),
                                    *AbiIdentity::create("movra_hand", 2, 0),
                                    library_path,
                                    library_path.parent_path()};
  LoadedNativePackage::Parts parts{std::move(descriptor),
                                   std::move(manifests),
                                   std::nullopt,
                                   nullptr,
                                   std::make_shared<const ScriptedAdapter>(
                                       std::move(options.required_artifact), std::move(options.calibrators)),
                                   std::move(*library)};
  package.package = std::make_shared<const LoadedNativePackage>(std::move(parts));
  return package;
}

}  // namespace movra::algorithms::testing
