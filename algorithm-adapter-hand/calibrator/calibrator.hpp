#pragma once
// The movra_hand calibrator: owns one native calibrator of a package's hand
// library for one route and fits it from a capture's stage samples into the
// artifact "artifacts/hand_system.yaml" and the data {palm_offset_local,
// raw_scale, scale}. Creation and the whole calibration hold the
// process-wide hand setup lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "algorithm-adapter-hand/native/mh_abi.h"
#include "algorithm-adapter-hand/package/package.hpp"
#include "algorithms/native_package/loading/loading.hpp"
#include "glove/payload/payload.hpp"

namespace movra::hand {

inline constexpr std::string_view kHandSystemMediaType = "application/yaml";
inline constexpr std::string_view kHandSystemEncoding = "utf-8";

class MovraHandCalibrator final : public algorithms::Calibrator {
 public:
  MovraHandCalibrator(std::shared_ptr<const algorithms::LoadedNativePackage> package,
                      const MovraHandSymbols& symbols, MhCalibrator* calibrator, SourceId source,
                      TargetId target, std::int32_t target_side, GloveSide source_side);
  ~MovraHandCalibrator() override;
  MovraHandCalibrator(const MovraHandCalibrator&) = delete;
  MovraHandCalibrator& operator=(const MovraHandCalibrator&) = delete;

  // fit; every failure is the algorithm-failure kind.
  [[nodiscard]] std::expected<algorithms::CalibrationOutcome, algorithms::CalibrationExecutionError>
  calibrate(std::span<const algorithms::CaptureStageSample> samples, const SourceId& source,
            const TargetId& target) override;

 private:
  // The route check, then under the hand setup lock: every frame converted,
  // side-checked and (with all five local fingertips valid) added; the fit;
  // the checked result and its YAML.
  [[nodiscard]] std::expected<algorithms::CalibrationOutcome, std::string> fit(
      std::span<const algorithms::CaptureStageSample> samples, const SourceId& source,
      const TargetId& target);

  std::shared_ptr<const algorithms::LoadedNativePackage> package_;
  MovraHandSymbols symbols_;
  MhCalibrator* calibrator_;
  SourceId source_;
  TargetId target_;
  std::int32_t target_side_;
  GloveSide source_side_;
};

// Builds the calibrator of one route. `hand` is the package's own.
[[nodiscard]] std::expected<std::unique_ptr<MovraHandCalibrator>, std::string> create_hand_calibrator(
    const std::shared_ptr<const algorithms::LoadedNativePackage>& package, const MovraHandPackage& hand,
    const SourceId& source, const TargetId& target,
    const std::optional<std::filesystem::path>& bone_configuration);

// {"palm_offset_local": [x, y, z], "raw_scale": …, "scale": …}.
[[nodiscard]] json::Value hand_calibration_data(const MhCalibrationResult& result);

}  // namespace movra::hand
