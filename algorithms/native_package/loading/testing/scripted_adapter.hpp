#pragma once
// The adapter double. It reports the ABI and target types a test chooses
// ("movra_hand" 2.0 for hand targets of any side by default) and creates the
// retargeters and calibrators the test scripts. By default it loads nothing,
// and the test hands it to a package it builds itself; given a StandInLoad,
// it loads the stand-in hand library it is handed, as a real adapter would.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/native_package/loading/loading.hpp"

namespace movra::algorithms::testing {

// The manifest texts of the stand-in library.
enum class ManifestSource { Retargeting, Calibration };

// How load_package loads a stand-in hand library: the reported ABI from
// mh_abi_version_*, the manifests from the manifest texts, and an SDK object
// from mh_sdk_create that the package object destroys when it goes.
struct StandInLoad {
  // Read in this order, so a text named twice gives its manifest twice.
  std::vector<ManifestSource> manifests = {ManifestSource::Retargeting, ManifestSource::Calibration};
  // load_package fails with this text before it reads anything.
  std::optional<std::string> failure{};
  // Where the package object notes its release ("package object released").
  std::optional<std::filesystem::path> log{};
};

// A retargeter whose command is its input. Its step calls `on_step` with
// the input first; it holds `package`, as a real one holds its own.
class EchoRetargeter final : public Retargeter {
 public:
  explicit EchoRetargeter(std::function<void(const json::Value&)> on_step = {},
                          std::shared_ptr<const LoadedNativePackage> package = nullptr);

  [[nodiscard]] std::expected<RetargetingStepOutput, std::string> step(
      const json::Value& input, const RetargetingStepContext& context) override;

 private:
  std::function<void(const json::Value&)> on_step_;
  std::shared_ptr<const LoadedNativePackage> package_;
};

// Makes the calibrator of one create_calibrator call, or refuses it.
using CalibratorFactory = std::function<std::expected<std::unique_ptr<Calibrator>, NativePackageError>(
    const SourceId& source, const TargetId& target)>;

// Makes calibrators whose calibrate fails with "null".
[[nodiscard]] CalibratorFactory failing_calibrators();

// A retargeter creation runs on_create, then refuses with `refusal`, or
// gives the retargeter `retargeters` makes; without one, it notes the
// artifact path it was handed and gives a retargeter that echoes its input
// and, as a real one does, holds its package.
class ScriptedAdapter final : public NativeAbiAdapter {
 public:
  ScriptedAdapter() = default;
  explicit ScriptedAdapter(StandInLoad load) : stand_in(std::move(load)) {}

  // What abi_identity and target_types answer.
  std::string family = "movra_hand";
  std::uint32_t major = 2;
  std::uint32_t minimum_minor = 0;
  std::vector<std::string> served_types = {"hand"};
  // True: a target without a side is refused with "test target requires a
  // side". False: every side passes, none too.
  bool side_required = false;
  // None: load_package fails with "scripted adapter loads nothing".
  std::optional<StandInLoad> stand_in;
  std::optional<std::string> required_artifact;
  std::optional<std::string> refusal;
  mutable std::vector<std::string> received_artifacts;  // absolute paths, "" for none
  // What each echoing retargeter read from its artifact file when it was
  // made, as a hand library reads it by its path then ("" for none, or for
  // a file that could not be read).
  mutable std::vector<std::string> received_artifact_bytes;
  // Called by each step of an echoing retargeter made after it was set (to
  // hold a step on a latch, say).
  std::function<void()> on_step;
  // Called by each creation of a retargeter, before it is made.
  std::function<void()> on_create;
  // Makes the retargeter of each create_retargeter call instead of the echo.
  std::function<std::unique_ptr<Retargeter>()> retargeters;
  CalibratorFactory calibrators;  // empty: creation fails with "no calibrator scripted"
  // The create_retargeter and create_calibrator calls that reached the
  // adapter, so a test sees that a check stopped before them.
  mutable std::atomic<int> retargeters_created{0};
  mutable std::atomic<int> calibrators_created{0};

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

 private:
  // An adapter is shared, so creations may run on several threads at once.
  mutable std::mutex received_mutex_;
};

}  // namespace movra::algorithms::testing
