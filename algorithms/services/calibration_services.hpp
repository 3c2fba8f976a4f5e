#pragma once
// The calibration session service as the C interface calls it: a host
// calibration session from a completed capture, for the targets the caller
// matched against it. The algorithms module publishes it under "default"
// in the "service" registry; the C interface calls it with the runtime lock
// held, so an implementation must not take that lock again.

#include <expected>
#include <memory>
#include <vector>

#include "algorithms/calibration/errors/calibration_errors.hpp"
#include "algorithms/calibration/session/session.hpp"
#include "algorithms/capture/store/completed_capture.hpp"
#include "core/ids/ids.hpp"

namespace movra {

class CalibrationSessionService {
 public:
  virtual ~CalibrationSessionService();

  // Plans one job per target from the capture and starts the session's
  // thread; the refusals carry their code and missing requirements.
  virtual std::expected<std::shared_ptr<algorithms::CalibrationSession>, algorithms::CalibrationStartError>
  start_calibration(std::shared_ptr<const algorithms::CompletedCapture> capture,
                    std::vector<TargetId> targets) = 0;

 protected:
  CalibrationSessionService() = default;
};

}  // namespace movra
