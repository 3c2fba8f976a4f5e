#pragma once
// The glove retargeting task: the runtime task that connects one glove
// source to the retargeting service. Every tick it publishes the finished
// results of the source's routes as joint-angle and pose commands, submits
// the newest new glove frame when the glove is connected and not stale, and
// publishes the results again. It serves every target the service routes
// from the source plus, for a sided source, the built-in skeleton target
// hand.skeleton.<side>; its capture interaction monitor tells the host when
// a capture request awaits an answer.
//
// Threads: every task operation runs on the scheduler's update thread; the
// monitor is shared with its subscriptions' threads. No task lock is held
// while the service is called or a topic is published.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "algorithms/calibration/progress/progress.hpp"
#include "algorithms/capture/progress/progress.hpp"
#include "algorithms/services/capture/interaction/capture_interaction_service.hpp"
#include "algorithms/services/retargeting_service.hpp"
#include "algorithms/topics/progress_topics.hpp"
#include "core/models/diagnostics.hpp"
#include "core/models/status.hpp"
#include "core/observability/debug/recorder.hpp"
#include "core/observability/diagnostics/diagnostics_hub.hpp"
#include "core/registry/factories.hpp"
#include "core/system/execution/runtime_task.hpp"
#include "core/topic_pubsub/topic_buffer.hpp"
#include "glove/runtime_task/capture_interaction_monitor.hpp"
#include "glove/runtime_task/debug_records.hpp"
#include "glove/runtime_task/submitted_sequences.hpp"
#include "platform/mutex.hpp"

namespace movra {

class PhysicalSourceEntry;

inline constexpr std::string_view kGloveRetargetingTaskName = "glove_retargeting";
inline constexpr double kGloveRetargetingTickPeriod = 1.0 / 60.0;
inline constexpr std::string_view kMissingRetargetingService = "missing retargeting_service";
inline constexpr std::string_view kMissingCaptureInteractionService = "missing capture_interaction_service";
inline constexpr std::string_view kRetargetingErrorCode = "retargeting_error";
inline constexpr std::string_view kRetargetingErrorMessage = "glove retargeting failed";
// A route's native call (its chain's step, its calibration's fit) has run
// for a second without returning (warning), or has returned after that
// (info); fields "call" (the call) and "target" (the route's target).
inline constexpr std::string_view kRouteCallStalledCode = "route_call_stalled";
inline constexpr std::string_view kRouteCallStalledMessage = "retargeting route native call has not returned";
inline constexpr std::string_view kRouteCallReturnedMessage = "retargeting route native call returned";
inline constexpr std::string_view kSubmittedSequencesLockPoisoned =
    "submitted sequence map lock should not be poisoned";

// The newest frame taken for submission: equal when the timestamps compare
// equal as doubles and the sequences are both absent or equal.
struct FrameMarker {
  double timestamp = 0.0;
  std::optional<std::uint64_t> sequence;

  bool operator==(const FrameMarker&) const = default;
};

// Delivers a failure report; RobotSystem::report_runtime_diagnostic unless a
// test puts something in its place.
using RuntimeDiagnosticReporter = std::function<std::expected<void, RuntimeOperationError>(
    const RuntimeTaskContext& context, DiagnosticEvent event)>;

// What the task is built from.
struct GloveRetargetingTaskParts {
  SourceId source;
  std::shared_ptr<RetargetingService> retargeting;
  std::shared_ptr<CaptureInteractionService> capture_interaction;
  std::shared_ptr<TopicBuffer> topic_buffer;
  DiagnosticsHub diagnostics;
  // Null or not recording: no probes.
  const DebugTraceRecorder* debug_trace = nullptr;
  // Empty: the defaults above.
  RuntimeDiagnosticReporter reporter;
  CaptureInteractionEmitter monitor_emitter;
};

class GloveRetargetingTask final : public RuntimeTask {
 public:
  // Resolves the topics, installs the observers, creates the probes and
  // subscribes the monitor. A topic of another value type or identity, or
  // an output topic that already has a different debug observer, throws
  // InvariantFailure with the fixed texts ("glove pose topic type must be
  // stable", "joint-command Debug observer must be installed once", ...).
  [[nodiscard]] static std::shared_ptr<GloveRetargetingTask> create(GloveRetargetingTaskParts parts);

  ~GloveRetargetingTask() override;

  [[nodiscard]] std::string name() const override { return std::string(kGloveRetargetingTaskName); }
  [[nodiscard]] double tick_period() const override { return kGloveRetargetingTickPeriod; }
  std::expected<void, RuntimeOperationError> run(const RuntimeTaskContext& context) override;
  [[nodiscard]] std::uint64_t generation() const override { return 0; }
  // Takes the newest retained frame as already submitted, sets the monitor
  // running, then activates the source in the retargeting service.
  std::expected<void, RuntimeOperationError> start(const RuntimeTaskContext& context) override;
  // Deactivates the source, raises the monitor's mark to the newest
  // retained progress sample, then stops the monitor.
  std::expected<void, RuntimeOperationError> stop(const RuntimeTaskContext& context) override;
  // The task has no operations of its own.
  std::expected<void, RuntimeOperationError> handle_operation() override { return {}; }

  // Publishes the finished results of the source; only a failed report ends
  // the pass (the outputs after it are dropped) and is returned.
  std::expected<void, RuntimeOperationError> publish_retargeting_results(const RuntimeTaskContext& context);
  // One "route_call_stalled" diagnostic per change the service reports in
  // the source's routes' native calls; only a failed report ends the pass.
  std::expected<void, RuntimeOperationError> report_native_call_changes(const RuntimeTaskContext& context);
  // One "retargeting_error" diagnostic for the failure.
  std::expected<void, RuntimeOperationError> report_retargeting_failure(const RuntimeTaskContext& context,
                                                                        std::optional<double> timestamp,
                                                                        const TargetId& target,
                                                                        std::string error,
                                                                        std::string_view kind);

 private:
  friend struct GloveRetargetingTaskTestAccess;

  explicit GloveRetargetingTask(GloveRetargetingTaskParts& parts);

  void handle_success(const RuntimeTaskContext& context, algorithms::RouteOutputCompleted& output,
                      std::expected<void, RuntimeOperationError>& delivered);
  std::optional<std::uint64_t> looked_up_sequence(double timestamp) const;

  SourceId source_;
  std::optional<GloveSide> side_;
  std::shared_ptr<RetargetingService> retargeting_;
  std::shared_ptr<CaptureInteractionService> capture_interaction_;
  RuntimeDiagnosticReporter reporter_;

  std::shared_ptr<TopicSlot<GloveTelemetry>> pose_topic_;
  std::shared_ptr<TopicSlot<DeviceStatus>> status_topic_;
  std::shared_ptr<TopicSlot<algorithms::CaptureProgress>> capture_progress_topic_;
  std::shared_ptr<const std::vector<TargetId>> targets_;
  std::map<TargetId, std::shared_ptr<TopicSlot<HandJointCommand>>> joint_command_topics_;
  std::map<TargetId, std::shared_ptr<TopicSlot<HandSkeletonPose>>> pose_command_topics_;
  std::map<TargetId, std::shared_ptr<TopicSlot<algorithms::CalibrationProgress>>> calibration_state_topics_;

  std::optional<DebugObserver<RetargetingSubmitRecord>> submit_probe_;
  std::map<TargetId, DebugObserver<RetargetingResultRecord>> result_probes_;
  std::map<TargetId, DebugObserver<RetargetingErrorRecord>> error_probes_;

  std::optional<FrameMarker> last_submitted_;
  std::shared_ptr<platform::Mutex<SubmittedSequences>> submitted_sequences_;

  // Declared last: released first, before the monitor and the topics.
  std::shared_ptr<CaptureInteractionMonitor> monitor_;
  std::optional<MonitorSubscriptions> monitor_subscriptions_;
};

// The runtime task factory "glove": the two "default" services, exactly one
// registration each ("missing retargeting_service", "missing
// capture_interaction_service"), then one task for the device's source.
[[nodiscard]] std::expected<std::vector<std::shared_ptr<RuntimeTask>>, std::string> retargeting_task_factory(
    const DeviceSpec& device, const PhysicalSourceEntry& source, const RuntimeTaskBuildContext& context);

// The descriptors the factory declares, in order.
[[nodiscard]] std::vector<ServiceDescriptor> retargeting_task_services();

// The joint value of a "joints" member: any JSON number as a double, else
// "retargeting joint {name} must be numeric".
[[nodiscard]] std::expected<double, std::string> joint_value(const std::string& name,
                                                             const json::Value& value);
// The x of the finger's fingertip_local position, else "pass-through glove
// payload is missing finger pose: {finger}".
[[nodiscard]] std::expected<double, std::string> passthrough_finger_pose(const GloveFeaturePayload& payload,
                                                                         const std::string& finger);
// The route's skeleton as a checked pose of the 25 built-in nodes.
[[nodiscard]] std::expected<HandSkeletonPose, std::string> skeleton_pose_from_retargeting(
    const algorithms::RetargetingSkeleton& skeleton);

}  // namespace movra
