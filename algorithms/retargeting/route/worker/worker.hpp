#pragma once
// The route worker: the shared state of one retargeting route and the thread
// that runs the route's chain. A route keeps at most one pending frame (the
// newest wins), so a chain slower than the frame rate skips frames instead of
// building a backlog. Every pending frame, queued output and chain commit
// carries the activation generation it was made for and is dropped once that
// generation is no longer current.
//
// Locks, always in this order: the commit gate (serializes activation
// changes and chain commits), the route worker lock (pending frame, results,
// generation, flags), the chain lock (held by the thread for a whole chain
// run). The worker lock is never held while waiting for the chain lock
// during a run, so submit and take_results never wait for a retargeter. The
// readiness lock and the capture payload hash lock are leaves, never held
// together nor under another lock of the worker.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/retargeting/execution/chain/chain.hpp"
#include "algorithms/retargeting/route/call_watch/call_watch.hpp"
#include "algorithms/retargeting/route/worker/readiness.hpp"
#include "core/ids/ids.hpp"
#include "core/json/value.hpp"
#include "platform/mutex.hpp"
#include "platform/thread.hpp"

namespace movra::algorithms {

inline constexpr std::string_view kRouteWorkerLockPoisoned = "route worker lock poisoned";
// The chain lock has a constant of its own but the worker lock's text: to a
// caller both are the route worker's lock.
inline constexpr std::string_view kRouteChainLockPoisoned = "route worker lock poisoned";
inline constexpr std::string_view kRouteCommitGatePoisoned = "route lifecycle commit gate poisoned";
inline constexpr std::string_view kRouteReadinessLockPoisoned = "route readiness lock poisoned";
inline constexpr std::string_view kRouteHashLockPoisoned = "route capture payload hash lock poisoned";
inline constexpr std::string_view kRouteSnapshotLockPoisoned = "route capture-set snapshot lock poisoned";

struct PendingPayload {
  json::Value payload;
  double timestamp = 0;
  std::uint64_t generation = 0;  // the worker's when the frame was submitted
};

class RouteWorker;

struct SpawnedRouteWorker {
  std::shared_ptr<RouteWorker> worker;
  platform::Thread thread;
};

class RouteWorker {
 public:
  // The shared state (enabled, not active, generation 0) and one unnamed
  // thread running run_route_worker on a second reference to it.
  // "failed to spawn thread" when the thread cannot be started.
  [[nodiscard]] static std::expected<SpawnedRouteWorker, std::string> spawn(
      SourceId source, TargetId target, RetargetingChain chain, CalibrationReadinessState readiness);

  RouteWorker(SourceId source, TargetId target, RetargetingChain chain, CalibrationReadinessState readiness);
  RouteWorker(const RouteWorker&) = delete;
  RouteWorker& operator=(const RouteWorker&) = delete;

  [[nodiscard]] const SourceId& source() const noexcept { return source_; }
  [[nodiscard]] const TargetId& target() const noexcept { return target_; }

  // When enabled and active, replaces the pending frame; otherwise the
  // payload is dropped. True when the thread sleeps and is now owed a wake,
  // which the caller gives with wake_sleepers.
  [[nodiscard]] bool submit_deferring_wake(json::Value payload, double timestamp);
  // Gives the wakes submit_deferring_wake left owed. The caller wakes only
  // the first thread that still sleeps; each woken thread, before it looks
  // at its own frame, wakes the heads of the two halves of the rest, so a
  // frame for many routes costs its submitter one wake. Every listed worker must stay alive
  // until the threads of all the others have ended (the runtime keeps its
  // workers until it has joined every thread).
  static void wake_sleepers(std::span<RouteWorker* const> sleepers);
  // Only when enabled and not active: active for `generation`, pending and
  // results dropped. An active worker keeps its generation.
  void activate(std::uint64_t generation);
  // Not active, generation + 1, pending and results dropped.
  void deactivate();
  // Final: not enabled, not active, generation + 1, pending and results
  // dropped; the thread ends at its next test.
  void disable();
  [[nodiscard]] bool is_current(std::uint64_t generation);

  // The commit gate, for callers that change several things of the route as
  // one commit (install_chain_if_current must be called under it).
  [[nodiscard]] platform::PoisonMutex::Guard lock_commit_gate();
  // Under the caller's commit gate: when enabled, active and `generation`
  // current, the chain becomes Stages(stages) (waiting for a running chain
  // to end) and the thread is woken; otherwise the stages are destroyed and
  // the result is false.
  [[nodiscard]] bool install_chain_if_current(RetargetingStages stages, std::uint64_t generation);
  // install_chain_if_current under the commit gate.
  [[nodiscard]] bool commit_chain(RetargetingStages stages, std::uint64_t generation);
  // Withdraws the chain (AwaitingCalibration), then marks the route as
  // needing calibration, and wakes the thread.
  void begin_new_generation();

  [[nodiscard]] CalibrationReadinessState readiness();
  // Unless not_required: needs_calibration when true, ready when false.
  void set_readiness(bool needs_calibration);
  [[nodiscard]] std::vector<std::string> capture_payload_hashes();
  void set_capture_payload_hashes(std::vector<std::string> hashes);

  // The queued outputs of the current generation, in queue order; the
  // queue is emptied.
  [[nodiscard]] std::vector<RouteOutput> take_results();
  // The same, appended to `outputs`; takes no lock while nothing is queued.
  void take_results_into(std::vector<RouteOutput>& outputs);
  // When `generation` is current: queues a failure that is not about a frame.
  void push_failure(std::uint64_t generation, std::string message);

  // The route's running native calls: the thread's chain runs ("step"), and
  // the fits of the route's calibrations that sessions mark here.
  [[nodiscard]] NativeCallWatch& native_calls() noexcept { return native_calls_; }

  // From the next frame on, completed outputs carry the calibration debug
  // events of the chain's stages; until then they carry none. For a debug
  // trace that records the route's results: nothing else reads them.
  void keep_calibration_events() noexcept { calibration_events_.store(true, std::memory_order_relaxed); }

 private:
  friend void run_route_worker(std::shared_ptr<RouteWorker> worker);

  struct State {
    // First in, first out: appended at the back and always taken whole, so
    // a vector serves, and keeps its storage from one frame to the next.
    std::vector<std::pair<RouteOutput, std::uint64_t>> results;
    std::optional<PendingPayload> pending;
    std::uint64_t generation = 0;
    bool enabled = true;
    bool active = false;
    // The thread sleeps on the wake signal (read under the lock: or it has
    // been signalled and not yet taken the lock back).
    bool sleeping = false;
    // ... and nobody has signalled it since it went to sleep.
    bool waiting = false;
    // Sleeping workers this thread wakes when it wakes (wake_sleepers).
    std::vector<RouteWorker*> wake_next;

    [[nodiscard]] bool is_current(std::uint64_t g) const noexcept {
      return enabled && active && generation == g;
    }
  };

  // Wakes the thread. The notification is given under the worker lock, so it
  // cannot fall between the thread's test and its wait.
  void wake();
  // Under the commit gate and the worker lock: `change` sets the flags and
  // the generation (false: nothing changes, nothing is dropped), then the
  // pending frame and the queued results are dropped. They are destroyed
  // once the worker lock is let go.
  template <class Change>
  void reset(Change change);

  const SourceId source_;
  const TargetId target_;
  platform::PoisonMutex commit_gate_;
  platform::Mutex<State> state_;
  platform::Mutex<RetargetingChain> chain_;
  platform::CondVar wake_;
  // The length of the state's results, written under the worker lock, so a
  // drain of an empty queue needs no lock.
  std::atomic<std::size_t> queued_results_{0};
  platform::Mutex<CalibrationReadinessState> readiness_;
  platform::Mutex<std::vector<std::string>> capture_payload_hashes_;
  NativeCallWatch native_calls_;
  std::atomic<bool> calibration_events_{false};
};

// The worker thread's body: waits for a pending frame and a chain that is
// not AwaitingCalibration, runs the frame and queues the output while the
// frame's generation is still current; ends once the worker is disabled.
void run_route_worker(std::shared_ptr<RouteWorker> worker);

}  // namespace movra::algorithms
