// The stand-in calibration session service.
#include "algorithms/services/testing/fake_calibration_service.hpp"

#include <stdexcept>
#include <utility>

#include "core/ids/uuid.hpp"

namespace movra::testing {

using algorithms::CalibrationStartError;

// Both refusals are decided from the targets alone, before the capture is touched. After that the
// capture and its run are dereferenced without a check, so neither may be null once the targets
// pass.
std::expected<std::shared_ptr<algorithms::CalibrationSession>, CalibrationStartError>
FakeCalibrationService::start_calibration(std::shared_ptr<const algorithms::CompletedCapture> capture,
                                          std::vector<TargetId> targets) {
  if (targets.empty()) {
    return std::unexpected(CalibrationStartError{
        "calibration requires at least one target", {}, CalibrationStartError::Kind::EmptyTargets});
  }
  // Each target is compared with the ones before it, so the refusal names the first repeat: for
  // targets a, b, a the match comes at k = 2, j = 0 and the text carries a.
  for (std::size_t k = 0; k < targets.size(); ++k) {
    for (std::size_t j = 0; j < k; ++j) {
      if (targets[j] == targets[k]) {
        return std::unexpected(
            CalibrationStartError{"calibration target " + targets[k].text() + " is duplicated",
                                  {},
                                  CalibrationStartError::Kind::DuplicateTarget});
      }
    }
  }
  // Source, side and operator come from the capture's run, so the session describes the same
  // recording the capture was made from.
  auto plan = std::make_shared<algorithms::CalibrationPlan>();
  plan->source = capture->run->source;
  plan->side = capture->run->side;
  plan->operator_id = capture->run->operator_id;
  for (TargetId& target : targets) {
    // The target is needed twice, in the job and in its route, so both take a copy. Jobs keep the
    // order of the targets, and finish_all numbers its records by that order.
    algorithms::CalibrationJob job{
        .target = target,
        .package_id = "stub.hand",
        .package_version = "1.0.0",
        .route =
            algorithms::ConfiguredCalibrationRoute{
                .source = plan->source, .target = target, .package = {}, .bone_configuration = std::nullopt},
        .capabilities = {},
        .selected_sample_indices = {},
        .required_artifact = std::nullopt,
        .capture = capture->capture_set,
    };
    plan->jobs.push_back(std::move(job));
  }
  auto id = ids::random_uuid_hex();
  if (!id) throw std::runtime_error("fake calibration service: no session id");
  auto session =
      algorithms::CalibrationSession::create(std::move(*id), std::move(plan), nullptr, std::nullopt);
  // The lock covers just the list. The session is complete before it is added, so finish_all on
  // another thread cannot pick up a half-built one.
  std::lock_guard lock(mutex_);
  sessions_.push_back(session);
  return session;
}

std::optional<algorithms::CalibrationSessionSnapshot> FakeCalibrationService::automatic_calibration_snapshot(
    const SourceId&) {
  return std::nullopt;
}

std::expected<std::shared_ptr<algorithms::CalibrationSession>, CalibrationStartError>
FakeCalibrationService::start_activation_from_records(
    std::shared_ptr<const algorithms::CompletedCapture> capture, std::vector<TargetId> targets,
    std::vector<algorithms::CalibrationRecord>) {
  // The same target refusals apply here, since everything but the records goes through
  // start_calibration.
  return start_calibration(std::move(capture), std::move(targets));
}

void FakeCalibrationService::finish_all(double created_at) {
  std::vector<std::shared_ptr<algorithms::CalibrationSession>> sessions;
  {
    std::lock_guard lock(mutex_);
    // Taking the whole list out under the lock lets the sessions be completed without holding it.
    // A session started meanwhile waits for the next call, and a second call does not see these
    // sessions again.
    sessions.swap(sessions_);
  }
  for (const auto& session : sessions) {
    // A session that already left Running gets no records, and it has been dropped from the list
    // all the same.
    if (session->state() != algorithms::CalibrationSessionState::Running) continue;
    const auto& jobs = session->plan()->jobs;
    for (std::size_t k = 0; k < jobs.size(); ++k) {
      auto source = SourceId::create(session->plan()->source);
      if (!source) throw std::runtime_error("fake calibration service: bad source");
      algorithms::CalibrationRecord record{.source = std::move(*source), .target = jobs[k].target};
      // Record ids count from one within each session: job 0 gives record-1, job 1 gives record-2.
      // Two sessions therefore both have a record-1.
      record.record_id = "record-" + std::to_string(k + 1);
      record.created_at = created_at;
      session->complete_job(k, std::move(record));
    }
    // Finishing comes after the loop, when each job already has its record.
    session->finish();
  }
}

}  // namespace movra::testing
