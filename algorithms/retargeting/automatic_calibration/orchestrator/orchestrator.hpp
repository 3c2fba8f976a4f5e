#pragma once
// Automatic calibration of one glove source: which of the source's routes
// still have automatic work (a direct activation, an activation from stored
// records, or a capture followed by a calibration), which source generation
// that work is for, which step runs (the phase), and which capture and
// calibration sessions the host may watch. One worker thread per
// orchestrator performs the steps; the runtime feeds it generations, frames
// and the shutdown.
//
// Locks, outermost first: the lifecycle gate (serialises generation
// changes, stops, shutdown and session starts), a route's commit gate, the
// automatic calibration lock. The source generation commit lock is taken
// alone, never under the automatic calibration lock; the thread lock only in
// construction and shutdown. No orchestrator lock is held while a session is
// terminated or cancelled, a route is reset, or a session is read. Every
// change the worker may wait for increments change_count and notifies all
// waiters before the automatic calibration lock is released.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "algorithms/calibration/session/run.hpp"
#include "algorithms/calibration/session/session.hpp"
#include "algorithms/capture/session/coordinator/coordinator.hpp"
#include "algorithms/capture/session/session.hpp"
#include "algorithms/config/config.hpp"
#include "algorithms/registry/registry.hpp"
#include "algorithms/retargeting/route/lifecycle/lifecycle.hpp"
#include "algorithms/retargeting/route/worker/worker.hpp"
#include "algorithms/retargeting/runtime/runtime.hpp"
#include "algorithms/source_generation/guard.hpp"
#include "core/ids/ids.hpp"
#include "core/topic_pubsub/diagnostics_sink.hpp"
#include "platform/mutex.hpp"
#include "platform/thread.hpp"

namespace movra::algorithms {

inline constexpr std::string_view kAutomaticCalibrationLockPoisoned = "automatic calibration lock poisoned";
inline constexpr std::string_view kAutomaticLifecycleLockPoisoned =
    "automatic source lifecycle lock poisoned";
inline constexpr std::string_view kAutomaticThreadLockPoisoned = "automatic calibration thread lock poisoned";

// One unit of automatic work for one side and one operator of the source.
// Copies are independent values.
struct AutomaticCalibrationBatch {
  std::uint64_t run = 0;  // the orchestrator's run counter after its increment; the first batch is run 1
  std::vector<std::size_t> routes;                                       // every route of the batch
  std::vector<std::size_t> capture_routes;                               // calibrated from a new capture
  std::vector<std::pair<std::size_t, CalibrationRecord>> record_routes;  // activated from records
  std::vector<std::size_t> activation_routes;  // activated from their applied calibration, in order
  std::shared_ptr<const PreparedCaptureRun> capture_plan;  // present when capture_routes is not empty
  std::string side;
  std::string operator_id;
};

struct AutomaticRouteEntry {
  std::optional<std::uint64_t> generation;  // the generation the route is armed for
  TargetId target;
  std::optional<RouteLifecycle> lifecycle;  // as last committed
  std::weak_ptr<RouteWorker> route;         // the worker with its commit gate
  bool enabled = true;
  bool pending = false;
  bool done = false;

  [[nodiscard]] bool armed_for(std::uint64_t g) const noexcept { return generation && *generation == g; }
};

namespace automatic_phase {
struct Idle {};
struct CaptureStarting {
  std::uint64_t generation = 0;
  AutomaticCalibrationBatch batch;
};
struct Activating {
  std::size_t route = 0;
  std::uint64_t generation = 0;
  std::size_t position = 0;
  AutomaticCalibrationBatch batch;
};
struct Capturing {
  std::uint64_t generation = 0;
  std::shared_ptr<CaptureSession> session;
  AutomaticCalibrationBatch batch;
};
struct CalibrationStarting {
  bool from_capture = false;
  std::uint64_t generation = 0;
  AutomaticCalibrationBatch batch;
};
struct Calibrating {
  bool from_capture = false;
  std::uint64_t generation = 0;
  std::shared_ptr<CalibrationSession> session;
  AutomaticCalibrationBatch batch;
};
}  // namespace automatic_phase

// Variants in this order: Idle, CaptureStarting, Activating, Capturing,
// CalibrationStarting, Calibrating.
using AutomaticCalibrationPhase =
    std::variant<automatic_phase::Idle, automatic_phase::CaptureStarting, automatic_phase::Activating,
                 automatic_phase::Capturing, automatic_phase::CalibrationStarting,
                 automatic_phase::Calibrating>;

// The generation and batch of a phase other than Idle.
[[nodiscard]] std::optional<std::uint64_t> phase_generation(const AutomaticCalibrationPhase& phase) noexcept;
[[nodiscard]] const AutomaticCalibrationBatch* phase_batch(const AutomaticCalibrationPhase& phase) noexcept;

struct VisibleCapture {
  std::uint64_t generation = 0;
  std::shared_ptr<CaptureSession> session;
};
struct VisibleCalibration {
  std::uint64_t generation = 0;
  std::shared_ptr<CalibrationSession> session;
};

// Everything behind the automatic calibration lock.
struct AutomaticCalibrationState {
  std::vector<AutomaticRouteEntry> entries;  // a route's position is its route index
  AutomaticCalibrationPhase phase;
  std::uint64_t change_count = 0;
  std::optional<VisibleCapture> visible_capture;
  std::optional<VisibleCalibration> visible_calibration;
  bool running = true;
};

using AutomaticStateGuard = platform::Mutex<AutomaticCalibrationState>::Guard;

class AutomaticCalibrationOrchestrator;

// What batch preparation gives.
struct NoAutomaticBatch {};
struct RefusedAutomaticBatch {
  std::vector<std::size_t> routes;
  std::string text;
};
using AutomaticBatchPreparation =
    std::variant<NoAutomaticBatch, RefusedAutomaticBatch, AutomaticCalibrationBatch>;

// The batch steps the worker thread and the runner call. Implemented by the
// automatic calibration batch; tests script their own.
class AutomaticCalibrationSteps {
 public:
  virtual ~AutomaticCalibrationSteps() = default;
  // Called with the automatic calibration lock held (in phase Idle); may
  // release it around work that must not run under it, and returns with it
  // held again.
  virtual AutomaticBatchPreparation prepare(AutomaticCalibrationOrchestrator& orchestrator,
                                            AutomaticStateGuard& state, std::uint64_t generation) = 0;
  // Without orchestrator locks; phase CaptureStarting.
  virtual void start_capture(const std::shared_ptr<AutomaticCalibrationOrchestrator>& orchestrator,
                             AutomaticCalibrationBatch batch, std::uint64_t generation) = 0;
  // Without orchestrator locks; phase Capturing, its session completed.
  virtual void start_calibration(const std::shared_ptr<AutomaticCalibrationOrchestrator>& orchestrator,
                                 AutomaticCalibrationBatch batch, std::uint64_t generation,
                                 std::shared_ptr<const CompletedCapture> capture) = 0;
  // Without orchestrator locks; phase CalibrationStarting from records.
  virtual void start_activation_from_records(
      const std::shared_ptr<AutomaticCalibrationOrchestrator>& orchestrator, AutomaticCalibrationBatch batch,
      std::uint64_t generation) = 0;
};

// Read-only values and shared handles, built once by the runtime and copied
// into each orchestrator.
struct AutomaticCalibrationContext {
  std::string operator_id;
  std::shared_ptr<AutomaticCalibrationSteps> steps;
  OrchestrationOwnerCell owner;
  std::shared_ptr<const AlgorithmRegistry> registry;
  SharedCalibrationStore calibration_store;
  std::shared_ptr<CaptureSessionCoordinator> captures;
  std::shared_ptr<CalibrationProgressSink> calibration_topics;
  // Where a failure that ends the worker thread is reported; none: one
  // line on standard error.
  DiagnosticsHubHandle diagnostics;
  // Who answers the automatic captures' prompts ("interaction" of the
  // algorithms section's calibration settings).
  CalibrationInteractionMode interaction = CalibrationInteractionMode::AutoTerminal;
  // The runtime's calibration sessions: every session a batch starts is
  // counted in, so the instance's teardown waits for its thread and no
  // session starts once it is closed. Its owner closes it before letting
  // it go; none: uncounted.
  std::shared_ptr<CalibrationSessionTracker> calibration_sessions;
  bool capture_force = false;
  bool calibration_force = false;
};

// One route of the source, as the runtime hands it over.
struct AutomaticRouteSpec {
  SourceId source;
  TargetId target;
  std::optional<RouteLifecycle> lifecycle;
  std::weak_ptr<RouteWorker> route;
  bool enabled = true;  // false only for the built-in skeleton route
};

// The routes of one source, in route-table order.
struct AutomaticSourceRoutes {
  std::string source;
  std::vector<AutomaticRouteSpec> routes;
};

enum class RouteCommitOutcome : std::uint8_t { Activated = 0, Refused = 1, Stale = 2 };

// The capture payload digests of the records the lifecycle's stages hold, in
// stage order: what readiness checks against the capture store.
[[nodiscard]] std::vector<std::string> capture_payload_digests(const RouteLifecycle& lifecycle);

class AutomaticCalibrationOrchestrator
    : public std::enable_shared_from_this<AutomaticCalibrationOrchestrator> {
 public:
  // The orchestrator without its worker thread (the runner's and the batch's
  // tests drive its steps by hand). `create` starts the thread.
  [[nodiscard]] static std::shared_ptr<AutomaticCalibrationOrchestrator> create_unstarted(
      std::string source, AutomaticCalibrationContext context, std::vector<AutomaticRouteSpec> routes);
  // With its unnamed worker thread, which holds the orchestrator weakly
  // until it starts. "failed to spawn thread" when none can be made.
  [[nodiscard]] static std::expected<std::shared_ptr<AutomaticCalibrationOrchestrator>, std::string> create(
      std::string source, AutomaticCalibrationContext context, std::vector<AutomaticRouteSpec> routes);

  AutomaticCalibrationOrchestrator(const AutomaticCalibrationOrchestrator&) = delete;
  AutomaticCalibrationOrchestrator& operator=(const AutomaticCalibrationOrchestrator&) = delete;
  ~AutomaticCalibrationOrchestrator();

  [[nodiscard]] const std::string& source() const noexcept { return source_; }
  [[nodiscard]] const AutomaticCalibrationContext& context() const noexcept { return context_; }
  [[nodiscard]] const std::shared_ptr<SourceGenerationCell>& generation_cell() const noexcept {
    return generation_cell_;
  }
  [[nodiscard]] const std::shared_ptr<platform::PoisonMutex>& generation_commit_lock() const noexcept {
    return generation_commit_lock_;
  }
  // The cell's value, read under the source generation commit lock.
  [[nodiscard]] std::uint64_t current_generation() const;
  // The next batch's run number (counter + 1).
  [[nodiscard]] std::uint64_t next_run() noexcept {
    return run_counter_.fetch_add(1, std::memory_order_acq_rel) + 1;
  }
  [[nodiscard]] std::uint64_t run_count() const noexcept {
    return run_counter_.load(std::memory_order_acquire);
  }

  [[nodiscard]] AutomaticStateGuard lock_state() { return state_.lock(kAutomaticCalibrationLockPoisoned); }
  [[nodiscard]] platform::CondVar& changed() noexcept { return changed_; }
  // change_count += 1 and notify-all; the caller holds the lock.
  void signal_change(AutomaticStateGuard& state);

  // Serialises generation changes, stops, shutdown and session starts.
  class GateEntry {
   public:
    explicit GateEntry(AutomaticCalibrationOrchestrator& owner);
    GateEntry(const GateEntry&) = delete;
    GateEntry& operator=(const GateEntry&) = delete;
    ~GateEntry();

   private:
    AutomaticCalibrationOrchestrator& owner_;
  };
  [[nodiscard]] GateEntry enter_lifecycle_gate() { return GateEntry(*this); }

  // The runtime's calls.
  void on_new_generation(std::uint64_t generation);
  void stop_source();
  void shutdown();
  void enable_route(const TargetId& target, std::optional<std::uint64_t> generation);
  // Wakes the thread while some route is pending or a capture runs. Only a
  // new generation (or enable_route) arms a route: a route that failed or
  // was cancelled stays unarmed until then.
  void notify_frame();

  // The host's answers to the automatic capture's prompts, forwarded to the
  // capture session while the phase is Capturing: "capture source is
  // stale" for another source, "capture source is not awaiting
  // interaction" (confirm, skip, retry) or "capture request is stale"
  // (cancel) when no automatic capture runs, else the session's own text.
  [[nodiscard]] std::expected<void, std::string> confirm_capture(std::string_view source,
                                                                 std::string_view request_id);
  [[nodiscard]] std::expected<void, std::string> skip_capture_stage(std::string_view source,
                                                                    std::string_view request_id);
  [[nodiscard]] std::expected<void, std::string> retry_capture_stage(std::string_view source,
                                                                     std::string_view stage_id);
  // A success returns the phase to Idle; the batch's routes stop being
  // pending until the source's next generation arms them again.
  [[nodiscard]] std::expected<void, std::string> cancel_capture(std::string_view source,
                                                                std::string_view request_id);

  // The sessions shown to the host; they stay after they end until replaced
  // or cleared.
  [[nodiscard]] std::optional<CaptureSessionSnapshot> capture_progress();
  [[nodiscard]] std::optional<CalibrationSessionSnapshot> calibration_snapshot();

  // Route commits. The direct one expects Activating(route, generation,
  // position) of `run`; the calibrated ones CalibrationStarting or
  // Calibrating of `generation` with the route among the batch's capture or
  // record routes.
  [[nodiscard]] RouteCommitOutcome commit_direct_activation(std::size_t route, RouteLifecycle lifecycle,
                                                            RetargetingStages chain, std::uint64_t generation,
                                                            std::uint64_t run, std::size_t position);
  [[nodiscard]] bool prepare_calibrated_activation(std::size_t route, RouteLifecycle lifecycle,
                                                   std::uint64_t generation);
  [[nodiscard]] RouteCommitOutcome commit_calibrated_activation(std::size_t route, RetargetingStages chain,
                                                                std::uint64_t generation);

  // Route failures: queued on the route while its entry is armed for the
  // generation, and the entry stops being pending.
  void fail_route(std::size_t route, std::uint64_t generation, std::string text);
  // fail_route for each listed route, then Idle when some entry is still
  // armed for the generation.
  void fail_routes(const std::vector<std::size_t>& routes, std::uint64_t generation, const std::string& text);
  // While the phase (not Idle) still holds the generation and the batch's run:
  // fail_routes over the batch's capture routes.
  void fail_capture_if_current(const AutomaticCalibrationBatch& batch, std::uint64_t generation,
                               const std::string& text);
  // While the phase is Calibrating of the generation and batch: the batch's
  // routes armed for the generation stop being pending, and Idle.
  void finish_calibration(const AutomaticCalibrationBatch& batch, std::uint64_t generation);

  // The session start's attachment: kept as visible_calibration while the
  // phase is CalibrationStarting of that batch, generation and kind.
  void attach_calibration_session(std::uint64_t run, std::uint64_t generation, bool from_capture,
                                  const std::shared_ptr<CalibrationSession>& session);
  void detach_calibration_session(std::uint64_t generation);

 private:
  template <class Operation>
  std::expected<void, std::string> forward_to_capture(std::string_view source, Operation&& operation);

  AutomaticCalibrationOrchestrator(std::string source, AutomaticCalibrationContext context,
                                   std::vector<AutomaticRouteSpec> routes);

  // The three commits' shared frame: the route's worker (none: stale), its
  // commit gate, then the lock, `commit` deciding under both.
  template <class Commit>
  auto commit_route(std::size_t route, Commit&& commit)
      -> decltype(commit(std::declval<AutomaticStateGuard&>(), std::declval<AutomaticRouteEntry&>(),
                         std::declval<RouteWorker&>()));

  const std::string source_;
  const AutomaticCalibrationContext context_;
  const std::shared_ptr<SourceGenerationCell> generation_cell_;
  const std::shared_ptr<platform::PoisonMutex> generation_commit_lock_;
  platform::Mutex<AutomaticCalibrationState> state_;
  platform::CondVar changed_;
  platform::Mutex<bool> gate_busy_;
  platform::CondVar gate_changed_;
  platform::Mutex<std::optional<platform::Thread>> thread_;
  std::atomic<std::uint64_t> run_counter_{0};
};

// One orchestrator per source group, in group order, each with its thread
// started. When a thread cannot be made, the orchestrators already started
// are shut down (their threads joined) before "failed to spawn thread".
[[nodiscard]] std::expected<std::vector<std::shared_ptr<AutomaticCalibrationOrchestrator>>, std::string>
create_automatic_calibration_orchestrators(std::vector<AutomaticSourceRoutes> groups,
                                           const AutomaticCalibrationContext& context);

// The runtime's factory of orchestrators: each source's orchestrator over
// the runtime's calibration context, with `steps` as its batch steps, its
// calibration sessions publishing to `calibration_topics` and counted by
// `calibration_sessions`, its captures answered as `interaction` says, and
// its thread failure reported to `diagnostics` (without a tracker its
// sessions are uncounted).
[[nodiscard]] AutomaticCalibrationOrchestratorFactory automatic_calibration_orchestrator_factory(
    std::shared_ptr<AutomaticCalibrationSteps> steps,
    std::shared_ptr<CalibrationProgressSink> calibration_topics, DiagnosticsHubHandle diagnostics,
    CalibrationInteractionMode interaction = CalibrationInteractionMode::AutoTerminal,
    std::shared_ptr<CalibrationSessionTracker> calibration_sessions = nullptr);

// The worker thread's body: returns once the orchestrator is gone or shut
// down.
void run_automatic_calibration(std::weak_ptr<AutomaticCalibrationOrchestrator> orchestrator);

}  // namespace movra::algorithms
