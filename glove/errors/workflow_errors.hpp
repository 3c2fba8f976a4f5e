#pragma once
// The errors of the capture and calibration workflows that a glove operation
// passes on: a capture session action, a capture plan, and the start of a
// calibration session with the capture stages it still lacks. Plain values
// with their fixed texts; the kinds are in their fixed order.

#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/capture/errors/capture_errors.hpp"

namespace movra {

// An error of a capture session action: the capture workflow's own.
using CaptureControlError = algorithms::CaptureSessionError;

// An error of preparing a capture plan: the capture workflow's own.
using CapturePlanError = algorithms::CapturePlanError;

// A capture stage that lacks samples, as a refused calibration start names it.
struct MissingRequirement {
  std::string stage_id;
  std::uint64_t required_sample_count = 0;
  std::uint64_t available_sample_count = 0;
  bool operator==(const MissingRequirement&) const = default;
};

// An error of starting a calibration session. The missing requirements are
// filled for MissingRequirements only, one per lacking stage.
struct CalibrationStartError {
  enum class Kind : std::uint8_t {
    CaptureIncomplete,
    EmptyTargets,
    DuplicateTarget,
    TargetNotPrepared,
    CaptureMismatch,
    SideMismatch,
    PackageMismatch,
    BoneConfigInvalidated,
    MissingRequirements,
    StaticArtifact,
    InvalidCalibrationRecord,
    OrchestrationConflict,
  };
  std::string text;
  std::vector<MissingRequirement> missing_requirements;
  Kind kind = Kind::CaptureIncomplete;
  [[nodiscard]] std::string message() const { return text; }
};

}  // namespace movra
