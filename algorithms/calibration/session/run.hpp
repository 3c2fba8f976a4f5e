#pragma once
// The calibration session thread and the session start. The thread works
// through the plan's jobs in order: a new-records job is calibrated from its
// captured samples, turned into a record, saved and activated; a
// stored-records job only has its record activated. A failed job does not
// stop the session; cancellation and a moved-on source generation stop it
// between steps.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/calibration/session/session.hpp"
#include "algorithms/calibration/store/store.hpp"
#include "algorithms/retargeting/route/call_watch/call_watch.hpp"
#include "platform/mutex.hpp"

namespace movra::algorithms {

// The runtime's one calibration store behind its "calibration store lock".
using SharedCalibrationStore = std::shared_ptr<platform::Mutex<CalibrationStore>>;

// What a calibrator gives on success, as the session reads it.
struct CalibratorOutput {
  std::optional<CalibrationArtifact> artifact;
  json::Value data = json::Value::object();
  json::Object metadata;
};

// The record of a calibrated job: a fresh id, the capture set's source,
// operator and payload digest, the job's target, algorithms, package and
// bone configuration, the wall clock, the output's metadata and data; no
// artifact (the store fills it from the one it saves).
[[nodiscard]] CalibrationRecord build_calibration_record(const CalibrationJob& job, const CaptureSet& capture,
                                                         CalibratorOutput output, double created_at);

// Counts the session threads in and out, so the SDK instance's teardown can
// cancel its live host sessions and wait until no session thread runs code
// of the library that is about to go.
class CalibrationSessionTracker {
 public:
  // False once closed: the thread must not start.
  bool enter(const std::shared_ptr<CalibrationSession>& host_session);
  void leave() noexcept;
  // Cancels every live host session, then waits for the count to reach 0.
  void close();
  [[nodiscard]] std::size_t live() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
  bool closed_ = false;
  std::vector<std::weak_ptr<CalibrationSession>> host_sessions_;
};

// The whole body of the session thread: every job, then the finish. A
// throw inside commits the current job Failed {calibration, "calibration
// session internal failure: {what}"} unless the session is cancelled or
// stale, then finishes, so no waiter is left on a Running session.
// Each job's fit is marked on the watch `native_calls` finds for its target.
void run_calibration_session(std::shared_ptr<CalibrationSession> session, SharedCalibrationStore store,
                             std::optional<ActivationRecords> records, CalibrationActivationCallback callback,
                             NativeCallLookup native_calls = {});

// The stored records matched one to one against the plan's jobs, then
// against the store (retained, required artifact present). Every failure is
// invalid_calibration_record.
[[nodiscard]] std::expected<ActivationRecords, CalibrationStartError> validate_activation_records(
    const SharedCalibrationStore& store, const CalibrationPlan& plan, std::vector<CalibrationRecord> records);

struct CalibrationSessionStartTestAccess;

struct CalibrationSessionStart {
  SharedCalibrationStore store;
  std::shared_ptr<CalibrationProgressSink> topics;
  std::shared_ptr<const CalibrationPlan> plan;
  std::optional<std::vector<CalibrationRecord>> activation_records;  // the stored-records forms
  CalibrationActivationCallback callback;
  std::optional<SourceGenerationGuard> guard;  // the automatic forms
  // The automatic forms: keeps the session as the orchestrator's current
  // one when it still expects it; `detach` undoes that when no thread can
  // be made.
  std::function<void(const std::shared_ptr<CalibrationSession>&)> attach;
  std::function<void()> detach;
  CalibrationSessionTracker* tracker = nullptr;
  // Where each job's fit is timed: the watch of the job's route (none: not
  // timed).
  NativeCallLookup native_calls;

 private:
  friend struct CalibrationSessionStartTestAccess;
  friend std::expected<std::shared_ptr<CalibrationSession>, CalibrationStartError> start_calibration_session(
      CalibrationSessionStart start);

  // Replaces the thread creation when set (tests set it through
  // CalibrationSessionStartTestAccess); an error is the OS's text.
  std::function<std::expected<void, std::string>(std::function<void()> body)> spawn_;
};

// Validates stored records (when given), assembles the session and runs
// its thread "movra-calibration-session", detached. When no thread can be
// made the session is marked cancelled and Cancelled with its waiters woken
// before "failed to start calibration session: {}" (orchestration_conflict)
// returns.
[[nodiscard]] std::expected<std::shared_ptr<CalibrationSession>, CalibrationStartError>
start_calibration_session(CalibrationSessionStart start);

}  // namespace movra::algorithms
