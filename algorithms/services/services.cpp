#include "algorithms/services/services.hpp"

#include <utility>

namespace movra {

std::string message_of(const CaptureStatusError& error) {
  return std::visit([](const auto& e) { return e.message(); }, error);
}

std::string message_of(const CaptureStartError& error) {
  return std::visit([](const auto& e) { return e.message(); }, error);
}

}  // namespace movra

namespace movra::algorithms {
namespace {

using SessionResult = std::expected<std::shared_ptr<CalibrationSession>, CalibrationStartError>;
using CaptureStartResult = std::expected<std::shared_ptr<CaptureSession>, CaptureStartError>;

// The calibration progress topics as the session thread publishes to them.
class CalibrationTopicSink final : public CalibrationProgressSink {
 public:
  explicit CalibrationTopicSink(std::shared_ptr<const CalibrationProgressTopic> topic)
      : topic_(std::move(topic)) {}
  void publish(CalibrationProgress progress) override { topic_->publish(std::move(progress)); }

 private:
  std::shared_ptr<const CalibrationProgressTopic> topic_;
};

class RuntimeRetargeting final : public RetargetingService {
 public:
  explicit RuntimeRetargeting(std::shared_ptr<RetargetingRuntime> runtime) : runtime_(std::move(runtime)) {}

  void activate_source(const SourceId& source) override { runtime_->activate_source(source); }
  void deactivate_source(const SourceId& source) override {
    runtime_->deactivate_source(source);
    runtime_->capture_sessions()->cancel_source(source.text());
  }
  std::expected<TargetId, std::string> activate_builtin_skeleton(const SourceId& source) override {
    return runtime_->activate_builtin_skeleton(source);
  }
  void submit_frame(const SourceId& source, json::Value payload, double timestamp) override {
    runtime_->capture_sessions()->submit_frame(source.text(), payload, timestamp);
    runtime_->submit_frame(source, std::move(payload), timestamp);
  }
  std::vector<TargetId> routes_for_source(const SourceId& source) override {
    return runtime_->routes_for_source(source.text());
  }
  std::vector<RouteKey> routes_for_sources(std::span<const std::string> sources) override {
    return runtime_->routes_for_sources(sources);
  }
  std::vector<RouteOutput> take_results(const SourceId& source) override { return runtime_->take_results(source); }

 private:
  std::shared_ptr<RetargetingRuntime> runtime_;
};

class RuntimeCaptureControl final : public CaptureControlService {
 public:
  explicit RuntimeCaptureControl(std::shared_ptr<RetargetingRuntime> runtime) : runtime_(std::move(runtime)) {}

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

std::expected<std::shared_ptr<const PreparedCaptureRun>, CapturePlanError> host_capture_plan(
    const RetargetingRuntime& runtime, const std::vector<std::string>& package_ids, const std::string& operator_id,
    const SourceId& source, const std::string& side) {
  return prepare_capture(runtime.registry(), source.text(), side, operator_id,
                         CaptureCandidates{CaptureCandidates::PackageIds{package_ids}});
}

class RuntimeCaptureReadiness final : public CaptureReadinessService {
 public:
  explicit RuntimeCaptureReadiness(std::shared_ptr<RetargetingRuntime> runtime) : runtime_(std::move(runtime)) {}

  std::expected<CaptureStatus, CaptureStatusError> capture_status(const std::vector<std::string>& package_ids,
                                                                  const std::string& operator_id,
                                                                  const SourceId& source,
                                                                  const std::string& side) override {
    auto run = host_capture_plan(*runtime_, package_ids, operator_id, source, side);
    if (!run) {
      return std::unexpected(CaptureStatusError(std::move(run.error())));
    }
    auto stored = runtime_->capture_store().find(operator_id, source.text(), side, (*run)->plan);
    if (!stored) {
      return std::unexpected(CaptureStatusError(std::move(stored.error())));
    }
    return CapturePlan::public_view(*run, *stored);
  }

 private:
  std::shared_ptr<RetargetingRuntime> runtime_;
};

class RuntimeCaptureSession final : public CaptureSessionService {
 public:
  explicit RuntimeCaptureSession(std::shared_ptr<RetargetingRuntime> runtime) : runtime_(std::move(runtime)) {}

  CaptureStartResult start_capture(const std::vector<std::string>& package_ids, const std::string& operator_id,
                                   const SourceId& source, const std::string& side, bool force) override {
    // Planning comes before the owner is asked: a plan that cannot be made
    // claims nothing.
    auto run = host_capture_plan(*runtime_, package_ids, operator_id, source, side);
    if (!run) {
      return std::unexpected(CaptureStartError(std::move(run.error())));
    }
    const std::function<CaptureStartError(std::string)> refuse = [](std::string text) {
      return CaptureStartError(CaptureSessionError{std::move(text), CaptureSessionError::Kind::CaptureConflict});
    };
    const std::function<CaptureStartResult()> start = [&]() -> CaptureStartResult {
      auto session = runtime_->capture_sessions()->start(*run, force, std::nullopt, true);
      if (!session) {
        return std::unexpected(CaptureStartError(std::move(session.error())));
      }
      return std::move(*session);
    };
    return start_as_host(runtime_->calibration_context().owner, "capture", refuse, start);
  }

  std::optional<CaptureProgress> automatic_capture_progress(const SourceId& source) override {
    auto orchestrator = runtime_->orchestrator(source.text());
    return orchestrator ? orchestrator->capture_progress() : std::nullopt;
  }

 private:
  std::shared_ptr<RetargetingRuntime> runtime_;
};

class RuntimeCalibrationReadiness final : public CalibrationReadinessService {
 public:
  explicit RuntimeCalibrationReadiness(std::shared_ptr<RetargetingRuntime> runtime)
      : runtime_(std::move(runtime)) {}

  std::optional<CalibrationReadiness> calibration_readiness(const SourceId& source, const TargetId& target) override {
    return runtime_->calibration_readiness(source, target);
  }

 private:
  std::shared_ptr<RetargetingRuntime> runtime_;
};

class RuntimeCalibrationSession final : public CalibrationSessionService {
 public:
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
    return start(std::move(capture), std::move(targets), std::move(records));
  }

 private:
  SessionResult start(std::shared_ptr<const CompletedCapture> capture, std::vector<TargetId> targets,
                      std::optional<std::vector<CalibrationRecord>> records) {
    auto plan = CalibrationPlan::from_completed_capture(capture, std::move(targets));
    if (!plan) {
      return std::unexpected(std::move(plan.error()));
    }
    const std::function<CalibrationStartError(std::string)> refuse = [](std::string text) {
      return CalibrationStartError{std::move(text), {}, CalibrationStartError::Kind::OrchestrationConflict};
    };
    const std::function<SessionResult()> begin = [&]() -> SessionResult {
      const auto source = SourceId::create((*plan)->source);
      const std::optional<std::uint64_t> generation =
          source ? runtime_->active_source_generation(*source) : std::nullopt;
      CalibrationSessionStart start;
      start.store = runtime_->calibration_store();
      start.topics = std::make_shared<CalibrationTopicSink>(runtime_->calibration_context().calibration_progress);
      start.plan = *plan;
      start.activation_records = std::move(records);
      start.callback = host_activation_callback(generation, runtime_);
      start.tracker = tracker_;
      return start_calibration_session(std::move(start));
    };
    return start_as_host(runtime_->calibration_context().owner, "calibration", refuse, begin);
  }

  std::shared_ptr<RetargetingRuntime> runtime_;
  CalibrationSessionTracker* tracker_;
};

}  // namespace

CalibrationActivationCallback host_activation_callback(std::optional<std::uint64_t> generation,
                                                       std::shared_ptr<RetargetingRuntime> runtime) {
  return [generation, runtime = std::move(runtime)](const CalibrationJob& job,
                                                   CalibrationRecord record) -> std::expected<void, std::string> {
    if (!generation) {
      return std::unexpected(std::string("calibration source is not active for activation"));
    }
    return runtime->activate_calibration(std::move(record), *generation, job.route);
  };
}

AlgorithmServices build_algorithm_services(std::shared_ptr<RetargetingRuntime> runtime,
                                           CalibrationSessionTracker* tracker) {
  return AlgorithmServices{
      std::make_shared<RuntimeRetargeting>(runtime),        std::make_shared<RuntimeCaptureControl>(runtime),
      std::make_shared<RuntimeCaptureReadiness>(runtime),   std::make_shared<RuntimeCaptureSession>(runtime),
      std::make_shared<RuntimeCalibrationReadiness>(runtime),
      std::make_shared<RuntimeCalibrationSession>(runtime, tracker)};
}

}  // namespace movra::algorithms
