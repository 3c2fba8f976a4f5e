#pragma once
// One capture session: the shared session object with its operation, state
// and progress-cursor locks, the state the session operations change, the
// snapshot every operation takes of it under the state lock, and the commit
// that publishes what a change calls for, once and in order.
//
// Lock order: operation lock, then state lock; operation lock, then the
// guard's source generation commit lock, then the cursor lock. The state
// lock is never held during a commit.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/capture/errors/capture_errors.hpp"
#include "algorithms/capture/plan/plan.hpp"
#include "algorithms/capture/progress/progress.hpp"
#include "algorithms/capture/store/completed_capture.hpp"
#include "algorithms/capture/store/store.hpp"
#include "algorithms/config/config.hpp"
#include "algorithms/source_generation/guard.hpp"
#include "core/json/value.hpp"
#include "platform/invariant.hpp"
#include "platform/mutex.hpp"

namespace movra::algorithms {

// Where a session's progress values go: the capture progress topic of the
// value's source. Implemented by the algorithms module's progress topics.
class CaptureProgressSink {
 public:
  virtual ~CaptureProgressSink() = default;
  virtual void publish(CaptureProgress value) = 0;
};

// An internal failure of a session commit: a progress constructor refused a
// value the session built. `what()` is the fixed text.
struct CaptureCommitInvariantFailure : InvariantFailure {
  CaptureCommitInvariantFailure(const char* text, std::string refusal_text)
      : InvariantFailure(text), refusal(std::move(refusal_text)) {}
  std::string refusal;
};
inline constexpr const char* kStageProgressInvariant =
    "Capture session commits must preserve stage progress invariants";
inline constexpr const char* kProgressInvariant = "Capture session commits must preserve progress invariants";

enum class CaptureSessionPhase : std::uint8_t {
  Initial = 0,
  AwaitingConfirmation = 1,
  Collecting = 2,
  Completed = 3,
  Failed = 4,
  Cancelled = 5,
};
[[nodiscard]] bool is_terminal(CaptureSessionPhase phase) noexcept;

struct CaptureSessionStage {
  std::vector<CaptureFrame> frames;
  std::optional<std::string> request_id;
  CaptureStageOrigin origin = CaptureStageOrigin::NewCapture;
  CaptureStageState state = CaptureStageState::Pending;
};

// The session state the operations change under the state lock.
struct CaptureSessionData {
  std::optional<std::size_t> current;
  std::vector<CaptureSessionStage> stages;  // one per plan stage
  std::optional<std::string> failure;       // exactly when the phase is Failed
  std::shared_ptr<const PreparedCaptureRun> run;
  std::shared_ptr<const CompletedCapture> completed;
  CaptureSessionPhase phase = CaptureSessionPhase::Initial;
};

enum class CaptureNextAction : std::uint8_t {
  Confirm = 0,
  Collecting = 1,
  Complete = 2,
  Failed = 3,
  Cancelled = 4
};
// "confirm", "collecting", "complete", "failed", "cancelled".
[[nodiscard]] std::string_view name(CaptureNextAction action) noexcept;

struct CaptureSessionSnapshot {
  std::string session_id;
  std::string source;
  std::string side;
  std::string operator_id;
  CapturePlan plan;
  CaptureSessionState state = CaptureSessionState::Running;
  std::optional<std::string> current_stage;
  std::optional<std::string> request_id;
  std::uint64_t collected_sample_count = 0;
  std::uint64_t required_sample_count = 0;
  std::vector<std::string> remaining_stages;
  std::vector<CaptureStageProgress> stage_progress;
  std::optional<CaptureProgress> current_capture_progress;
  std::vector<CaptureActionKind> allowed_operations;  // confirm, skip, retry, cancel order
  CaptureNextAction next_action = CaptureNextAction::Confirm;
  std::optional<CaptureFailure> failure;

  // Under the session's state lock; reads only. Throws
  // CaptureCommitInvariantFailure when a progress constructor refuses.
  [[nodiscard]] static CaptureSessionSnapshot build(const std::string& session_id,
                                                    const CaptureSessionData& state);
  // All sixteen members, nulls written; keys in byte order.
  [[nodiscard]] json::Value to_value() const;
};

// The JSON forms of the plan records: values (keys in byte order) and the
// compact field-order writers.
[[nodiscard]] json::Value to_value(const CapturePlan& plan);  // package_ids, resolved_packages, stages
[[nodiscard]] json::Value to_value(const CapturePlanPackage& package);
[[nodiscard]] json::Value to_value(const CaptureStagePlan& stage);
void write_json(std::string& out, const CaptureStagePlan& stage);
// "state": "needs_capture" or "reusable".
void write_json(std::string& out, const CaptureStatusStage& stage);

// How far publication has reached in a session's stage list.
struct CaptureProgressCursor {
  struct Published {
    std::optional<std::string> request_id;
    std::uint64_t collected_sample_count = 0;
    CaptureSessionState session_state = CaptureSessionState::Running;
    CaptureStageState stage_state = CaptureStageState::Pending;
    bool operator==(const Published&) const = default;
  };
  std::uint64_t index = 0;
  std::optional<std::uint64_t> resume_index;
  std::optional<Published> last;

  // The next value the snapshot calls for, or none; moves the cursor. The
  // caller holds the cursor lock.
  [[nodiscard]] std::optional<CaptureProgress> next_progress(const CaptureSessionSnapshot& snapshot);
};

// Refused unless the session awaits confirmation of a current stage whose
// request id is exactly `request_id`.
[[nodiscard]] std::expected<void, CaptureSessionError> check_capture_request(const CaptureSessionData& state,
                                                                             std::string_view request_id);
// The completed stages that hold frames, in plan order.
[[nodiscard]] std::vector<CaptureStageSample> collect_stage_samples(const CaptureSessionData& state);

class CaptureSession {
 public:
  // A session in phase Initial: one pending stage per plan stage, a new
  // cursor. No topics: values are computed and dropped.
  // `interaction`: for a session automatic calibration starts, who answers
  // its prompts; none for the host's own sessions.
  CaptureSession(std::string session_id, CaptureStore store, std::shared_ptr<const PreparedCaptureRun> run,
                 std::optional<SourceGenerationGuard> guard, std::shared_ptr<CaptureProgressSink> topics,
                 std::optional<CalibrationInteractionMode> interaction = std::nullopt);
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  [[nodiscard]] const std::string& session_id() const noexcept { return session_id_; }
  [[nodiscard]] const CaptureStore& store() const noexcept { return store_; }
  [[nodiscard]] const std::optional<SourceGenerationGuard>& guard() const noexcept { return guard_; }
  // The console hook (auto_terminal) or the host application (external)
  // answers an automatic session's prompts; none for a host's session.
  [[nodiscard]] std::optional<CalibrationInteractionMode> interaction() const noexcept {
    return interaction_;
  }

  // Held by every session operation from start to end.
  [[nodiscard]] platform::PoisonMutex::Guard lock_operation();
  [[nodiscard]] platform::Mutex<CaptureSessionData>::Guard lock_state();

  // Publishes every value the snapshot calls for, in order; true when at
  // least one was produced (published, or dropped without topics). The
  // caller holds the operation lock and no other session lock.
  bool commit(const CaptureSessionSnapshot& snapshot);

  // The controller's operations. Each takes the operation lock, then the
  // state lock, changes the state (a refusal changes nothing and publishes
  // nothing), snapshots it, releases the state lock and commits.
  std::expected<void, CaptureSessionError> confirm(std::string_view request_id);
  std::expected<void, CaptureSessionError> skip(std::string_view request_id);
  std::expected<void, CaptureSessionError> retry(std::string_view stage_id);
  std::expected<void, CaptureSessionError> cancel();
  // Cancels unless terminal, commits either way, then (with a guard) clears
  // the shared generation if it still holds the expected one.
  void terminate();
  // Publishes the present state; true when the commit produced a value.
  bool publish_progress();
  // Under the state lock only; publishes nothing.
  [[nodiscard]] CaptureSessionSnapshot snapshot();
  [[nodiscard]] std::shared_ptr<const CompletedCapture> completed_capture();

  // Opens the next pending stage, or saves the capture set and ends the
  // session. The caller holds the state lock (and the operation lock).
  void advance(CaptureSessionData& state) const;

 private:
  template <class Change>
  std::expected<void, CaptureSessionError> operate(Change&& change);

  std::string session_id_;
  CaptureStore store_;
  std::optional<SourceGenerationGuard> guard_;
  std::optional<CalibrationInteractionMode> interaction_;
  platform::Mutex<CaptureSessionData> state_;
  platform::Mutex<CaptureProgressCursor> cursor_;
  std::shared_ptr<CaptureProgressSink> topics_;
  platform::PoisonMutex operation_;
};

}  // namespace movra::algorithms
