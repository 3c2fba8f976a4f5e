#pragma once
// The automatic calibration batch: the source's automatic routes of one
// generation gathered into one unit of work for one side and one operator,
// sorted into routes that need a capture and a calibration, routes that can
// be activated from stored records and routes that only need activation,
// and the three session starts that move the orchestrator from one phase to
// the next. Each start runs without the automatic calibration lock, inside
// the source lifecycle gate, and commits its phase change only while the
// orchestrator is still on the same generation and run; a session it started
// after losing the phase is cancelled at once.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "algorithms/retargeting/automatic_calibration/orchestrator/orchestrator.hpp"
#include "algorithms/retargeting/automatic_calibration/orchestrator/runner.hpp"

namespace movra::algorithms {

class AutomaticCalibrationBatchSteps : public AutomaticCalibrationSteps {
 public:
  // Under the automatic calibration lock: the routes of the source's
  // configured calibration routes (binding order) armed for the generation,
  // their side and operator checked, each lifecycle refreshed from the
  // store (the calibration store lock nests inside) and the routes sorted.
  // The lock is released around capture planning and ownership is checked
  // again after it; only a batch takes a run number.
  AutomaticBatchPreparation prepare(AutomaticCalibrationOrchestrator& orchestrator,
                                    AutomaticStateGuard& state, std::uint64_t generation) override;
  void start_capture(const std::shared_ptr<AutomaticCalibrationOrchestrator>& orchestrator,
                     AutomaticCalibrationBatch batch, std::uint64_t generation) override;
  void start_calibration(const std::shared_ptr<AutomaticCalibrationOrchestrator>& orchestrator,
                         AutomaticCalibrationBatch batch, std::uint64_t generation,
                         std::shared_ptr<const CompletedCapture> capture) override;
  void start_activation_from_records(const std::shared_ptr<AutomaticCalibrationOrchestrator>& orchestrator,
                                     AutomaticCalibrationBatch batch, std::uint64_t generation) override;

 protected:
  // Seams for a test's subclass (testing/batch_access.hpp); the batch's own
  // do nothing. The first three run after a session start returned its
  // session and before its phase commit, with no orchestrator lock held and
  // outside the gate: the capture session, the calibration session, or the
  // session that activates stored records.
  virtual void after_capture_start(const std::shared_ptr<CaptureSession>& /*session*/) const {}
  virtual void after_calibration_start(const std::shared_ptr<CalibrationSession>& /*session*/) const {}
  virtual void after_records_start(const std::shared_ptr<CalibrationSession>& /*session*/) const {}
  // Each calibration session's start, before the session is made from it.
  virtual void adjust_calibration_start(CalibrationSessionStart& /*start*/) const {}
};

// The batch's failure paths and its end, named as the batch knows them.
// fail_capture_if_current: the capture routes fail while the phase still
// belongs to the batch. fail_record_activation: the record routes fail,
// then the batch goes on with its capture routes. finish: the calibration
// session of phase Calibrating ended.
void fail_capture_if_current(AutomaticCalibrationOrchestrator& orchestrator,
                             const AutomaticCalibrationBatch& batch, std::uint64_t generation,
                             const std::string& text);
void fail_record_activation(const std::shared_ptr<AutomaticCalibrationOrchestrator>& orchestrator,
                            const AutomaticCalibrationBatch& batch, std::uint64_t generation,
                            const std::string& text);
void finish(AutomaticCalibrationOrchestrator& orchestrator, const AutomaticCalibrationBatch& batch,
            std::uint64_t generation);

// The activation callback given to the calibration sessions of a batch.
[[nodiscard]] CalibrationActivationCallback activation_callback(
    const std::shared_ptr<AutomaticCalibrationOrchestrator>& orchestrator, std::uint64_t generation);

}  // namespace movra::algorithms
