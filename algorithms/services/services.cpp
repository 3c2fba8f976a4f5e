/*
 * Adapts one shared retargeting runtime to the module's service interfaces. Most methods forward
 * straight to that runtime or to its capture sessions; the interaction table works over its own
 * prompt broker and never touches the runtime. Starting a capture or calibration session takes
 * more steps: a plan is made first, then start_as_host receives the runtime's owner, a function
 * that words a refusal and a function that starts the session. Calibration sessions also receive
 * callbacks that lead back to the runtime when a record is activated or a native call is looked
 * up. build_algorithm_services creates the whole set.
 */
#include "algorithms/services/services.hpp"

#include <utility>

#include "algorithms/services/capture/interaction/prompt_broker.hpp"
#include "core/text/debug_quote.hpp"
#include "platform/clock.hpp"

namespace movra::algorithms {
namespace {

using SessionResult = std::expected<std::shared_ptr<CalibrationSession>, CalibrationStartError>;
using CaptureStartResult = std::expected<std::shared_ptr<CaptureSession>, CaptureWorkflowError>;

// The calibration progress topics as the session thread publishes to them.
class CalibrationTopicSink final : public CalibrationProgressSink {
 public:
  explicit CalibrationTopicSink(std::shared_ptr<const CalibrationProgressTopic> topic)
      : topic_(std::move(topic)) {}
  void publish(CalibrationProgress progress) override { topic_->publish(std::move(progress)); }

 private:
  // Shared ownership keeps the topic alive for as long as a session holds this sink.
  std::shared_ptr<const CalibrationProgressTopic> topic_;
};

// The runtime is dereferenced without a check, so it must not be null. Some of its calls take the
// SourceId itself and others only its text, which is why the forwarding differs from method to
// method.
class RuntimeRetargeting final : public RetargetingService {
 public:
  explicit RuntimeRetargeting(std::shared_ptr<RetargetingRuntime> runtime) : runtime_(std::move(runtime)) {}

  void activate_source(const SourceId& source) override { runtime_->activate_source(source); }
  void deactivate_source(const SourceId& source) override {
    runtime_->deactivate_source(source);
    // Capture sessions are looked up by source text and are cancelled only after the runtime has
    // deactivated the source.
    runtime_->capture_sessions()->cancel_source(source.text());
  }
  std::expected<TargetId, std::string> activate_builtin_skeleton(const SourceId& source) override {
    return runtime_->activate_builtin_skeleton(source);
  }
  void submit_frame(const SourceId& source, json::Value payload, double timestamp) override {
    // The capture sessions must get the payload first, while it is still whole: the next call
    // moves it away, and in the opposite order the capture would receive a moved-from value.
    runtime_->capture_sessions()->submit_frame(source.text(), payload, timestamp);
    runtime_->submit_frame(source, std::move(payload), timestamp);
  }
  std::vector<TargetId> routes_for_source(const SourceId& source) override {
    return runtime_->routes_for_source(source.text());
  }
  std::vector<RouteKey> routes_for_sources(std::span<const SourceId> sources) override {
    // The texts keep the order and any duplicates of the given sources; an empty span becomes an
    // empty list.
    std::vector<std::string> texts;
    texts.reserve(sources.size());
    for (const SourceId& source : sources) texts.push_back(source.text());
    return runtime_->routes_for_sources(texts);
  }
  std::vector<RouteOutput> take_results(const SourceId& source) override {
    return runtime_->take_results(source);
  }
  void keep_calibration_events(const SourceId& source, const TargetId& target) override {
    runtime_->keep_calibration_events(source.text(), target);
  }
  std::vector<RouteCallChange> take_call_changes(const SourceId& source) override {
    return runtime_->take_call_changes(source, platform::monotonic_seconds());
  }

 private:
  std::shared_ptr<RetargetingRuntime> runtime_;
};

// Ids go to the runtime unparsed and its refusal text comes back unchanged, so any checking of a
// request or stage id happens there.
class RuntimeCaptureControl final : public CaptureControlService {
 public:
  explicit RuntimeCaptureControl(std::shared_ptr<RetargetingRuntime> runtime)
      : runtime_(std::move(runtime)) {}

  std::expected<void, std::string> confirm(const SourceId& source, std::string_view request_id) override {
    return runtime_->confirm_capture(source, request_id);
  }
  std::expected<void, std::string> skip(const SourceId& source, std::string_view request_id) override {
    return runtime_->skip_capture_stage(source, request_id);
  }
  std::expected<void, std::string> retry(const SourceId& source, std::string_view stage_id) override {
    return runtime_->retry_capture_stage(source, stage_id);
  }
  std::expected<void, std::string> cancel(const SourceId& source, std::string_view request_id) override {
    return runtime_->cancel_capture(source, request_id);
  }

 private:
  std::shared_ptr<RetargetingRuntime> runtime_;
};

// Both the readiness query and the session start plan through here, so equal arguments are
// prepared in the same way for both. Mind the argument order: this function takes operator,
// source, side, while prepare_capture takes source, side, operator. All three are text there, so a
// swap would still compile.
std::expected<std::shared_ptr<const PreparedCaptureRun>, CapturePlanError> host_capture_plan(
    const RetargetingRuntime& runtime, const std::vector<std::string>& package_ids,
    std::string_view operator_id, const SourceId& source, std::string_view side) {
  return prepare_capture(runtime.registry(), source.text(), side, operator_id,
                         CaptureCandidates{CaptureCandidates::PackageIds{package_ids}});
}

class RuntimeCaptureReadiness final : public CaptureReadinessService {
 public:
  explicit RuntimeCaptureReadiness(std::shared_ptr<RetargetingRuntime> runtime)
      : runtime_(std::move(runtime)) {}

  std::expected<CaptureReadinessReport, CaptureWorkflowError> capture_status(
      const std::vector<std::string>& package_ids, std::string_view operator_id, const SourceId& source,
      std::string_view side) override {
    auto run = host_capture_plan(*runtime_, package_ids, operator_id, source, side);
    if (!run) {
      // A planning failure keeps its CapturePlanError type inside the variant, so callers can tell
      // it from the session errors used for the store and for conflicts.
      return std::unexpected(CaptureWorkflowError(std::move(run.error())));
    }
    auto stored = runtime_->capture_store().find(operator_id, source.text(), side, (*run)->plan);
    // A failed lookup ends the query with a Persistence error; it is not reported as a stage that
    // still needs capturing.
    if (!stored) {
      // The store's own text ("capture store I/O failed: ...").
      return std::unexpected(CaptureWorkflowError(
          CaptureSessionError{stored.error().message(), CaptureSessionError::Kind::Persistence}));
    }
    return CapturePlan::public_view(*run, *stored);
  }

 private:
  std::shared_ptr<RetargetingRuntime> runtime_;
};

class RuntimeCaptureSession final : public CaptureSessionService {
 public:
  explicit RuntimeCaptureSession(std::shared_ptr<RetargetingRuntime> runtime)
      : runtime_(std::move(runtime)) {}

  CaptureStartResult start_capture(const std::vector<std::string>& package_ids, std::string_view operator_id,
                                   const SourceId& source, std::string_view side, bool force) override {
    // Planning comes before the owner is asked: a plan that cannot be made
    // claims nothing.
    auto run = host_capture_plan(*runtime_, package_ids, operator_id, source, side);
    if (!run) {
      return std::unexpected(CaptureWorkflowError(std::move(run.error())));
    }
    // Wraps a refusal text as a CaptureConflict, which sets it apart from planning errors and from
    // errors of the session start itself.
    const std::function<CaptureWorkflowError(std::string)> refuse = [](std::string text) {
      return CaptureWorkflowError(
          CaptureSessionError{std::move(text), CaptureSessionError::Kind::CaptureConflict});
    };
    // Captures this call's locals by reference, so it may only run before start_capture returns
    // and must not be stored.
    const std::function<CaptureStartResult()> start = [&]() -> CaptureStartResult {
      auto session = runtime_->capture_sessions()->start(*run, force, std::nullopt, true);
      if (!session) {
        return std::unexpected(CaptureWorkflowError(std::move(session.error())));
      }
      return std::move(*session);
    };
    return start_as_host(runtime_->calibration_context().owner, "capture", refuse, start);
  }

  std::optional<CaptureProgress> automatic_capture_progress(const SourceId& source) override {
    auto orchestrator = runtime_->orchestrator(source.text());
    // None has two causes: the source has no orchestrator, or its orchestrator has no capture
    // progress to report.
    return orchestrator ? orchestrator->capture_progress() : std::nullopt;
  }

 private:
  std::shared_ptr<RetargetingRuntime> runtime_;
};

class RuntimeCalibrationReadiness final : public CalibrationReadinessService {
 public:
  explicit RuntimeCalibrationReadiness(std::shared_ptr<RetargetingRuntime> runtime)
      : runtime_(std::move(runtime)) {}

  std::expected<CalibrationReadiness, std::string> calibration_readiness(const SourceId& source,
                                                                         const TargetId& target) override {
    // An empty result means that no enabled route joins the two ids. Both ids pass through
    // bounded_escaped before they enter the error text.
    auto readiness = runtime_->calibration_readiness(source, target);
    if (!readiness) {
      return std::unexpected("no enabled route " + bounded_escaped(source.text()) + " -> " +
                             bounded_escaped(target.text()));
    }
    return std::move(*readiness);
  }

 private:
  std::shared_ptr<RetargetingRuntime> runtime_;
};

class RuntimeCalibrationSession final : public CalibrationSessionService {
 public:
  // The tracker is borrowed: it is handed to each session start and never deleted here, so it must
  // stay valid for as long as this service can start sessions.
  RuntimeCalibrationSession(std::shared_ptr<RetargetingRuntime> runtime, CalibrationSessionTracker* tracker)
      : runtime_(std::move(runtime)), tracker_(tracker) {}

  SessionResult start_calibration(std::shared_ptr<const CompletedCapture> capture,
                                  std::vector<TargetId> targets) override {
    return start(std::move(capture), std::move(targets), std::nullopt);
  }

  std::optional<CalibrationSessionSnapshot> automatic_calibration_snapshot(const SourceId& source) override {
    auto orchestrator = runtime_->orchestrator(source.text());
    return orchestrator ? orchestrator->calibration_snapshot() : std::nullopt;
  }

  SessionResult start_activation_from_records(std::shared_ptr<const CompletedCapture> capture,
                                              std::vector<TargetId> targets,
                                              std::vector<CalibrationRecord> records) override {
    // The records arrive as an engaged optional even when the vector is empty, which is different
    // from the nullopt that start_calibration passes.
    return start(std::move(capture), std::move(targets), std::move(records));
  }

 private:
  SessionResult start(std::shared_ptr<const CompletedCapture> capture, std::vector<TargetId> targets,
                      std::optional<std::vector<CalibrationRecord>> records) {
    // Planning precedes the call to start_as_host, so a capture that yields no plan returns its
    // error without involving the owner.
    auto plan = CalibrationPlan::from_completed_capture(capture, std::move(targets));
    if (!plan) {
      return std::unexpected(std::move(plan.error()));
    }
    const std::function<CalibrationStartError(std::string)> refuse = [](std::string text) {
      return CalibrationStartError{std::move(text), {}, CalibrationStartError::Kind::OrchestrationConflict};
    };
    // Good for one call only, and only before start returns: it refers to the locals and moves the
    // records out, so a second run would pass on a moved-from vector.
    const std::function<SessionResult()> begin = [&]() -> SessionResult {
      const auto source = SourceId::create((*plan)->source);
      // The generation is read once, when the session begins. If the plan's source text makes no
      // valid id, or the source is not active, it stays empty; the session is still started, and
      // each activation is then refused by the callback.
      const std::optional<std::uint64_t> generation =
          source ? runtime_->active_source_generation(*source) : std::nullopt;
      CalibrationSessionStart start;
      start.store = runtime_->calibration_store();
      start.topics =
          std::make_shared<CalibrationTopicSink>(runtime_->calibration_context().calibration_progress);
      start.plan = *plan;
      start.activation_records = std::move(records);
      start.callback = host_activation_callback(generation, runtime_);
      start.tracker = tracker_;
      // The function owns a copy of the source text because it can outlive this call, and holds
      // the runtime weakly so that it does not keep it alive. Once the runtime is gone, it returns
      // null.
      start.native_calls = [weak = std::weak_ptr<RetargetingRuntime>(runtime_), source = (*plan)->source](
                               const TargetId& target) -> std::shared_ptr<NativeCallWatch> {
        const auto runtime = weak.lock();
        return runtime ? runtime->native_calls(source, target) : nullptr;
      };
      return start_calibration_session(std::move(start));
    };
    return start_as_host(runtime_->calibration_context().owner, "calibration", refuse, begin);
  }

  std::shared_ptr<RetargetingRuntime> runtime_;
  CalibrationSessionTracker* tracker_;
};

// The interaction table over a prompt broker of its own.
class BrokerInteraction final : public ::movra::CaptureInteractionService {
 public:
  [[nodiscard]] bool has_pending_prompt() const override { return broker_->has_pending_prompt(); }

  [[nodiscard]] std::expected<::movra::CapturePromptHandle, std::string> post_prompt(
      std::string label) override {
    auto posted = broker_->post_prompt(label);
    if (!posted) {
      return std::unexpected(std::move(posted.error()));
    }
    // Dropping the broker's handle clears its prompt, so the handle must live on after this method
    // returns. The release function shares ownership of it; a plain local would end the prompt at
    // once.
    auto handle = std::make_shared<algorithms::CapturePromptHandle>(std::move(*posted));
    // The outer handle reports the broker's own number: the first accepted prompt is 1 on both.
    const std::uint64_t request_id = handle->request_id();
    return ::movra::CapturePromptHandle(request_id, [handle] { handle->complete(); });
  }

  [[nodiscard]] ::movra::CaptureInteractionSubscription subscribe(
      ::movra::CaptureInteractionListener listener) override {
    auto subscription = std::make_shared<algorithms::CaptureInteractionSubscription>(
        broker_->subscribe([listener = std::move(listener)](bool pending) {
          // A null listener, or one holding no function, is still subscribed but its notifications
          // do nothing.
          if (listener && *listener) (*listener)(pending);
        }));
    return ::movra::CaptureInteractionSubscription([subscription] { subscription->unsubscribe(); });
  }

 private:
  // Created with the object, so it is never null, and a prompt posted through one instance is not
  // pending in another.
  std::shared_ptr<algorithms::CapturePromptBroker> broker_ =
      std::make_shared<algorithms::CapturePromptBroker>();
};

}  // namespace

// The generation is fixed when the callback is made. If a session began in generation 3 and the
// source has since moved to 4, its jobs still activate with 3. The callback also holds the runtime
// strongly, keeping it alive as long as the callback exists.
CalibrationActivationCallback host_activation_callback(std::optional<std::uint64_t> generation,
                                                       std::shared_ptr<RetargetingRuntime> runtime) {
  return [generation, runtime = std::move(runtime)](
             const CalibrationJob& job, CalibrationRecord record) -> std::expected<void, std::string> {
    // Checked for each job, before the record is moved, so without a generation the runtime is
    // never called.
    if (!generation) {
      return std::unexpected(std::string("calibration source is not active for activation"));
    }
    return runtime->activate_calibration(std::move(record), *generation, job.route);
  };
}

AlgorithmServices build_algorithm_services(std::shared_ptr<RetargetingRuntime> runtime,
                                           CalibrationSessionTracker* tracker) {
  // The initializers are positional and must follow the member order of AlgorithmServices. Each
  // runtime-backed service takes its own shared reference to the same runtime.
  return AlgorithmServices{std::make_shared<RuntimeRetargeting>(runtime),
                           std::make_shared<BrokerInteraction>(),
                           std::make_shared<RuntimeCaptureControl>(runtime),
                           std::make_shared<RuntimeCaptureReadiness>(runtime),
                           std::make_shared<RuntimeCaptureSession>(runtime),
                           std::make_shared<RuntimeCalibrationReadiness>(runtime),
                           std::make_shared<RuntimeCalibrationSession>(runtime, tracker)};
}

}  // namespace movra::algorithms
