#pragma once
// The calibration session service, the one algorithm service table that no
// other header declares (the retargeting, capture, capture control,
// interaction and calibration readiness tables sit beside this file). The
// algorithms module publishes it in the "service"
// registry as "calibration_session_service" "default"; the C interface's
// calibration functions call it from any thread.

#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "algorithms/calibration/errors/calibration_errors.hpp"
#include "algorithms/calibration/plan/completed_capture.hpp"
#include "algorithms/calibration/session/session.hpp"
#include "algorithms/calibration/store/record.hpp"
#include "core/ids/ids.hpp"

namespace movra {

class CalibrationSessionService {
 public:
  virtual ~CalibrationSessionService() = default;

  // Plans from the completed capture, then starts a host session that
  // calibrates, stores and activates each job.
  virtual std::expected<std::shared_ptr<algorithms::CalibrationSession>, algorithms::CalibrationStartError>
  start_calibration(std::shared_ptr<const algorithms::CompletedCapture> capture,
                    std::vector<TargetId> targets) = 0;
  // A snapshot of the source's automatic calibration session, if one runs.
  virtual std::optional<algorithms::CalibrationSessionSnapshot> automatic_calibration_snapshot(
      const SourceId& source) = 0;
  // As start_calibration, activating the given records (one per job)
  // instead of computing new ones.
  virtual std::expected<std::shared_ptr<algorithms::CalibrationSession>, algorithms::CalibrationStartError>
  start_activation_from_records(std::shared_ptr<const algorithms::CompletedCapture> capture,
                                std::vector<TargetId> targets,
                                std::vector<algorithms::CalibrationRecord> records) = 0;

 protected:
  CalibrationSessionService() = default;
};

}  // namespace movra
