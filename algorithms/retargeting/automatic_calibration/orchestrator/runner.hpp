#pragma once
// The automatic calibration runner: the steps that move a batch from one
// phase to the next after a step finished, the session starts on behalf of
// the automatic owner, the activation of a finished calibration job on its
// route, and the summary of failed jobs. Every step re-checks, under the
// automatic calibration lock, that the orchestrator is still in the phase,
// generation and batch the step belongs to; a step that finds them changed
// changes nothing.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "algorithms/retargeting/automatic_calibration/orchestrator/orchestrator.hpp"

namespace movra::algorithms {

struct AutomaticCalibrationRunner {
  // The batch's routes armed for the generation stop being pending and the
  // phase returns to Idle. The caller holds the automatic calibration lock;
  // the phase that ends goes to `dropped`, so that the sessions it holds are
  // released after the caller lets the lock go.
  static void end_batch(AutomaticCalibrationOrchestrator& orchestrator, AutomaticStateGuard& state,
                        const AutomaticCalibrationBatch& batch, std::uint64_t generation,
                        AutomaticCalibrationPhase& dropped);
  // After the direct-activation route at `position` was handled: the next
  // one, else the records, else the capture, else the batch ends.
  static void advance_activation(const std::shared_ptr<AutomaticCalibrationOrchestrator>& orchestrator,
                                 const AutomaticCalibrationBatch& batch, std::uint64_t generation,
                                 std::size_t position);
  // After the activation-from-records session ended or could not start: the
  // capture, else the batch ends.
  static void finish_record_activation(const std::shared_ptr<AutomaticCalibrationOrchestrator>& orchestrator,
                                       const AutomaticCalibrationBatch& batch, std::uint64_t generation);
  // Activates one finished job of an automatic session on its route.
  [[nodiscard]] static std::expected<void, std::string> complete_job(
      AutomaticCalibrationOrchestrator& orchestrator, const TargetId& target, std::uint64_t generation,
      CalibrationRecord record);
};

// The body of the activation callback of both automatic session kinds:
// complete_job on the orchestrator, when it still exists, with the
// generation of the session's start.
[[nodiscard]] std::expected<void, std::string> automatic_activation_callback(
    const std::weak_ptr<AutomaticCalibrationOrchestrator>& orchestrator, std::uint64_t generation,
    const TargetId& target, CalibrationRecord record);
// The callback itself: holds the orchestrator weakly.
[[nodiscard]] CalibrationActivationCallback make_automatic_activation_callback(
    std::weak_ptr<AutomaticCalibrationOrchestrator> orchestrator, std::uint64_t generation);

// A start refused because another owner holds orchestration.
struct OwnerConflict {
  OrchestrationOwner owner = OrchestrationOwner::Unclaimed;
};

template <class Session, class Error>
using AutomaticSessionStart = std::expected<std::shared_ptr<Session>, std::variant<OwnerConflict, Error>>;

// The orchestrator's capture inputs: the coordinator, the batch's prepared
// capture, and the force flag, generation guard and interaction mode the
// session starts with (it publishes nothing at its start).
struct AutomaticCaptureStart {
  std::shared_ptr<CaptureSessionCoordinator> coordinator;
  std::shared_ptr<const PreparedCaptureRun> run;
  AutomaticCaptureOptions options;
};

// Under the owner lock: refused when another owner holds the cell;
// otherwise the session starts, and a success claims an unclaimed cell.
[[nodiscard]] AutomaticSessionStart<CaptureSession, CaptureSessionError> start_automatic_capture_session(
    platform::Mutex<OrchestrationOwner>& owner, OrchestrationOwner requested, AutomaticCaptureStart start);
[[nodiscard]] AutomaticSessionStart<CalibrationSession, CalibrationStartError>
start_automatic_activation_session(platform::Mutex<OrchestrationOwner>& owner, OrchestrationOwner requested,
                                   CalibrationSessionStart start);

struct FailedJobSummary {
  TargetId target;
  std::uint8_t kind = 1;  // 1 calibration, 2 persistence, 3 activation
  std::string message;
};

// One summary per failed job, in job order; a job without failure details
// is kind 1 "calibration failed".
[[nodiscard]] std::vector<FailedJobSummary> failed_calibration_jobs(
    const std::vector<CalibrationJobProgress>& jobs);

// The targets of the route entries, in the given order. The first is for a
// caller that holds the automatic calibration lock; the second takes it
// once per entry.
[[nodiscard]] std::vector<TargetId> route_entry_targets(const AutomaticCalibrationState& state,
                                                        const std::vector<std::size_t>& routes);
[[nodiscard]] std::vector<TargetId> route_entry_targets(
    const AutomaticCalibrationState& state,
    const std::vector<std::pair<std::size_t, CalibrationRecord>>& records);
[[nodiscard]] std::vector<TargetId> route_entry_targets_locked(AutomaticCalibrationOrchestrator& orchestrator,
                                                               const std::vector<std::size_t>& routes);
[[nodiscard]] std::vector<TargetId> route_entry_targets_locked(
    AutomaticCalibrationOrchestrator& orchestrator,
    const std::vector<std::pair<std::size_t, CalibrationRecord>>& records);

}  // namespace movra::algorithms
