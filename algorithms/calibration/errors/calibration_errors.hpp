#pragma once
// The error of planning and starting a calibration session: a message and a
// kind, which the interface layer's one table
// (ffi-core/feature_error_mapping.cpp) turns into the code it reports
// (workflow "calibration_session"). The kinds keep their order.

#include <cstdint>
#include <string>
#include <vector>

namespace movra::algorithms {

// A capture stage that lacks samples, as a refused calibration start names it.
struct MissingRequirement {
  std::string stage_id;
  std::uint64_t required_sample_count = 0;
  std::uint64_t available_sample_count = 0;
  bool operator==(const MissingRequirement&) const = default;
};

// The missing requirements are filled for MissingRequirements only, one per
// lacking stage in workflow order.
struct CalibrationStartError {
  enum class Kind : std::uint8_t {
    CaptureIncomplete = 0,
    EmptyTargets = 1,
    DuplicateTarget = 2,
    TargetNotPrepared = 3,
    CaptureMismatch = 4,
    SideMismatch = 5,
    PackageMismatch = 6,
    BoneConfigInvalidated = 7,
    MissingRequirements = 8,
    StaticArtifact = 9,
    InvalidCalibrationRecord = 10,
    OrchestrationConflict = 11,
  };
  std::string text;
  std::vector<MissingRequirement> missing_requirements;
  Kind kind = Kind::CaptureIncomplete;

  [[nodiscard]] std::string message() const { return text; }
  bool operator==(const CalibrationStartError&) const = default;
};

}  // namespace movra::algorithms
