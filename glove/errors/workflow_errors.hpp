#pragma once
// The errors of the capture and calibration workflows that a glove operation
// passes on: a capture session action, a capture plan, and the start of a
// calibration session with the capture stages it still lacks. Plain values
// with their fixed texts; the kinds are in their fixed order.

#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/calibration/errors/calibration_errors.hpp"
#include "algorithms/capture/errors/capture_errors.hpp"

namespace movra {

// An error of a capture session action: the capture workflow's own type.
using algorithms::CaptureSessionError;

// An error of preparing a capture plan: the capture workflow's own.
using CapturePlanError = algorithms::CapturePlanError;

// The calibration start error and the capture stages it names: the
// calibration workflow's own.
using MissingRequirement = algorithms::MissingRequirement;
using CalibrationStartError = algorithms::CalibrationStartError;

}  // namespace movra
