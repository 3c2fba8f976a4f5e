#pragma once
// The calibration session service: a host calibration session from a
// completed capture, for the targets the caller matched against it. The
// algorithms module publishes it in the "service" registry as
// "calibration_session_service" "default"; the C interface's calibration
// functions call it from any thread, with the runtime lock held, so an
// implementation must not take that lock again. Its destructor is defined
// out of line, so the table has one home and a second definition of the
// class fails to link.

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
  virtual ~CalibrationSessionService();

  // Plans one job per target from the completed capture, then starts a host
  // session that calibrates, stores and activates each job; the refusals
  // carry their code and missing requirements.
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
