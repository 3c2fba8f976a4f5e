// The orchestrator as the retargeting runtime holds it.

#include <utility>

#include "algorithms/retargeting/automatic_calibration/orchestrator/orchestrator.hpp"

namespace movra::algorithms {

namespace {

// Forwards the runtime's interface calls to one orchestrator and shares its ownership, so the
// orchestrator lives at least as long as the adapter. The adapter adds no locking or state of its
// own.
class AutomaticCalibrationOrchestratorAdapter final : public AutomaticCalibrationOrchestratorInterface {
 public:
  // The pointer must not be null, since the methods dereference it without a check.
  explicit AutomaticCalibrationOrchestratorAdapter(
      std::shared_ptr<AutomaticCalibrationOrchestrator> orchestrator)
      : orchestrator_(std::move(orchestrator)) {}

  void on_new_generation(std::uint64_t generation) override { orchestrator_->on_new_generation(generation); }
  void on_frame() override { orchestrator_->notify_frame(); }
  // An absent generation is passed on as it is; enable_route decides what it means.
  void on_builtin_skeleton_activated(const TargetId& target,
                                     std::optional<std::uint64_t> generation) override {
    orchestrator_->enable_route(target, generation);
  }
  void stop_source() override { orchestrator_->stop_source(); }
  void shutdown() override { orchestrator_->shutdown(); }
  // Narrows the orchestrator's snapshot to its current_capture_progress. No snapshot gives
  // nullopt, and the field is moved out because the snapshot is a local copy.
  std::optional<CaptureProgress> capture_progress() override {
    auto snapshot = orchestrator_->capture_progress();
    if (!snapshot) return std::nullopt;
    return std::move(snapshot->current_capture_progress);
  }
  std::optional<CalibrationSessionSnapshot> calibration_snapshot() override {
    return orchestrator_->calibration_snapshot();
  }

  // This and the three capture commands below turn the SourceId into its text and hand back the
  // orchestrator's result unchanged, error text included.
  std::expected<void, std::string> confirm_capture(const SourceId& source,
                                                   std::string_view request_id) override {
    return orchestrator_->confirm_capture(source.text(), request_id);
  }
  std::expected<void, std::string> skip_capture_stage(const SourceId& source,
                                                      std::string_view request_id) override {
    return orchestrator_->skip_capture_stage(source.text(), request_id);
  }
  std::expected<void, std::string> retry_capture_stage(const SourceId& source,
                                                       std::string_view stage_id) override {
    return orchestrator_->retry_capture_stage(source.text(), stage_id);
  }
  std::expected<void, std::string> cancel_capture(const SourceId& source,
                                                  std::string_view request_id) override {
    return orchestrator_->cancel_capture(source.text(), request_id);
  }

 private:
  std::shared_ptr<AutomaticCalibrationOrchestrator> orchestrator_;
};

}  // namespace

// Splits the inputs by lifetime: the arguments here are fixed once and shared by the orchestrators
// the factory makes, while the source, routes and runtime context arrive with each call.
AutomaticCalibrationOrchestratorFactory automatic_calibration_orchestrator_factory(
    std::shared_ptr<AutomaticCalibrationSteps> steps,
    std::shared_ptr<CalibrationProgressSink> calibration_topics, DiagnosticsHubHandle diagnostics,
    CalibrationInteractionMode interaction, std::shared_ptr<CalibrationSessionTracker> calibration_sessions) {
  // The lambda is not mutable, so its captures are copied into each context, not moved. That lets
  // the factory be called again for another source.
  return [steps = std::move(steps), calibration_topics = std::move(calibration_topics),
          diagnostics = std::move(diagnostics), interaction,
          calibration_sessions = std::move(calibration_sessions)](
             const SourceId& source, std::vector<OrchestratorRoute> routes, const CalibrationContext& runtime)
             -> std::expected<std::shared_ptr<AutomaticCalibrationOrchestratorInterface>, std::string> {
    // A new context is filled per call. Services such as the registry, store and capture sessions
    // come from the runtime, while steps, topics, diagnostics and interaction come from the
    // captures.
    AutomaticCalibrationContext context;
    context.operator_id = runtime.operator_id;
    context.steps = steps;
    context.owner = runtime.owner;
    context.registry = runtime.registry;
    context.calibration_store = runtime.calibration_store;
    context.captures = runtime.capture_sessions;
    context.calibration_topics = calibration_topics;
    context.diagnostics = diagnostics;
    context.interaction = interaction;
    context.calibration_sessions = calibration_sessions;
    context.capture_force = runtime.capture_force;
    context.calibration_force = runtime.calibration_force;
    std::vector<AutomaticRouteSpec> specs;
    specs.reserve(routes.size());
    // The routes were taken by value, so their parts can be moved out. Specs keep the order of the
    // routes: the second route becomes the second spec.
    for (OrchestratorRoute& route : routes) {
      specs.push_back(AutomaticRouteSpec{.source = source,
                                         .target = std::move(route.target),
                                         .lifecycle = std::move(route.lifecycle),
                                         .route = std::move(route.worker),
                                         .enabled = route.enabled});
    }
    // The context and specs are given away here and must not be used afterwards. On failure no
    // adapter is built and the error text goes to the caller.
    auto created =
        AutomaticCalibrationOrchestrator::create(source.text(), std::move(context), std::move(specs));
    if (!created) {
      return std::unexpected(std::move(created.error()));
    }
    // Converted explicitly to the interface pointer, which the expected return type holds.
    return std::shared_ptr<AutomaticCalibrationOrchestratorInterface>(
        std::make_shared<AutomaticCalibrationOrchestratorAdapter>(std::move(*created)));
  };
}

}  // namespace movra::algorithms
