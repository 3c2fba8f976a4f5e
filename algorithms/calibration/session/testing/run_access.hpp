#pragma once
// Reaches into a CalibrationSessionStart for tests: the creation of the
// session thread.

#include <expected>
#include <functional>
#include <string>
#include <utility>

#include "algorithms/calibration/session/run.hpp"

namespace movra::algorithms {

struct CalibrationSessionStartTestAccess {
  // Replaces the thread creation of the session `start` makes: `spawn` is
  // handed the thread's body and may run it, keep it or refuse it with the
  // OS's text.
  static void set_spawn(CalibrationSessionStart& start,
                        std::function<std::expected<void, std::string>(std::function<void()> body)> spawn) {
    start.spawn_ = std::move(spawn);
  }
};

}  // namespace movra::algorithms
