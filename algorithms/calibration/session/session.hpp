#pragma once
// One calibration session: the plan it carries out, the phase and public
// progress of each job, the records of the completed jobs and the outcome,
// behind five locks taken in one order (outer first): activation,
// publication, commit, the guard's source generation commit lock, state.
// While a record is saved: persistence, the caller's calibration store lock,
// the store's saves lock, then (inside the commit gate) commit and the
// guard's lock, and last the store's gate and content locks (the whole order
// is rule L5 of docs/stores.md).
//
// Three operations change the shared state in an ordered, all-or-nothing
// way: commit_phase, the commit gate the record store calls around its final
// directory move, and cancel_pending_jobs. Progress is published with only
// the publication lock held, after the change, so the samples of a session
// leave in commit order and never for a refused change.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "algorithms/calibration/plan/plan.hpp"
#include "algorithms/calibration/progress/progress.hpp"
#include "algorithms/calibration/store/record.hpp"
#include "algorithms/calibration/store/store.hpp"
#include "algorithms/source_generation/guard.hpp"
#include "platform/mutex.hpp"

namespace movra::algorithms {

// Finer than the public job state; 4, 5 and 6 are terminal.
enum class CalibrationJobPhase : std::uint8_t {
  Pending = 0,
  Calibrating = 1,
  Persisting = 2,
  Activating = 3,
  Completed = 4,
  Failed = 5,
  Cancelled = 6,
};
// Pending, running, running, running, completed, failed, cancelled.
[[nodiscard]] CalibrationJobState job_state(CalibrationJobPhase phase) noexcept;
[[nodiscard]] bool is_terminal(CalibrationJobPhase phase) noexcept;

enum class CalibrationSessionState : std::uint8_t { Running = 0, Completed = 1, Failed = 2, Cancelled = 3 };
// "running", "completed", "failed", "cancelled".
[[nodiscard]] std::string_view name(CalibrationSessionState state) noexcept;

// Guarded (the host's cancel) refuses while the session is stale; Forced
// (automatic calibration) ignores staleness and retires the guard's
// generation afterwards.
enum class CalibrationCancelMode : std::uint8_t { Guarded = 1, Forced = 2 };

// Called on the session thread once per job that reached activation, with
// the job and the record to activate; an error text fails the job.
using CalibrationActivationCallback =
    std::function<std::expected<void, std::string>(const CalibrationJob& job, CalibrationRecord record)>;

// The record to activate for each job's target; targets compare whole.
using ActivationRecords = std::map<TargetId, CalibrationRecord>;

// A copy of a session at one moment; nothing in it refers back.
struct CalibrationSessionSnapshot {
  std::string session_id;
  std::string source;
  std::string side;
  std::string operator_id;
  std::vector<CalibrationJob> jobs;
  std::vector<CalibrationJobProgress> job_progress;
  std::optional<CalibrationProgress> latest_progress;
  CalibrationSessionState state = CalibrationSessionState::Running;
};

// What taking a session's activation or persistence lock says when a holder
// failed; the session and the run that drives it take both.
inline constexpr std::string_view kCalibrationActivationLockPoisoned =
    "calibration session activation lock poisoned";
inline constexpr std::string_view kCalibrationPersistenceLockPoisoned =
    "calibration session persistence lock poisoned";

// The records of the completed jobs, in completion order, or one failure.
using CalibrationSessionResult = std::expected<std::vector<CalibrationRecord>, CalibrationJobFailure>;

struct CalibrationSessionTestAccess;

class CalibrationSession final : public CalibrationCommitGate {
 public:
  // Born Running with every job Pending and nothing published; the latest
  // progress is the first job's pending progress (none without jobs).
  [[nodiscard]] static std::shared_ptr<CalibrationSession> create(
      std::string session_id, std::shared_ptr<const CalibrationPlan> plan,
      std::shared_ptr<CalibrationProgressSink> topics, std::optional<SourceGenerationGuard> guard);

  CalibrationSession(const CalibrationSession&) = delete;
  CalibrationSession& operator=(const CalibrationSession&) = delete;

  [[nodiscard]] const std::string& session_id() const noexcept { return session_id_; }
  [[nodiscard]] const std::shared_ptr<const CalibrationPlan>& plan() const noexcept { return plan_; }
  [[nodiscard]] const std::optional<SourceGenerationGuard>& generation_guard() const noexcept {
    return guard_;
  }

  // The quick checks, without locks.
  [[nodiscard]] bool is_cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
  [[nodiscard]] bool is_stale() const noexcept;
  // Automatic calibration sets the flag with a plain store before marking.
  void set_cancelled() noexcept { cancelled_.store(true, std::memory_order_release); }

  // Moves job `index` to `phase` and publishes its progress when the phase
  // is Pending or the public state or failure changed. False (nothing
  // changed, `failure` dropped) when the session is cancelled or stale.
  bool commit_phase(std::size_t index, CalibrationJobPhase phase,
                    std::optional<CalibrationJobFailure> failure);

  // The commit gate: refuses once cancelled ("calibration session was
  // cancelled before persistence commit", checked first) or stale
  // ("calibration source generation changed before persistence commit"),
  // else runs the store's directory commit, all under the commit lock and
  // the guard's lock.
  std::expected<void, CalibrationStoreError> commit(const CommitOperation& operation) override;

  // Marks every unfinished job Cancelled (Activating ones too unless
  // `keep_activating`), the session Cancelled, wakes the waiters and
  // publishes each cancelled job, the first under the same locks, each
  // later one under fresh locks with staleness checked again. False when
  // nothing was marked or a Guarded cancel found the session stale.
  bool cancel_pending_jobs(CalibrationCancelMode mode, bool keep_activating);

  // Copies the session under the state lock only; never waits for the
  // thread's work.
  [[nodiscard]] CalibrationSessionSnapshot snapshot() const;
  // The host's cancel: true when this call cancelled the session; false
  // while a job is Activating, once nothing is left to cancel or when the
  // session is stale. After true no further record of the session can be
  // committed to the store and no activation callback of it runs.
  bool cancel();
  // Waits until the session leaves Running: the records when Completed, the
  // first job failure when Failed, {calibration, "calibration session was
  // cancelled"} when Cancelled.
  [[nodiscard]] CalibrationSessionResult result() const;

  // The session thread's side. complete_job commits a job's result record
  // (false: cancelled or stale, the record dropped); finish sets the final
  // state and wakes the waiters.
  bool complete_job(std::size_t index, CalibrationRecord record);
  void finish();
  [[nodiscard]] platform::PoisonMutex& persistence_lock() noexcept { return persistence_lock_; }
  [[nodiscard]] platform::PoisonMutex& activation_lock() noexcept { return activation_lock_; }

  // Copies under the state lock.
  [[nodiscard]] CalibrationSessionState state() const;
  [[nodiscard]] std::vector<CalibrationJobPhase> phases() const;
  [[nodiscard]] std::vector<CalibrationJobProgress> job_progress() const;
  [[nodiscard]] std::optional<CalibrationProgress> latest_progress() const;
  [[nodiscard]] std::vector<CalibrationRecord> records() const;

 private:
  friend struct CalibrationSessionTestAccess;

  struct Shared {
    std::vector<CalibrationJobPhase> phases;
    std::vector<CalibrationJobProgress> job_progress;
    std::vector<CalibrationRecord> records;
    std::optional<CalibrationProgress> latest_progress;
    CalibrationSessionState state = CalibrationSessionState::Running;
  };

  CalibrationSession(std::string session_id, std::shared_ptr<const CalibrationPlan> plan,
                     std::shared_ptr<CalibrationProgressSink> topics,
                     std::optional<SourceGenerationGuard> guard, Shared initial);

  // The guard's lock, when there is a guard.
  [[nodiscard]] std::optional<platform::PoisonMutex::Guard> lock_generation() const;
  // Under the guard's lock: the cell no longer holds the expected generation.
  [[nodiscard]] bool stale_locked() const noexcept;
  // With m Forced and a guard, under its lock: the cell goes from the
  // expected generation to 0, and is left alone otherwise.
  void retire_generation(CalibrationCancelMode mode) const noexcept;
  [[nodiscard]] CalibrationProgress progress_of(const CalibrationJobProgress& job) const;
  void publish(CalibrationProgress progress) const;

  const std::string session_id_;
  const std::shared_ptr<const CalibrationPlan> plan_;
  const std::optional<SourceGenerationGuard> guard_;
  const std::shared_ptr<CalibrationProgressSink> topics_;

  mutable platform::Mutex<Shared> state_;
  mutable platform::CondVar finished_;
  std::atomic<bool> cancelled_{false};
  platform::PoisonMutex publication_lock_;
  platform::PoisonMutex commit_lock_;
  platform::PoisonMutex persistence_lock_;
  platform::PoisonMutex activation_lock_;
  std::function<void()> cancel_hook_;
};

}  // namespace movra::algorithms
