#pragma once
// Reaches into a CalibrationSession for tests: a hook inside cancel().

#include <functional>
#include <utility>

#include "algorithms/calibration/session/session.hpp"

namespace movra::algorithms {

struct CalibrationSessionTestAccess {
  // Runs inside cancel() after it set the cancelled flag and before it marks
  // the jobs, with no session lock held.
  static void set_cancel_hook(CalibrationSession& session, std::function<void()> hook) {
    session.cancel_hook_ = std::move(hook);
  }
};

}  // namespace movra::algorithms
