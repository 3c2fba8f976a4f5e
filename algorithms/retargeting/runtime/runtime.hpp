#pragma once
// The retargeting runtime: one route per retargeting binding, each served by
// its route worker thread, the activation generations of the glove sources,
// the installation of calibration records on routes, the drain of finished
// route outputs and one automatic calibration orchestrator per source.
//
// Locks: the runtime's own four (source generation counters, active source
// generations, skeleton activation failures, and the calibration store lock
// it shares with the route lifecycles and orchestrators) are each taken
// alone, and none is held while the runtime calls a route worker or an
// orchestrator. Route workers and orchestrator threads never call the
// runtime, so its operations can be called from any thread.

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "algorithms/calibration/session/session.hpp"
#include "algorithms/calibration/store/store.hpp"
#include "algorithms/capture/progress/progress.hpp"
#include "algorithms/capture/session/coordinator/coordinator.hpp"
#include "algorithms/capture/store/store.hpp"
#include "algorithms/registry/registry.hpp"
#include "algorithms/retargeting/bindings/bindings.hpp"
#include "algorithms/retargeting/route/lifecycle/lifecycle.hpp"
#include "algorithms/retargeting/route/worker/readiness.hpp"
#include "algorithms/retargeting/route/worker/worker.hpp"
#include "algorithms/retargeting/runtime/route_queries.hpp"
#include "algorithms/topics/progress_topics.hpp"
#include "core/ids/ids.hpp"
#include "core/json/value.hpp"
#include "platform/mutex.hpp"
#include "platform/thread.hpp"

namespace movra {
class TopicBuffer;
class DebugTraceRecorder;
}  // namespace movra

namespace movra::algorithms {

inline constexpr std::string_view kSourceGenerationCounterLockPoisoned =
    "source generation counter lock poisoned";
inline constexpr std::string_view kActiveSourceGenerationLockPoisoned =
    "active source generation lock poisoned";
inline constexpr std::string_view kSkeletonActivationFailureLockPoisoned =
    "skeleton activation failure lock poisoned";
inline constexpr std::string_view kOrchestrationOwnerLockPoisoned = "orchestration owner lock poisoned";

// Who runs capture and calibration of the instance: nobody yet, the
// automatic calibration, or the host. Claimed once, never given back.
enum class OrchestrationOwner : std::uint8_t {
  Unclaimed = 0,
  Automatic = 1,
  Host = 2,
};

// "Unclaimed", "Automatic" or "Host".
[[nodiscard]] constexpr std::string_view to_text(OrchestrationOwner owner) noexcept {
  switch (owner) {
    case OrchestrationOwner::Unclaimed:
      return "Unclaimed";
    case OrchestrationOwner::Automatic:
      return "Automatic";
    case OrchestrationOwner::Host:
      return "Host";
  }
  return "Unclaimed";
}

// One cell per runtime, shared by the orchestrators and the host services.
using OrchestrationOwnerCell = std::shared_ptr<platform::Mutex<OrchestrationOwner>>;

// What every orchestrator and route lifecycle of the runtime shares.
struct CalibrationContext {
  std::shared_ptr<CaptureSessionCoordinator> capture_sessions;
  std::shared_ptr<const AlgorithmRegistry> registry;
  SharedCalibrationStore calibration_store;
  std::shared_ptr<const CalibrationProgressTopic> calibration_progress;
  std::shared_ptr<const CaptureProgressTopic> capture_progress;
  OrchestrationOwnerCell owner;
  std::string operator_id;
  bool capture_force = false;
  bool calibration_force = false;
};

// One route of a source as its orchestrator gets it, in route-table order.
struct OrchestratorRoute {
  TargetId target;
  std::optional<RouteLifecycle> lifecycle;  // none for a pass-through route
  std::weak_ptr<RouteWorker> worker;
  bool enabled = true;  // false for the built-in skeleton route
};

// The automatic calibration of one glove source, as the runtime drives it.
// The runtime calls these from the threads that call the runtime, never
// holding a lock of its own.
class AutomaticCalibrationOrchestratorInterface {
 public:
  virtual ~AutomaticCalibrationOrchestratorInterface() = default;

  // The source was activated at `generation`.
  virtual void on_new_generation(std::uint64_t generation) = 0;
  // A frame of the source was submitted (before the routes get it).
  virtual void on_frame() = 0;
  // The built-in skeleton route to `target` was enabled; `generation` is the
  // source's active one, none while the source is inactive.
  virtual void on_builtin_skeleton_activated(const TargetId& target,
                                             std::optional<std::uint64_t> generation) = 0;
  // The source was deactivated: its sessions end, the orchestrator is idle.
  virtual void stop_source() = 0;
  // Ends the sessions and the orchestrator's thread, and waits for it.
  virtual void shutdown() = 0;

  virtual std::expected<void, std::string> confirm_capture(const SourceId& source,
                                                           std::string_view request_id) = 0;
  virtual std::expected<void, std::string> skip_capture_stage(const SourceId& source,
                                                              std::string_view request_id) = 0;
  virtual std::expected<void, std::string> retry_capture_stage(const SourceId& source,
                                                               std::string_view stage_id) = 0;
  virtual std::expected<void, std::string> cancel_capture(const SourceId& source,
                                                          std::string_view request_id) = 0;

  // The progress of the orchestrator's capture session, if it has one.
  [[nodiscard]] virtual std::optional<CaptureProgress> capture_progress() = 0;
  // A snapshot of its calibration session, if it has one.
  [[nodiscard]] virtual std::optional<CalibrationSessionSnapshot> calibration_snapshot() = 0;
};

// Makes and starts the orchestrator of one source; its failure text ends the
// runtime's construction.
using AutomaticCalibrationOrchestratorFactory =
    std::function<std::expected<std::shared_ptr<AutomaticCalibrationOrchestratorInterface>, std::string>(
        const SourceId& source, std::vector<OrchestratorRoute> routes, const CalibrationContext& context)>;

struct RetargetingRuntimeConfig {
  std::string operator_id;
  // The instance's capture store; the capture session coordinator is built
  // on it and readiness asks it for retained capture sets.
  CaptureStore capture_store;
  std::shared_ptr<const AlgorithmRegistry> registry;
  // Where the progress topics are registered.
  std::shared_ptr<TopicBuffer> topic_buffer;
  std::shared_ptr<const DebugTraceRecorder> recorder;  // none: topics without observers
  bool capture_force = false;
  bool calibration_force = false;
  // None: the runtime has no orchestrators (no automatic calibration).
  AutomaticCalibrationOrchestratorFactory orchestrators;
};

struct RetargetingRuntimeTestAccess;

class RetargetingRuntime {
 public:
  // `bindings`: the configured bindings, then the available built-in
  // skeleton bindings. The first failure ends construction with its text and
  // leaves no thread running.
  [[nodiscard]] static std::expected<std::shared_ptr<RetargetingRuntime>, std::string> create(
      std::vector<RetargetingBinding> bindings, CalibrationStore calibration_store,
      RetargetingRuntimeConfig config);

  // Shuts the orchestrators down, then stops and joins every route worker.
  ~RetargetingRuntime();
  RetargetingRuntime(const RetargetingRuntime&) = delete;
  RetargetingRuntime& operator=(const RetargetingRuntime&) = delete;

  // A new generation (the counter + 1) becomes the source's active one; the
  // source's enabled routes serve it, routes that were already active too.
  void activate_source(const SourceId& source);
  void deactivate_source(const SourceId& source);
  // Enables the source's built-in skeleton route (activated when the source
  // is active); only the first caller tells the orchestrator. Gives the
  // route's target.
  [[nodiscard]] std::expected<TargetId, std::string> activate_builtin_skeleton(const SourceId& source);
  // Each enabled route of the source gets its own copy of the payload.
  void submit_frame(const SourceId& source, json::Value payload, double timestamp);
  // The source's queued skeleton activation failures, then its enabled
  // routes' current outputs, oldest first.
  [[nodiscard]] std::vector<RouteOutput> take_results(const SourceId& source);
  // What changed, at monotonic time `now`, in the running native calls of
  // the source's routes (NativeCallWatch::poll), route by route.
  [[nodiscard]] std::vector<RouteCallChange> take_call_changes(const SourceId& source, double now);
  // The watch of the route from source to target (sharing the route
  // worker's life), or null.
  [[nodiscard]] std::shared_ptr<NativeCallWatch> native_calls(std::string_view source,
                                                              const TargetId& target) const;
  // RouteWorker::keep_calibration_events on the route from source to
  // target; nothing when there is none.
  void keep_calibration_events(std::string_view source, const TargetId& target) const;
  [[nodiscard]] std::optional<std::uint64_t> active_source_generation(const SourceId& source);

  // Installs a finished calibration job's record on its route when the
  // route is still at `generation`. A failure leaves the route untouched.
  [[nodiscard]] std::expected<void, std::string> activate_calibration(
      CalibrationRecord record, std::uint64_t generation, const ConfiguredCalibrationRoute& job_route);
  // None when no enabled route goes from source to target. A ready route
  // whose retained capture sets left the store reports needs_calibration
  // (its stored readiness stays ready).
  [[nodiscard]] std::optional<CalibrationReadiness> calibration_readiness(const SourceId& source,
                                                                          const TargetId& target);

  [[nodiscard]] std::expected<void, std::string> confirm_capture(const SourceId& source,
                                                                 std::string_view request_id);
  [[nodiscard]] std::expected<void, std::string> skip_capture_stage(const SourceId& source,
                                                                    std::string_view request_id);
  [[nodiscard]] std::expected<void, std::string> retry_capture_stage(const SourceId& source,
                                                                     std::string_view stage_id);
  [[nodiscard]] std::expected<void, std::string> cancel_capture(const SourceId& source,
                                                                std::string_view request_id);

  // The configured (non-skeleton) routes of the table.
  [[nodiscard]] std::vector<TargetId> routes_for_source(std::string_view source) const;
  [[nodiscard]] std::vector<RouteKey> routes_for_sources(std::span<const std::string> sources) const;

  [[nodiscard]] const CalibrationContext& calibration_context() const noexcept { return context_; }
  [[nodiscard]] const std::string& operator_id() const noexcept { return context_.operator_id; }
  [[nodiscard]] const std::shared_ptr<const AlgorithmRegistry>& registry() const noexcept {
    return context_.registry;
  }
  [[nodiscard]] const SharedCalibrationStore& calibration_store() const noexcept {
    return context_.calibration_store;
  }
  [[nodiscard]] const std::shared_ptr<CaptureSessionCoordinator>& capture_sessions() const noexcept {
    return context_.capture_sessions;
  }
  [[nodiscard]] const CaptureStore& capture_store() const noexcept { return capture_store_; }
  // The orchestrator of a source, or null.
  [[nodiscard]] std::shared_ptr<AutomaticCalibrationOrchestratorInterface> orchestrator(
      std::string_view source) const;

 private:
  friend struct RetargetingRuntimeTestAccess;

  struct SourceOrchestrator {
    std::string source;
    std::shared_ptr<AutomaticCalibrationOrchestratorInterface> orchestrator;
  };

  // One route of the table.
  struct RouteSlot;

  RetargetingRuntime(CalibrationContext context, CaptureStore capture_store);

  // Stops every orchestrator and joins every worker thread: the drop's
  // order, also used when construction fails half-way.
  void stop_all() noexcept;

  std::vector<std::unique_ptr<RouteSlot>> routes_;
  std::vector<RouteTableEntry> table_;  // the same workers, for the route queries
  std::vector<SourceOrchestrator> orchestrators_;
  CalibrationContext context_;
  CaptureStore capture_store_;
  platform::Mutex<std::map<std::string, std::uint64_t, std::less<>>> active_generations_;
  platform::Mutex<std::map<std::string, std::uint64_t, std::less<>>> generation_counters_;
  platform::Mutex<std::deque<RouteOutput>> skeleton_failures_;
  // The failure queue's length, written under its lock.
  std::atomic<std::size_t> queued_failures_{0};
  std::function<void()> skeleton_claim_hook_;
};

}  // namespace movra::algorithms
