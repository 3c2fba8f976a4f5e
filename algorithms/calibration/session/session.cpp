/*
 * Holds one session's job phases, progress, records and final state, and decides between a job
 * moving on and a cancel. Changes to a phase take the publication, commit, generation and state
 * locks in that order, check for cancel and staleness, change the shared state, then publish with
 * only the publication lock still held. This keeps messages in the order of the changes without
 * blocking commits during the publish. The session thread drives commit_phase, commit,
 * complete_job and finally finish(), which wakes those blocked in result(). cancel() may come from
 * another thread and also waits for a running activation or save.
 */
#include "algorithms/calibration/session/session.hpp"

#include <utility>

namespace movra::algorithms {
namespace {

constexpr std::string_view kStateLock = "calibration session state lock poisoned";
constexpr std::string_view kPublicationLock = "calibration session publication lock poisoned";
constexpr std::string_view kCommitLock = "calibration session commit lock poisoned";

}  // namespace

// Three working phases share the state Running. A step from Calibrating to Persisting therefore
// changes the phase but not the progress, and commit_phase publishes nothing for it.
CalibrationJobState job_state(CalibrationJobPhase phase) noexcept {
  switch (phase) {
    case CalibrationJobPhase::Pending:
      return CalibrationJobState::Pending;
    case CalibrationJobPhase::Calibrating:
    case CalibrationJobPhase::Persisting:
    case CalibrationJobPhase::Activating:
      return CalibrationJobState::Running;
    case CalibrationJobPhase::Completed:
      return CalibrationJobState::Completed;
    case CalibrationJobPhase::Failed:
      return CalibrationJobState::Failed;
    case CalibrationJobPhase::Cancelled:
      return CalibrationJobState::Cancelled;
  }
  return CalibrationJobState::Failed;
}

bool is_terminal(CalibrationJobPhase phase) noexcept {
  return phase == CalibrationJobPhase::Completed || phase == CalibrationJobPhase::Failed ||
         phase == CalibrationJobPhase::Cancelled;
}

std::string_view name(CalibrationSessionState state) noexcept {
  switch (state) {
    case CalibrationSessionState::Running:
      return "running";
    case CalibrationSessionState::Completed:
      return "completed";
    case CalibrationSessionState::Failed:
      return "failed";
    case CalibrationSessionState::Cancelled:
      return "cancelled";
  }
  return "unknown";
}

std::shared_ptr<CalibrationSession> CalibrationSession::create(
    std::string session_id, std::shared_ptr<const CalibrationPlan> plan,
    std::shared_ptr<CalibrationProgressSink> topics, std::optional<SourceGenerationGuard> guard) {
  // phases and job_progress get one entry per job in plan order, so one index serves both and the
  // plan.
  Shared initial;
  for (const CalibrationJob& job : plan->jobs) {
    initial.phases.push_back(CalibrationJobPhase::Pending);
    initial.job_progress.push_back(
        CalibrationJobProgress::pending(job.target, job.package_id, job.package_version));
  }
  // An empty plan leaves latest_progress unset. This runs before session_id and plan are moved
  // below.
  if (!initial.job_progress.empty()) {
    initial.latest_progress = CalibrationProgress{session_id, plan->source, initial.job_progress.front()};
  }
  return std::shared_ptr<CalibrationSession>(new CalibrationSession(
      std::move(session_id), std::move(plan), std::move(topics), std::move(guard), std::move(initial)));
}

CalibrationSession::CalibrationSession(std::string session_id, std::shared_ptr<const CalibrationPlan> plan,
                                       std::shared_ptr<CalibrationProgressSink> topics,
                                       std::optional<SourceGenerationGuard> guard, Shared initial)
    : session_id_(std::move(session_id)),
      plan_(std::move(plan)),
      guard_(std::move(guard)),
      topics_(std::move(topics)),
      state_(std::move(initial)) {}

// A session without a guard can never go stale.
bool CalibrationSession::is_stale() const noexcept { return guard_.has_value() && guard_->stale(); }

std::optional<platform::PoisonMutex::Guard> CalibrationSession::lock_generation() const {
  if (!guard_) return std::nullopt;
  return guard_->lock();
}

bool CalibrationSession::stale_locked() const noexcept { return is_stale(); }

// Only a forced cancel retires the generation, and only when there is one.
void CalibrationSession::retire_generation(CalibrationCancelMode mode) const noexcept {
  if (mode != CalibrationCancelMode::Forced || !guard_) return;
  guard_->retire();
}

CalibrationProgress CalibrationSession::progress_of(const CalibrationJobProgress& job) const {
  return CalibrationProgress{session_id_, plan_->source, job};
}

void CalibrationSession::publish(CalibrationProgress progress) const {
  if (topics_) topics_->publish(std::move(progress));
}

bool CalibrationSession::commit_phase(std::size_t index, CalibrationJobPhase phase,
                                      std::optional<CalibrationJobFailure> failure) {
  // This lock order is shared with complete_job and cancel_pending_jobs; taking the locks in
  // another order could deadlock.
  auto publication = publication_lock_.lock(kPublicationLock);
  auto commit = commit_lock_.lock(kCommitLock);
  auto generation = lock_generation();
  // Checked with the commit lock held, the lock under which cancel() sets its flag, so no phase
  // can be committed after a cancel has taken hold.
  if (stale_locked() || is_cancelled()) return false;

  std::optional<CalibrationProgress> published;
  {
    auto shared = state_.lock(kStateLock);
    // Comes before the phase is written: a pair of state and failure that progress rejects by
    // throwing leaves the phase as it was.
    const bool changed = shared->job_progress.at(index).commit(job_state(phase), std::move(failure));
    shared->phases.at(index) = phase;
    if (phase == CalibrationJobPhase::Pending || changed) {
      published = progress_of(shared->job_progress[index]);
      shared->latest_progress = *published;
    }
  }
  // Released before publishing, so a slow sink does not hold up commits or the source generation.
  // The publication lock stays held, which keeps another change from being published first.
  generation.reset();
  commit.unlock();
  if (published) publish(std::move(*published));
  return true;
}

// Carries L5 (docs/stores.md).
std::expected<void, CalibrationStoreError> CalibrationSession::commit(const CommitOperation& operation) {
  // Held while the operation runs, so a cancel falls either wholly before it, and is refused here,
  // or wholly after it.
  auto commit = commit_lock_.lock(kCommitLock);
  auto generation = lock_generation();
  if (is_cancelled()) {
    return std::unexpected(
        CalibrationStoreError::invalid_record("calibration session was cancelled before persistence commit"));
  }
  if (stale_locked()) {
    return std::unexpected(CalibrationStoreError::invalid_record(
        "calibration source generation changed before persistence commit"));
  }
  return operation();
}

// Returns false when nothing was cancelled, or when a guarded call finds the generation stale,
// which can also happen between later messages. With keep_activating, one job in Activating blocks
// the whole cancel.
bool CalibrationSession::cancel_pending_jobs(CalibrationCancelMode mode, bool keep_activating) {
  std::vector<CalibrationProgress> cancelled;
  {
    auto publication = publication_lock_.lock(kPublicationLock);
    auto commit = commit_lock_.lock(kCommitLock);
    auto generation = lock_generation();
    if (mode == CalibrationCancelMode::Guarded && stale_locked()) return false;
    {
      auto shared = state_.lock(kStateLock);
      if (shared->state != CalibrationSessionState::Running) return false;
      bool any_open = false;
      for (const CalibrationJobPhase phase : shared->phases) {
        if (keep_activating && phase == CalibrationJobPhase::Activating) return false;
        if (!is_terminal(phase)) any_open = true;
      }
      // Also guarantees that cancelled has an entry, which back() and front() below rely on.
      if (!any_open) return false;
      shared->state = CalibrationSessionState::Cancelled;
      // Finished jobs keep their outcome. With phases Completed, Calibrating and Pending, the last
      // two become Cancelled and two messages are collected.
      for (std::size_t i = 0; i < shared->phases.size(); ++i) {
        if (is_terminal(shared->phases[i])) continue;
        shared->phases[i] = CalibrationJobPhase::Cancelled;
        shared->job_progress[i].commit(CalibrationJobState::Cancelled, std::nullopt);
        cancelled.push_back(progress_of(shared->job_progress[i]));
      }
      shared->latest_progress = cancelled.back();
      finished_.notify_all();
    }
    retire_generation(mode);
    generation.reset();
    commit.unlock();
    publish(cancelled.front());
  }
  // All jobs are already marked; this loop only sends the remaining messages. The locks are
  // retaken for each one, so other work can get in between, and a guarded cancel stops sending
  // once the source has moved on.
  for (std::size_t i = 1; i < cancelled.size(); ++i) {
    auto publication = publication_lock_.lock(kPublicationLock);
    auto commit = commit_lock_.lock(kCommitLock);
    auto generation = lock_generation();
    if (mode == CalibrationCancelMode::Guarded && stale_locked()) return false;
    { auto shared = state_.lock(kStateLock); }
    retire_generation(mode);
    generation.reset();
    commit.unlock();
    publish(std::move(cancelled[i]));
  }
  return true;
}

CalibrationSessionSnapshot CalibrationSession::snapshot() const {
  auto shared = state_.lock(kStateLock);
  return CalibrationSessionSnapshot{
      session_id_,          plan_->source,           plan_->side,  plan_->operator_id, plan_->jobs,
      shared->job_progress, shared->latest_progress, shared->state};
}

bool CalibrationSession::cancel() {
  // Waits for a running callback and keeps a new one from starting until this call returns.
  auto activation = activation_lock_.lock(kCalibrationActivationLockPoisoned);
  {
    auto commit = commit_lock_.lock(kCommitLock);
    auto shared = state_.lock(kStateLock);
    if (shared->state != CalibrationSessionState::Running) return false;
    bool any_open = false;
    for (const CalibrationJobPhase phase : shared->phases) {
      // A job that reached Activating is past the point of cancelling, even if its callback has
      // not started yet.
      if (phase == CalibrationJobPhase::Activating) return false;
      if (!is_terminal(phase)) any_open = true;
    }
    if (!any_open) return false;
    bool expected = false;
    // Of several concurrent calls only the one that flips the flag goes on.
    if (!cancelled_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
  }
  if (cancel_hook_) cancel_hook_();
  // The commit lock was released above because this call takes the publication lock first.
  // Activating is checked again under the new locks.
  if (!cancel_pending_jobs(CalibrationCancelMode::Guarded, true)) {
    // The thread may have seen this call's flag and finished the session
    // Cancelled before the marking: the cancel took effect, so the flag
    // stays and the call reports it. Otherwise nothing was cancelled.
    if (state() == CalibrationSessionState::Cancelled) {
      auto persistence = persistence_lock_.lock(kCalibrationPersistenceLockPoisoned);
      return true;
    }
    cancelled_.store(false, std::memory_order_release);
    return false;
  }
  // Waits for a record being saved to be committed or refused by the gate.
  auto persistence = persistence_lock_.lock(kCalibrationPersistenceLockPoisoned);
  return true;
}

CalibrationSessionResult CalibrationSession::result() const {
  auto shared = state_.lock(kStateLock);
  // Blocks until finish() or a cancel moves the state off Running; the wait gives up the state
  // lock meanwhile.
  finished_.wait(shared, [&] { return shared->state != CalibrationSessionState::Running; });
  switch (shared->state) {
    case CalibrationSessionState::Completed:
      return shared->records;
    case CalibrationSessionState::Failed:
      // Reports the first failure in plan order, though later jobs may have failed as well.
      for (const CalibrationJobProgress& job : shared->job_progress) {
        if (job.failure) return std::unexpected(*job.failure);
      }
      return std::unexpected(
          CalibrationJobFailure{CalibrationJobFailureCode::Calibration, "calibration session failed"});
    case CalibrationSessionState::Cancelled:
    case CalibrationSessionState::Running:
      break;
  }
  return std::unexpected(
      CalibrationJobFailure{CalibrationJobFailureCode::Calibration, "calibration session was cancelled"});
}

bool CalibrationSession::complete_job(std::size_t index, CalibrationRecord record) {
  auto publication = publication_lock_.lock(kPublicationLock);
  auto commit = commit_lock_.lock(kCommitLock);
  auto generation = lock_generation();
  // A cancel that got in first wins: the record is not added and the job is not marked Completed.
  if (is_cancelled() || stale_locked()) return false;
  std::optional<CalibrationProgress> published;
  {
    auto shared = state_.lock(kStateLock);
    shared->phases.at(index) = CalibrationJobPhase::Completed;
    shared->job_progress[index].commit(CalibrationJobState::Completed, std::nullopt);
    published = progress_of(shared->job_progress[index]);
    shared->latest_progress = published;
    shared->records.push_back(std::move(record));
  }
  generation.reset();
  commit.unlock();
  publish(std::move(*published));
  return true;
}

void CalibrationSession::finish() {
  // Also the end of a thread that failed: a poisoned lock must not keep
  // the waiters of result() waiting.
  auto commit = commit_lock_.lock_ignoring_poison();
  // Taken between the commit and state locks as elsewhere, but straight from the guard, because
  // lock_generation() does not ignore poison.
  std::optional<platform::PoisonMutex::Guard> generation;
  if (guard_) generation = guard_->commit_lock->lock_ignoring_poison();
  auto shared = state_.lock_ignoring_poison();
  // Cancel and staleness outrank job results: a session with a failed job still ends Cancelled.
  // Otherwise one Failed job makes the session Failed, and a plan without jobs ends Completed.
  if (is_cancelled() || stale_locked()) {
    set_cancelled();
    shared->state = CalibrationSessionState::Cancelled;
  } else {
    bool failed = false;
    for (const CalibrationJobPhase phase : shared->phases)
      failed = failed || phase == CalibrationJobPhase::Failed;
    shared->state = failed ? CalibrationSessionState::Failed : CalibrationSessionState::Completed;
  }
  finished_.notify_all();
}

CalibrationSessionState CalibrationSession::state() const { return state_.lock(kStateLock)->state; }

std::vector<CalibrationJobPhase> CalibrationSession::phases() const {
  return state_.lock(kStateLock)->phases;
}

// Like the other getters here, returns a copy made under the state lock, so the caller can read it
// while the session runs on.
std::vector<CalibrationJobProgress> CalibrationSession::job_progress() const {
  return state_.lock(kStateLock)->job_progress;
}

std::optional<CalibrationProgress> CalibrationSession::latest_progress() const {
  return state_.lock(kStateLock)->latest_progress;
}

std::vector<CalibrationRecord> CalibrationSession::records() const {
  return state_.lock(kStateLock)->records;
}

}  // namespace movra::algorithms
