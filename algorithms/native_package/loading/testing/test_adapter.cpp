// The test adapter over stand-in hand libraries.

#include "algorithms/native_package/loading/testing/test_adapter.hpp"

#include "algorithm-adapter-hand/native/mh_abi.h"
#include "algorithms/native_package/loading/testing/package_fixtures.hpp"
#include "core/config/records.hpp"
#include "core/json/reader.hpp"

namespace movra::algorithms::testing {

namespace {

// Package object and package info in one: `info` hands out the object itself, so the info
// reference is valid only as long as the package. It answers from the identity and manifests
// gathered at load time and does not ask the library again.
class TestPackage final : public NativePackage, public NativePackageInfo {
 public:
  TestPackage(AbiIdentity abi, std::vector<AlgorithmManifest> manifests, MhSdk* sdk, MhSdkDestroyFn destroy,
              std::optional<std::filesystem::path> log)
      : abi_(std::move(abi)),
        manifests_(std::move(manifests)),
        sdk_(sdk),
        destroy_(destroy),
        log_(std::move(log)) {}
  // Writes its trace line first, then destroys the SDK through the library's own function. The
  // library must still be loaded at this point, so the package object has to go before it.
  ~TestPackage() override {
    if (log_) append_line(*log_, "package object released");
    destroy_(sdk_);
  }
  const NativePackageInfo& info() const override { return *this; }
  // Points at the TestPackage itself, so only a cast back to that type is valid, not one to either
  // base class.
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

// Passes its input on as the command and never fails. It ignores the step context.
class NullRetargeter final : public Retargeter {
 public:
  explicit NullRetargeter(std::shared_ptr<const LoadedNativePackage> package)
      : package_(std::move(package)) {}
  std::expected<RetargetingStepOutput, std::string> step(const json::Value& input,
                                                         const RetargetingStepContext&) override {
    RetargetingStepOutput out;
    out.command = input;
    return out;
  }

 private:
  // Not read by `step`; the share keeps the loaded package alive for as long as the retargeter
  // exists.
  std::shared_ptr<const LoadedNativePackage> package_;
};

// Its `calibrate` looks at none of its arguments and fails each time, displayed as "calibration
// algorithm failed: null". Creating it succeeds, so a test gets past creation and meets the
// failure in the run.
class NullCalibrator final : public Calibrator {
 public:
  explicit NullCalibrator(std::shared_ptr<const LoadedNativePackage> package)
      : package_(std::move(package)) {}
  std::expected<CalibrationOutcome, CalibrationExecutionError> calibrate(std::span<const CaptureStageSample>,
                                                                         const SourceId&,
                                                                         const TargetId&) override {
    return std::unexpected(
        CalibrationExecutionError{CalibrationExecutionError::Kind::AlgorithmFailed, "null"});
  }

 private:
  std::shared_ptr<const LoadedNativePackage> package_;
};

// Turns the library's lookup error into a NativePackageError with the same text. F has to match
// the entry's real signature, which a lookup by name cannot check.
template <class F>
std::expected<F, NativePackageError> lookup(const platform::DynamicLibrary& library, const char* name) {
  auto fn = library.function<F>(name);
  if (!fn) return std::unexpected(NativePackageError{fn.error()});
  return *fn;
}

}  // namespace

AbiIdentity TestAdapter::abi_identity() const {
  // Used unchecked, so the family in the options must be an ASCII identifier. The third number is
  // the lowest package minor accepted, not the minor of a loaded package.
  return *AbiIdentity::create(options_.family, options_.major, options_.minimum_minor);
}

std::vector<TargetType> TestAdapter::target_types() const {
  std::vector<TargetType> types;
  for (const auto& t : options_.target_types) types.push_back(*TargetType::create(t));
  return types;
}

std::expected<void, std::string> TestAdapter::resolve_target_side(const Target& target) const {
  // There is no option to relax this: each target without a side is refused, and any side that is
  // set passes.
  if (!target.side) return std::unexpected(std::string("test target requires a side"));
  return {};
}

std::expected<std::unique_ptr<NativePackage>, NativePackageError> TestAdapter::load_package(
    const ValidatedNativePackage& descriptor, const platform::DynamicLibrary& library) const {
  // Checked first, so a scripted failure needs no usable library behind it.
  if (options_.load_failure) return std::unexpected(NativePackageError{*options_.load_failure});
  auto major = lookup<MhAbiVersionMajorFn>(library, "mh_abi_version_major");
  auto minor = lookup<MhAbiVersionMinorFn>(library, "mh_abi_version_minor");
  auto retargeting = lookup<MhRetargetingManifestJsonFn>(library, "mh_retargeting_manifest_json");
  auto calibration = lookup<MhCalibrationManifestJsonFn>(library, "mh_calibration_manifest_json");
  auto create = lookup<MhSdkCreateFn>(library, "mh_sdk_create");
  auto destroy = lookup<MhSdkDestroyFn>(library, "mh_sdk_destroy");
  // All six lookups have run by now, and the order of these checks picks the message. A missing
  // version entry gives its own lookup error, even when other entries are missing too.
  if (!major) return std::unexpected(major.error());
  if (!minor) return std::unexpected(minor.error());
  if (!retargeting || !calibration || !create || !destroy) {
    return std::unexpected(NativePackageError{"stand-in entry points are missing"});
  }
  std::vector<AlgorithmManifest> manifests;
  // Manifests keep the order of the options, and a repeated source gives a repeated manifest. Any
  // failure in the loop returns before the SDK is created, so there is nothing to clean up.
  for (const auto source : options_.manifests) {
    const char* text = source == ManifestSource::Retargeting ? (*retargeting)() : (*calibration)();
    if (text == nullptr) return std::unexpected(NativePackageError{"manifest text is null"});
    auto value = json::parse(text);
    if (!value) return std::unexpected(NativePackageError{"manifest text is not JSON"});
    auto manifest = parse_algorithm_manifest(std::move(*value));
    if (!manifest) return std::unexpected(NativePackageError{manifest.error()});
    manifests.push_back(std::move(*manifest));
  }
  // `params` keeps a pointer and a length into this string, so it must outlive the create call
  // below.
  const std::string root = descriptor.resource_root.string();
  // MH_ABI_VERSION is the version this code was built with, not the one the library reports
  // through its version entries.
  MhSdkParams params{sizeof(MhSdkParams), MH_ABI_VERSION, root.data(), root.size()};
  MhSdk* sdk = nullptr;
  // An OK status alone is not enough: a null object is refused as well, so a TestPackage always
  // has an SDK to destroy.
  if ((*create)(&params, &sdk) != MH_STATUS_OK || sdk == nullptr) {
    return std::unexpected(NativePackageError{"stand-in SDK creation failed"});
  }
  // Takes the numbers from the library rather than from the descriptor or the options, so a test
  // can load a library whose version differs from both and see the reported one.
  auto abi = AbiIdentity::create(options_.family, (*major)(), (*minor)());
  return std::make_unique<TestPackage>(std::move(*abi), std::move(manifests), sdk, *destroy, options_.log);
}

std::optional<std::string> TestAdapter::required_calibration_artifact(
    const std::shared_ptr<const LoadedNativePackage>&, const RetargetingManifest&) const {
  // One fixed answer from the options, whichever manifest is asked about.
  return options_.required_artifact;
}

std::expected<std::unique_ptr<Retargeter>, NativePackageError> TestAdapter::create_retargeter(
    const std::shared_ptr<const LoadedNativePackage>& package, const SourceId&, const TargetId&,
    const RetargetingManifest&, const ValidatedCalibrationArtifact*, const BoneConfiguration*) const {
  // Creation cannot be refused here, so the count equals the retargeters handed out unless an
  // allocation throws.
  ++retargeters_created;
  return std::make_unique<NullRetargeter>(package);
}

std::expected<std::unique_ptr<Calibrator>, NativePackageError> TestAdapter::create_calibrator(
    const std::shared_ptr<const LoadedNativePackage>& package, const SourceId&, const TargetId&,
    const CalibrationManifest&, const BoneConfiguration*) const {
  ++calibrators_created;
  // The calibrator takes its own share of the package, so the package outlives the calibration job
  // even if the caller drops its share.
  return std::make_unique<NullCalibrator>(package);
}

}  // namespace movra::algorithms::testing
