#pragma once
// A stand-in calibration session service for the C interface's tests until
// the algorithms module's own is part of the library: the empty and
// duplicate target refusals with the service's texts, then a real
// CalibrationSession of one job per target, which the test ends (finish_all
// stores one record per job; sessions are never run by a calibrator).

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "algorithms/services/calibration_services.hpp"

namespace movra::testing {

class FakeCalibrationService final : public CalibrationSessionService {
 public:
  std::expected<std::shared_ptr<algorithms::CalibrationSession>, algorithms::CalibrationStartError>
  start_calibration(std::shared_ptr<const algorithms::CompletedCapture> capture,
                    std::vector<TargetId> targets) override;
  // No automatic calibration runs here: always empty.
  std::optional<algorithms::CalibrationSessionSnapshot> automatic_calibration_snapshot(
      const SourceId& source) override;
  // A session as start_calibration starts; the records are not used, the
  // test ends the session with finish_all.
  std::expected<std::shared_ptr<algorithms::CalibrationSession>, algorithms::CalibrationStartError>
  start_activation_from_records(std::shared_ptr<const algorithms::CompletedCapture> capture,
                                std::vector<TargetId> targets,
                                std::vector<algorithms::CalibrationRecord> records) override;

  // Completes every job of every running session with a record created at
  // `created_at`, then finishes it.
  void finish_all(double created_at);

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<algorithms::CalibrationSession>> sessions_;
};

}  // namespace movra::testing
