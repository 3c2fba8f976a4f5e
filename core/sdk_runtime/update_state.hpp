#pragma once
// What single updates, waits and runners share inside the SDK runtime: the
// update generation and the pending update that a wait may consume, and the
// registration of the one runner an instance may have.
//
// Threads: every value here lives in the runtime's guarded block and is read
// and changed only under the runtime lock. The background worker's result
// slot is the exception: the worker writes it before its thread ends, and
// the one owner of the worker reads it after joining.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/errors/sdk_runtime_error.hpp"
#include "core/ids/ids.hpp"
#include "core/system/execution/execution_cancellation.hpp"
#include "platform/thread.hpp"

namespace movra {
namespace testing {
struct SdkRuntimeAccess;
}  // namespace testing

// Identifies one successful update; never 0. The only thing a wait accepts.
using UpdateToken = std::uint64_t;

// The result of the latest update that no wait has consumed yet. Replaced as
// a whole by each update.
struct PendingUpdate {
  // Monotonic seconds at which the next cycle is due; none when nothing is
  // scheduled.
  std::optional<double> next_due;
  std::uint64_t cycle = 0;
  std::uint64_t tasks_run = 0;
  bool has_next_due = false;
  // The update's sources, in the caller's order.
  std::vector<SourceId> sources;
  // Each of `sources`, in order, with its epoch when the update was
  // recorded (0 for a source without an entry).
  std::vector<std::pair<SourceId, std::uint64_t>> source_epochs;
  UpdateToken token = 0;
  // Set by the wait that took the update over.
  bool waiting = false;
};

// The result of one update, as recorded in its PendingUpdate.
struct UpdateOutcome {
  UpdateToken token = 0;
  std::uint64_t cycle = 0;
  std::uint64_t tasks_run = 0;
  bool has_next_due = false;
};

// How a wait for the next due cycle ended. The values are part of the C
// interface.
enum class WaitOutcome : std::uint8_t {
  Due = 0,      // the recorded next due time was reached (or a source changed)
  Stopped = 1,  // a stop request ended the wait
  Idle = 2,     // nothing is scheduled: no cycle will become due
};

// RunnerKind (None, Foreground, Background) is the execution mode of the
// before-execute hooks, core/system/execution/execution_cancellation.hpp; the runner
// state reuses it so the two can never disagree.

// The update generation and the pending update.
class UpdateState {
 public:
  std::optional<PendingUpdate> pending;
  // Destroys that wait for the instance's admitted calls to leave (see
  // SdkRuntime::end_waits): while above 0, a wait on a pending update ends
  // with Stopped and a runner stops.
  std::uint32_t waits_ended = 0;

  [[nodiscard]] std::uint64_t generation() const noexcept { return generation_; }

  // Moves the generation on by one, from 2^64-1 to 1 (0 is never a token),
  // and answers the new value.
  UpdateToken advance() noexcept {
    generation_ = generation_ == UINT64_MAX ? 1 : generation_ + 1;
    return generation_;
  }

  // Makes every token handed out so far stale: the generation advances and
  // the pending update is dropped. The caller wakes the waiters.
  void invalidate() noexcept {
    advance();
    pending.reset();
  }

 private:
  // Lets the tests reach the wrap-around without 2^64 updates.
  friend struct testing::SdkRuntimeAccess;

  std::uint64_t generation_ = 0;
};

// How a background runner ended, as its worker thread leaves it. Empty when
// the worker stopped by an unexpected internal failure.
struct BackgroundWorkerResult {
  std::optional<std::expected<void, SdkRuntimeError>> outcome;
};

// The background runner's thread and the slot its result lands in.
struct BackgroundWorker {
  platform::Thread thread;
  std::shared_ptr<BackgroundWorkerResult> result;
};

// The one runner of a runtime, registered from its preparation to its
// tear-down.
struct RunnerState {
  RunnerKind kind = RunnerKind::None;
  // Set by a stop request; consumed by the runner loop or a wait.
  bool stop_requested = false;
  // The runner's sources in the order it was started with; empty without one.
  std::vector<SourceId> sources;
  // The background runner's worker, taken by the one join or stop that
  // waits for it.
  std::optional<BackgroundWorker> worker;
  // Made for each runner and handed to its before-execute hooks; null
  // without a runner.
  std::shared_ptr<ExecutionCancellation> cancellation;
};

}  // namespace movra
