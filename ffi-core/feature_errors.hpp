#pragma once
// The errors of the features as the C interface receives them. The glove
// operations' error, GloveApiError, lives with the glove side
// (glove/errors, with the control and external input errors it carries) and
// reaches the C interface through this header, as do the capture and
// calibration workflows' errors (algorithms/capture/errors,
// algorithms/calibration/errors), the calibration job failure and the
// package store's own error (algorithm-packages/errors).
// feature_error_mapping turns them all into C statuses and details.

#include <variant>

#include "algorithm-packages/errors/errors.hpp"
#include "algorithms/calibration/errors/calibration_errors.hpp"
#include "algorithms/calibration/progress/progress.hpp"
#include "algorithms/capture/errors/capture_errors.hpp"
#include "glove/errors/glove_api_error.hpp"

namespace movra {

// An error of a capture session action: the capture workflow's own type.
using algorithms::CaptureSessionError;

// An error of preparing a capture plan: the capture workflow's own.
using CapturePlanError = algorithms::CapturePlanError;

// The calibration start error and the capture stages it names: the
// calibration workflow's own.
using MissingRequirement = algorithms::MissingRequirement;
using CalibrationStartError = algorithms::CalibrationStartError;

// What a glove capture or calibration export fails with: a glove
// operation's error, or the error of the workflow it started. Only the C
// interface puts the two side by side, so the glove side's error carries
// none of the workflows'.
using GloveWorkflowError =
    std::variant<GloveApiError, CapturePlanError, CaptureSessionError, CalibrationStartError>;

// A calibration job's failure as a session result reports it: the
// calibration workflow's own.
using CalibrationJobFailure = algorithms::CalibrationJobFailure;

// The package store's error, mapped by its kind.
using AlgorithmPackageError = packages::AlgorithmPackageError;
using AlgorithmPackageErrorKind = packages::AlgorithmPackageErrorKind;

}  // namespace movra
