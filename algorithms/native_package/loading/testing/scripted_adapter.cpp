// The scripted adapter, and its loading of stand-in hand libraries.

#include "algorithms/native_package/loading/testing/scripted_adapter.hpp"

#include <fstream>
#include <iterator>
#include <utility>

#include "algorithm-adapter-hand/native/mh_abi.h"
#include "algorithms/native_package/loading/testing/package_fixtures.hpp"
#include "core/config/records.hpp"
#include "core/json/reader.hpp"

namespace movra::algorithms::testing {
namespace {

// What a stand-in load gives: the SDK object it made goes with it.
class StandInPackage final : public NativePackage, public NativePackageInfo {
 public:
  StandInPackage(AbiIdentity abi, std::vector<AlgorithmManifest> manifests, MhSdk* sdk,
                 MhSdkDestroyFn destroy, std::optional<std::filesystem::path> log)
      : abi_(std::move(abi)),
        manifests_(std::move(manifests)),
        sdk_(sdk),
        destroy_(destroy),
        log_(std::move(log)) {}
  // A copy would hold the same SDK pointer and destroy it a second time.
  StandInPackage(const StandInPackage&) = delete;
  StandInPackage& operator=(const StandInPackage&) = delete;
  ~StandInPackage() override {
    // Noted before the SDK goes, so in a shared trace this line precedes whatever is written
    // during the destroy call.
    if (log_) append_line(*log_, "package object released");
    destroy_(sdk_);
  }
  const NativePackageInfo& info() const override { return *this; }
  // The pointer is that of the StandInPackage itself. With two base classes it must be cast back
  // to exactly this type, not to one of the bases.
  const void* as_any() const override { return this; }
  AbiIdentity abi_identity() const override { return abi_; }
  std::vector<AlgorithmManifest> algorithm_manifests() const override { return manifests_; }

 private:
  AbiIdentity abi_;
  std::vector<AlgorithmManifest> manifests_;
  MhSdk* sdk_;
  MhSdkDestroyFn destroy_;
  std::optional<std::filesystem::path> log_;
};

class FailingCalibrator final : public Calibrator {
 public:
  [[nodiscard]] std::expected<CalibrationOutcome, CalibrationExecutionError> calibrate(
      std::span<const CaptureStageSample> /*samples*/, const SourceId& /*source*/,
      const TargetId& /*target*/) override {
    return std::unexpected(
        CalibrationExecutionError{CalibrationExecutionError::Kind::AlgorithmFailed, "null"});
  }
};

// F must be the exact function pointer type of the entry: a symbol is found by name alone, so a
// wrong signature would not be noticed here. A failed lookup keeps the library's own error text.
template <class F>
std::expected<F, NativePackageError> stand_in_entry(const platform::DynamicLibrary& library,
                                                    const char* name) {
  auto fn = library.function<F>(name);
  if (!fn) return std::unexpected(NativePackageError{fn.error()});
  return *fn;
}

// Works in the order entry points, manifests, SDK. All that can be refused about the manifests is
// refused before the SDK object exists, so those early returns have nothing to destroy.
std::expected<std::unique_ptr<NativePackage>, NativePackageError> load_stand_in(
    const StandInLoad& load, const std::string& family, const ValidatedNativePackage& descriptor,
    const platform::DynamicLibrary& library) {
  if (load.failure) return std::unexpected(NativePackageError{*load.failure});
  auto major = stand_in_entry<MhAbiVersionMajorFn>(library, "mh_abi_version_major");
  auto minor = stand_in_entry<MhAbiVersionMinorFn>(library, "mh_abi_version_minor");
  auto retargeting = stand_in_entry<MhRetargetingManifestJsonFn>(library, "mh_retargeting_manifest_json");
  auto calibration = stand_in_entry<MhCalibrationManifestJsonFn>(library, "mh_calibration_manifest_json");
  auto create = stand_in_entry<MhSdkCreateFn>(library, "mh_sdk_create");
  auto destroy = stand_in_entry<MhSdkDestroyFn>(library, "mh_sdk_destroy");
  // The two version entries report their own lookup error and come first; the other four share one
  // text. A library lacking both mh_abi_version_major and mh_sdk_create therefore fails with the
  // lookup error of the former, and one lacking only mh_sdk_create with the shared text.
  if (!major) return std::unexpected(major.error());
  if (!minor) return std::unexpected(minor.error());
  if (!retargeting || !calibration || !create || !destroy) {
    return std::unexpected(NativePackageError{"stand-in entry points are missing"});
  }
  std::vector<AlgorithmManifest> manifests;
  // The first bad manifest ends the load. An empty list is no error and gives a package without
  // manifests.
  for (const auto source : load.manifests) {
    const char* text = source == ManifestSource::Retargeting ? (*retargeting)() : (*calibration)();
    if (text == nullptr) return std::unexpected(NativePackageError{"manifest text is null"});
    auto value = json::parse(text);
    if (!value) return std::unexpected(NativePackageError{"manifest text is not JSON"});
    auto manifest = parse_algorithm_manifest(std::move(*value));
    if (!manifest) return std::unexpected(NativePackageError{manifest.error()});
    manifests.push_back(std::move(*manifest));
  }
  // A named local because `params` only points into its characters; it has to live until the
  // create call returns.
  const std::string root = descriptor.resource_root.string();
  MhSdkParams params{sizeof(MhSdkParams), MH_ABI_VERSION, root.data(), root.size()};
  MhSdk* sdk = nullptr;
  // Both conditions count: an OK status with no object is a failure too, since the package would
  // have nothing to hand to `destroy`.
  if ((*create)(&params, &sdk) != MH_STATUS_OK || sdk == nullptr) {
    return std::unexpected(NativePackageError{"stand-in SDK creation failed"});
  }
  // The family is the adapter's, the numbers are the library's. A descriptor of 2.0 over a library
  // reporting 2.3 gives "movra_hand 2.3" with the default family; nothing here compares the two.
  auto abi = AbiIdentity::create(family, (*major)(), (*minor)());
  // From here the package object owns the SDK.
  return std::make_unique<StandInPackage>(std::move(*abi), std::move(manifests), sdk, *destroy, load.log);
}

}  // namespace

CalibratorFactory failing_calibrators() {
  return [](const SourceId& /*source*/, const TargetId& /*target*/) {
    return std::expected<std::unique_ptr<Calibrator>, NativePackageError>(
        std::make_unique<FailingCalibrator>());
  };
}

AbiIdentity ScriptedAdapter::abi_identity() const {
  // The result is used unchecked, so a test must choose a family that AbiIdentity::create accepts.
  // The defaults give "movra_hand 2.0".
  return *AbiIdentity::create(family, major, minimum_minor);
}

std::vector<TargetType> ScriptedAdapter::target_types() const {
  std::vector<TargetType> types;
  // Built anew on each call, so a change to `served_types` shows in the next answer. Each name
  // must be one TargetType::create accepts.
  for (const auto& type : served_types) types.push_back(*TargetType::create(type));
  return types;
}

std::expected<void, std::string> ScriptedAdapter::resolve_target_side(const Target& target) const {
  // Only the presence of a side matters, not which one it is.
  if (side_required && !target.side) return std::unexpected(std::string("test target requires a side"));
  return {};
}

EchoRetargeter::EchoRetargeter(std::function<void(const json::Value&)> on_step,
                               std::shared_ptr<const LoadedNativePackage> package)
    : on_step_(std::move(on_step)), package_(std::move(package)) {}

std::expected<RetargetingStepOutput, std::string> EchoRetargeter::step(const json::Value& input,
                                                                       const RetargetingStepContext&) {
  // Runs before the output is made, so a callback that blocks holds back the whole step.
  if (on_step_) on_step_(input);
  RetargetingStepOutput output;
  // Echo stages in a row therefore pass the first stage's input unchanged to the end of the route.
  output.command = input;
  return output;
}

std::expected<std::unique_ptr<NativePackage>, NativePackageError> ScriptedAdapter::load_package(
    const ValidatedNativePackage& descriptor, const platform::DynamicLibrary& library) const {
  if (!stand_in) return std::unexpected(NativePackageError{"scripted adapter loads nothing"});
  return load_stand_in(*stand_in, family, descriptor, library);
}

std::optional<std::string> ScriptedAdapter::required_calibration_artifact(
    const std::shared_ptr<const LoadedNativePackage>& /*package*/,
    const RetargetingManifest& /*manifest*/) const {
  // The same answer for every package and manifest.
  return required_artifact;
}

std::expected<std::unique_ptr<Retargeter>, NativePackageError> ScriptedAdapter::create_retargeter(
    const std::shared_ptr<const LoadedNativePackage>& package, const SourceId& /*source*/,
    const TargetId& /*target*/, const RetargetingManifest& /*manifest*/,
    const ValidatedCalibrationArtifact* artifact, const BoneConfiguration* /*bone_configuration*/) const {
  // Counted ahead of every exit, so refused creations count too. The order below decides which
  // setting wins: with both `refusal` and `retargeters` set, `on_create` runs and the creation is
  // refused.
  ++retargeters_created;
  if (on_create) {
    on_create();
  }
  if (refusal) {
    return std::unexpected(NativePackageError{*refusal});
  }
  if (retargeters) {
    // Leaves before the notes below, so creations served by this factory add nothing to
    // `received_artifacts` or `received_artifact_bytes`.
    return retargeters();
  }
  std::string bytes;
  // Read before the mutex is taken, so a slow file does not hold up other creations. A file that
  // cannot be opened leaves `bytes` empty.
  if (artifact != nullptr) {
    std::ifstream in(artifact->file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  {
    // Both lists grow under one lock, so the same index in each belongs to the same creation. A
    // creation without an artifact followed by one with /a/b.yaml gives "" and "/a/b.yaml".
    const std::lock_guard lock(received_mutex_);
    received_artifacts.push_back(artifact != nullptr ? artifact->file.string() : std::string());
    received_artifact_bytes.push_back(std::move(bytes));
  }
  // The lambda drops the input, which the adapter's `on_step` does not take, and holds its own
  // copy of that callback, so the retargeter does not reach back into the adapter.
  return std::make_unique<EchoRetargeter>(
      [on_step = on_step](const json::Value&) {
        if (on_step) on_step();
      },
      package);
}

std::expected<std::unique_ptr<Calibrator>, NativePackageError> ScriptedAdapter::create_calibrator(
    const std::shared_ptr<const LoadedNativePackage>& /*package*/, const SourceId& source,
    const TargetId& target, const CalibrationManifest& /*manifest*/,
    const BoneConfiguration* /*bone_configuration*/) const {
  // Counted before the check, so a call that finds no factory is counted as well.
  ++calibrators_created;
  if (!calibrators) {
    return std::unexpected(NativePackageError{"no calibrator scripted"});
  }
  return calibrators(source, target);
}

}  // namespace movra::algorithms::testing
