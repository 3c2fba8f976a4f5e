#pragma once
// Reaches into AutomaticCalibrationBatchSteps for tests: hooks around the
// session starts of a batch.

#include <functional>
#include <utility>

#include "algorithms/retargeting/automatic_calibration/batch/batch.hpp"

namespace movra::algorithms {

struct AutomaticCalibrationBatchStepsTestAccess {
  static void set_session_start_hook(AutomaticCalibrationBatchSteps& steps,
                                     AutomaticCalibrationBatchSteps::SessionStartHook hook) {
    steps.session_start_hook_ = std::move(hook);
  }
  // Adjusts each calibration session start before it is made (e.g. its
  // thread creation, through CalibrationSessionStartTestAccess).
  static void set_calibration_start_hook(AutomaticCalibrationBatchSteps& steps,
                                         std::function<void(CalibrationSessionStart&)> hook) {
    steps.calibration_start_hook_ = std::move(hook);
  }
};

}  // namespace movra::algorithms
