#pragma once
// The errors of the features as the C interface receives them. The glove
// operations' error, GloveApiError, lives with the glove side
// (glove/errors, with the control, external input and workflow errors it
// carries) and reaches the C interface through this header, as does the
// calibration job failure and the package store's own error
// (algorithm-packages/errors). feature_error_mapping turns them all into C
// statuses and details.

#include "algorithm-packages/errors/errors.hpp"
#include "algorithms/calibration/progress/progress.hpp"
#include "glove/errors/glove_api_error.hpp"

namespace movra {

// A calibration job's failure as a session result reports it: the
// calibration workflow's own.
using CalibrationJobFailure = algorithms::CalibrationJobFailure;

// The package store's error, mapped by its kind.
using AlgorithmPackageError = packages::AlgorithmPackageError;
using AlgorithmPackageErrorKind = packages::AlgorithmPackageErrorKind;

}  // namespace movra
