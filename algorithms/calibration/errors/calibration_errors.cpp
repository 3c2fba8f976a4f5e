/*
 * Maps each kind of calibration start error to a fixed snake_case name; the views point at string
 * literals, so they stay valid for the whole run.
 */
#include "algorithms/calibration/errors/calibration_errors.hpp"

namespace movra::algorithms {

std::string_view code_name(CalibrationStartError::Kind kind) noexcept {
  using K = CalibrationStartError::Kind;
  // Has no default label, so a compiler can warn when a new kind lacks its name here.
  switch (kind) {
    case K::CaptureIncomplete:
      return "capture_incomplete";
    case K::EmptyTargets:
      return "empty_targets";
    case K::DuplicateTarget:
      return "duplicate_target";
    case K::TargetNotPrepared:
      return "target_not_prepared";
    case K::CaptureMismatch:
      return "capture_mismatch";
    case K::SideMismatch:
      return "side_mismatch";
    case K::PackageMismatch:
      return "package_mismatch";
    case K::BoneConfigInvalidated:
      return "bone_config_invalidated";
    case K::MissingRequirements:
      return "missing_requirements";
    case K::StaticArtifact:
      return "static_artifact";
    case K::InvalidCalibrationRecord:
      return "invalid_calibration_record";
    case K::OrchestrationConflict:
      return "orchestration_conflict";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from a number.
  return "unknown";
}

}  // namespace movra::algorithms
