#pragma once
// A loaded movra_hand package: the library's 26 entry points, the ABI it
// reports, its two manifests, its one internal hand resource and its SDK
// object, with the locks that serialize calls into the library and the
// routines the retargeter and calibrator share (texts passed in and read
// out, and failures).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "algorithm-adapter-hand/native/mh_abi.h"
#include "algorithms/native_package/loading/native_package.hpp"
#include "platform/mutex.hpp"

namespace movra::hand {

// The entry points, in lookup order. The first three are present all
// together or not at all; the other 23 are always present.
struct MovraHandSymbols {
  MhEngineSkeletonNodeCountFn engine_skeleton_node_count = nullptr;
  MhEngineSkeletonNodeNameFn engine_skeleton_node_name = nullptr;
  MhEngineGetLastSkeletonPoseFn engine_get_last_skeleton_pose = nullptr;
  MhAbiVersionMajorFn abi_version_major = nullptr;
  MhAbiVersionMinorFn abi_version_minor = nullptr;
  MhStatusMessageFn status_message = nullptr;
  MhLastErrorFn last_error = nullptr;
  MhRetargetingManifestJsonFn retargeting_manifest_json = nullptr;
  MhCalibrationManifestJsonFn calibration_manifest_json = nullptr;
  MhSdkCreateFn sdk_create = nullptr;
  MhSdkDestroyFn sdk_destroy = nullptr;
  MhSdkLastErrorFn sdk_last_error = nullptr;
  MhSdkCreateEngineFn sdk_create_engine = nullptr;
  MhEngineCreateFn engine_create = nullptr;
  MhEngineDestroyFn engine_destroy = nullptr;
  MhEngineLastErrorFn engine_last_error = nullptr;
  MhEngineJointCountFn engine_joint_count = nullptr;
  MhEngineJointNameFn engine_joint_name = nullptr;
  MhEngineStepFn engine_step = nullptr;
  MhSdkCreateCalibratorFn sdk_create_calibrator = nullptr;
  MhCalibratorDestroyFn calibrator_destroy = nullptr;
  MhCalibratorLastErrorFn calibrator_last_error = nullptr;
  MhCalibratorAddFrameFn calibrator_add_frame = nullptr;
  MhCalibratorFitFn calibrator_fit = nullptr;
  MhCalibratorGetResultFn calibrator_get_result = nullptr;
  MhCalibratorResultYamlFn calibrator_result_yaml = nullptr;

  // Whether the library supports skeleton poses (all three pose symbols).
  [[nodiscard]] bool has_pose_symbols() const noexcept { return engine_skeleton_node_count != nullptr; }

  // The number of pose symbols that visit() hands over first.
  static constexpr int kPoseSymbols = 3;
  // Calls `visit(slot, name)` for every entry point, in lookup order, with
  // the library's name of it: the one table of names, for resolve() and for
  // whatever loads a library itself.
  template <class Visit>
  void visit(Visit&& visit) {
    visit(engine_skeleton_node_count, "mh_engine_skeleton_node_count");
    visit(engine_skeleton_node_name, "mh_engine_skeleton_node_name");
    visit(engine_get_last_skeleton_pose, "mh_engine_get_last_skeleton_pose");
    visit(abi_version_major, "mh_abi_version_major");
    visit(abi_version_minor, "mh_abi_version_minor");
    visit(status_message, "mh_status_message");
    visit(last_error, "mh_last_error");
    visit(retargeting_manifest_json, "mh_retargeting_manifest_json");
    visit(calibration_manifest_json, "mh_calibration_manifest_json");
    visit(sdk_create, "mh_sdk_create");
    visit(sdk_destroy, "mh_sdk_destroy");
    visit(sdk_last_error, "mh_sdk_last_error");
    visit(sdk_create_engine, "mh_sdk_create_engine");
    visit(engine_create, "mh_engine_create");
    visit(engine_destroy, "mh_engine_destroy");
    visit(engine_last_error, "mh_engine_last_error");
    visit(engine_joint_count, "mh_engine_joint_count");
    visit(engine_joint_name, "mh_engine_joint_name");
    visit(engine_step, "mh_engine_step");
    visit(sdk_create_calibrator, "mh_sdk_create_calibrator");
    visit(calibrator_destroy, "mh_calibrator_destroy");
    visit(calibrator_last_error, "mh_calibrator_last_error");
    visit(calibrator_add_frame, "mh_calibrator_add_frame");
    visit(calibrator_fit, "mh_calibrator_fit");
    visit(calibrator_get_result, "mh_calibrator_get_result");
    visit(calibrator_result_yaml, "mh_calibrator_result_yaml");
  }

  // Looks every entry point up. Some but not all pose symbols: "movra_hand
  // skeleton pose symbols must be exported together" (before any required
  // one is looked up); then the first missing required one: "required
  // native symbol {name} is unavailable: {loader text}".
  [[nodiscard]] static std::expected<MovraHandSymbols, std::string> resolve(
      const platform::DynamicLibrary& library);
};

// The calibration artifact this adapter requires and produces.
inline constexpr std::string_view kHandSystemArtifact = "artifacts/hand_system.yaml";

// A view of `text` for a call into the library, valid while `text` lives
// unchanged.
[[nodiscard]] inline MhStringView view_of(const std::string& text) noexcept {
  return MhStringView{text.data(), text.size()};
}

// Copies a NUL-terminated text out of the library's memory: "{label}
// returned null", or "{label} is not UTF-8: {fault}" naming the byte.
[[nodiscard]] std::expected<std::string, std::string> read_native_string(const char* text,
                                                                         std::string_view label);

// "{context} (status {status}): {detail}", the detail the object's last
// error when it reads and is not empty, else the status text when it reads
// (even empty), else "unknown native error"; a library's text in its
// bounded escaped form (64 bytes, then its length).
[[nodiscard]] std::string format_native_error(const MovraHandSymbols& symbols, MhStatus status,
                                              const char* last_error, std::string_view context);

// Reads one manifest text: "movra_hand {label} returned null", "... is not
// UTF-8: ...", "invalid movra_hand {label} JSON: ...", "invalid movra_hand
// {label}: ..." and "invalid movra_hand {label}: expected kind {k}, got {k}".
[[nodiscard]] std::expected<algorithms::AlgorithmManifest, std::string> parse_native_manifest(
    const char* text, std::string_view label, algorithms::AlgorithmManifestKind expected);

// The one name of the retargeting manifests' supported_targets entries.
[[nodiscard]] std::expected<std::string, std::string> select_hand_resource(
    const std::vector<algorithms::AlgorithmManifest>& manifests);

// "artifacts/hand_system.yaml" when a calibration manifest of the package
// declares at least one workflow stage.
[[nodiscard]] std::optional<std::string> required_hand_artifact(
    const std::vector<algorithms::AlgorithmManifest>& manifests);

// Serializes engine and calibrator set-up and calibrator fitting across
// every package of the process; taken before any package's SDK lock.
platform::Mutex<void>& hand_setup_lock();
inline constexpr std::string_view kHandSetupLockPoisoned = "movra_hand setup lock poisoned";
inline constexpr std::string_view kSdkLockPoisoned = "movra_hand SDK lock poisoned";

struct MovraHandPackageTestAccess;

class MovraHandPackage final : public algorithms::NativePackage, public algorithms::NativePackageInfo {
 public:
  // Loads the package from its library (owned by the caller, which keeps it
  // loaded for longer than the package). A failed load leaves nothing: an
  // SDK object created with a failure status is destroyed at once.
  [[nodiscard]] static std::expected<std::unique_ptr<MovraHandPackage>, std::string> load(
      const algorithms::ValidatedNativePackage& descriptor, const platform::DynamicLibrary& library);

  // Destroys the SDK object exactly once. Never fails, whatever the SDK
  // lock's state: a holder that failed cannot have kept the handle, and a
  // destructor that threw would end the host process.
  ~MovraHandPackage() override;

  [[nodiscard]] const algorithms::NativePackageInfo& info() const override { return *this; }
  [[nodiscard]] const void* as_any() const override { return this; }
  [[nodiscard]] algorithms::AbiIdentity abi_identity() const override { return reported_abi_; }
  [[nodiscard]] std::vector<algorithms::AlgorithmManifest> algorithm_manifests() const override {
    return manifests_;
  }

  [[nodiscard]] const MovraHandSymbols& symbols() const noexcept { return symbols_; }
  [[nodiscard]] const std::string& hand_resource() const noexcept { return hand_resource_; }

  // Under the SDK lock: create an uncalibrated engine or a calibrator; on a
  // failure status the SDK's last error is read before the lock goes, giving
  // "movra_hand engine creation failed (status …): …" (or calibrator). On
  // status 0 the handle is the caller's to check.
  [[nodiscard]] std::expected<void, std::string> sdk_create_engine(MhStringView hand_resource,
                                                                   MhStringView bone, MhEngine** out) const;
  [[nodiscard]] std::expected<void, std::string> sdk_create_calibrator(MhStringView hand_resource,
                                                                       MhStringView bone,
                                                                       MhCalibrator** out) const;

 private:
  friend struct MovraHandPackageTestAccess;

  MovraHandPackage(algorithms::AbiIdentity reported_abi, std::vector<algorithms::AlgorithmManifest> manifests,
                   std::string hand_resource, MovraHandSymbols symbols, MhSdk* sdk)
      : reported_abi_(std::move(reported_abi)),
        manifests_(std::move(manifests)),
        hand_resource_(std::move(hand_resource)),
        symbols_(symbols),
        sdk_(sdk) {}

  algorithms::AbiIdentity reported_abi_;
  std::vector<algorithms::AlgorithmManifest> manifests_;  // retargeting, then calibration
  std::string hand_resource_;
  MovraHandSymbols symbols_;
  mutable platform::Mutex<MhSdk*> sdk_;
};

}  // namespace movra::hand
