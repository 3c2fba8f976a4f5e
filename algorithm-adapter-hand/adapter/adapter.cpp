// The movra_hand adapter's operations.

#include "algorithm-adapter-hand/adapter/adapter.hpp"

#include "algorithm-adapter-hand/calibrator/calibrator.hpp"
#include "algorithm-adapter-hand/package/package.hpp"
#include "algorithm-adapter-hand/retargeter/retargeter.hpp"
#include "algorithms/bone_config/bone_config.hpp"
#include "algorithms/native_package/loading/loading.hpp"
#include "algorithms/native_package/paths/package_path.hpp"
#include "core/config/records.hpp"
#include "platform/invariant.hpp"

namespace movra::hand {

namespace {

using algorithms::NativePackageError;

// The identity is built from constants, so a refusal by create can only mean that these constants
// are wrong. It is thrown as a broken invariant instead of being returned to a caller who could do
// nothing about it.
algorithms::AbiIdentity hand_identity() {
  auto identity = algorithms::AbiIdentity::create("movra_hand", 2, 0);
  if (!identity) throw InvariantFailure("movra_hand ABI identity is valid");
  return std::move(*identity);
}

}  // namespace

MovraHandAdapter::MovraHandAdapter() : identity_(hand_identity()) {}

std::vector<TargetType> MovraHandAdapter::target_types() const {
  auto hand = TargetType::create("hand");
  if (!hand) throw InvariantFailure("movra_hand target type is valid");
  return {std::move(*hand)};
}

// The absent side is refused first, because both comparisons below dereference it. Matching is
// case-sensitive, and the refusal quotes the side as given, so "Left" yields "unsupported
// movra_hand target side: Left".
std::expected<void, std::string> MovraHandAdapter::resolve_target_side(const Target& target) const {
  if (!target.side)
    return std::unexpected(std::string("movra_hand target requires an explicit or uniquely inferred side"));
  if (target.side->text() != "left" && target.side->text() != "right") {
    return std::unexpected("unsupported movra_hand target side: " + target.side->text());
  }
  return {};
}

std::expected<std::unique_ptr<algorithms::NativePackage>, NativePackageError> MovraHandAdapter::load_package(
    const algorithms::ValidatedNativePackage& descriptor, const platform::DynamicLibrary& library) const {
  auto package = MovraHandPackage::load(descriptor, library);
  if (!package) return std::unexpected(NativePackageError{std::move(package.error())});
  // Ownership passes on as the base type. hand_package_of later recovers the concrete type from
  // it.
  return std::unique_ptr<algorithms::NativePackage>(std::move(*package));
}

// Each call builds a new list with its own adapter instance, so two lists never share registration
// state.
algorithms::NativeAbiAdapterList native_abi_adapters() {
  algorithms::NativeAbiAdapterList list;
  if (!algorithms::register_native_abi_adapter(list, std::make_shared<MovraHandAdapter>())) {
    throw InvariantFailure("movra_hand is the sole adapter for its ABI family and major");
  }
  return list;
}

const MovraHandPackage& hand_package_of(const algorithms::LoadedNativePackage& package) {
  const auto* hand = dynamic_cast<const MovraHandPackage*>(&package.package());
  // Two checks must agree: the dynamic type must be the hand package, and as_any must give the
  // address of that same object. The reference returned points into the loaded package, so it is
  // valid only while that package lives.
  if (hand == nullptr || package.package().as_any() != static_cast<const void*>(hand)) {
    throw InvariantFailure("movra_hand adapter must retain its package type");
  }
  return *hand;
}

// The answer comes from the manifests of the whole package, so every retargeting manifest of one
// package has the same requirement.
std::optional<std::string> MovraHandAdapter::required_calibration_artifact(
    const std::shared_ptr<const algorithms::LoadedNativePackage>& package,
    const algorithms::RetargetingManifest&) const {
  return required_hand_artifact(package->package().info().algorithm_manifests());
}

std::expected<std::unique_ptr<algorithms::Retargeter>, NativePackageError>
MovraHandAdapter::create_retargeter(const std::shared_ptr<const algorithms::LoadedNativePackage>& package,
                                    const SourceId& source, const TargetId& target,
                                    const algorithms::RetargetingManifest& manifest,
                                    const algorithms::ValidatedCalibrationArtifact* artifact,
                                    const algorithms::BoneConfiguration* bone_configuration) const {
  // The artifact rule runs before the package is unwrapped or an engine is made, so a missing or
  // wrong artifact is reported without any engine creation. When nothing is required, the rule is
  // skipped, but an artifact passed anyway is still forwarded below.
  if (const auto required = required_calibration_artifact(package, manifest)) {
    if (artifact == nullptr) {
      return std::unexpected(
          NativePackageError{"movra_hand retargeter requires validated calibration artifact " + *required});
    }
    // Paths are compared as package paths, not as raw strings: "artifacts\hand_system.yaml"
    // satisfies a requirement for "artifacts/hand_system.yaml".
    if (!algorithms::same_package_path(artifact->relative_path, *required)) {
      return std::unexpected(NativePackageError{"movra_hand retargeter requires calibration artifact " +
                                                *required + ", received " + artifact->relative_path});
    }
  }
  const MovraHandPackage& hand = hand_package_of(*package);
  // A null pointer becomes an empty optional. From here on only the file location travels; the
  // relative path has served its purpose in the rule above.
  std::optional<std::filesystem::path> artifact_file;
  if (artifact != nullptr) artifact_file = artifact->file;
  std::optional<std::filesystem::path> bone_file;
  if (bone_configuration != nullptr) bone_file = bone_configuration->path;
  auto retargeter = create_hand_retargeter(package, hand, source, target, artifact_file, bone_file);
  if (!retargeter) return std::unexpected(NativePackageError{std::move(retargeter.error())});
  return std::unique_ptr<algorithms::Retargeter>(std::move(*retargeter));
}

std::expected<std::unique_ptr<algorithms::Calibrator>, NativePackageError>
MovraHandAdapter::create_calibrator(const std::shared_ptr<const algorithms::LoadedNativePackage>& package,
                                    const SourceId& source, const TargetId& target,
                                    const algorithms::CalibrationManifest&,
                                    const algorithms::BoneConfiguration* bone_configuration) const {
  // The reference points into *package, so the shared pointer is handed over with it: the
  // calibrator keeps that pointer, and through it the library, for as long as it lives. No
  // artifact is asked for, since calibration is what produces one.
  const MovraHandPackage& hand = hand_package_of(*package);
  std::optional<std::filesystem::path> bone_file;
  if (bone_configuration != nullptr) bone_file = bone_configuration->path;
  auto calibrator = create_hand_calibrator(package, hand, source, target, bone_file);
  if (!calibrator) return std::unexpected(NativePackageError{std::move(calibrator.error())});
  return std::unique_ptr<algorithms::Calibrator>(std::move(*calibrator));
}

}  // namespace movra::hand
