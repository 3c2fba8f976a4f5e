#pragma once
// A completed capture: the capture set a capture session saved, with the
// prepared run it ran. What calibration plans from.

#include <memory>

#include "algorithms/capture/plan/plan.hpp"
#include "algorithms/capture/store/store.hpp"

namespace movra::algorithms {

struct CompletedCapture {
  std::shared_ptr<const CaptureSet> capture_set;
  std::shared_ptr<const PreparedCaptureRun> run;
};

}  // namespace movra::algorithms
