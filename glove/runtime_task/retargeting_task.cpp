/*
 * Wires one glove source to the retargeting service and the capture monitor, and controls when
 * that wiring is live. Building a task resolves its topics first, then settles the target list,
 * then fills the per-target maps of slots and probes that later runs look outputs up in, and
 * subscribes the monitor last. Starting and stopping switch the monitor and the source's
 * activation in opposite orders. The factory at the end builds a task only after both services
 * have been found, and otherwise returns a fixed text.
 */
#include "glove/runtime_task/retargeting_task.hpp"

#include <utility>

#include "algorithms/keys/keys.hpp"
#include "core/observability/debug/slot_observer.hpp"
#include "core/registry/kinds.hpp"
#include "core/system/robot_system.hpp"
#include "core/system/system_builder.hpp"
#include "core/topic/topic.hpp"
#include "glove/source/source.hpp"
#include "platform/invariant.hpp"

namespace movra {
namespace {

// Turns a failed slot lookup into an exception carrying the caller's text, so callers can use the
// returned slot without testing it.
template <class T>
std::shared_ptr<TopicSlot<T>> stable_slot(TopicBuffer& buffer, const Topic& topic, const char* invariant) {
  auto slot = buffer.slot<T>(topic);
  if (!slot) throw InvariantFailure(invariant);
  return std::move(*slot);
}

// The built-in skeleton target of a sided glove source.
std::optional<TargetId> builtin_skeleton_target(std::optional<GloveSide> side) {
  // A source without a side gets no built-in target; a left one gets hand.skeleton.left. The two
  // throws below guard conversions of fixed, known inputs, so they signal a broken program rather
  // than bad data.
  if (!side) return std::nullopt;
  auto type = TargetType::create("hand");
  if (!type) throw InvariantFailure("hand target type is valid");
  auto core_side = Side::create(std::string(to_text(*side)));
  if (!core_side) throw InvariantFailure("glove side is a valid core side");
  return TargetId::from_parts(std::move(*type), std::string("skeleton"), std::move(*core_side));
}

// Does nothing without a recorder, so the output topics work the same with tracing off. A refused
// attachment throws instead of leaving a topic untraced.
template <class T>
void install_output_observer(const std::shared_ptr<TopicSlot<T>>& slot, const DebugTraceRecorder* recorder,
                             DebugProbe<TopicSample<T>> probe, const char* invariant) {
  if (recorder == nullptr) return;
  if (!attach_debug_observer(slot, *recorder, std::move(probe))) throw InvariantFailure(invariant);
}

}  // namespace

// Moves the services and the reporter out of the caller's parts, while the source is copied. An
// empty reporter is replaced here, so reporter_ can be called without a check.
GloveRetargetingTask::GloveRetargetingTask(GloveRetargetingTaskParts& parts)
    : source_(parts.source),
      retargeting_(std::move(parts.retargeting)),
      capture_interaction_(std::move(parts.capture_interaction)),
      reporter_(parts.reporter ? std::move(parts.reporter)
                               : RuntimeDiagnosticReporter(&RobotSystem::report_runtime_diagnostic)),
      submitted_sequences_(std::make_shared<platform::Mutex<SubmittedSequences>>()) {}

GloveRetargetingTask::~GloveRetargetingTask() = default;

std::shared_ptr<GloveRetargetingTask> GloveRetargetingTask::create(GloveRetargetingTaskParts parts) {
  std::shared_ptr<TopicBuffer> buffer = parts.topic_buffer;
  const DebugTraceRecorder* recorder = parts.debug_trace;
  DiagnosticsHub hub = parts.diagnostics;
  // The same rule as for the reporter: an emitter that was passed in wins, and an empty one falls
  // back to the diagnostics hub.
  CaptureInteractionEmitter emitter =
      parts.monitor_emitter ? std::move(parts.monitor_emitter) : hub_emitter(hub);
  // The constructor is private, which rules out std::make_shared. After this line
  // parts.retargeting and parts.capture_interaction are null, so the code below must go through
  // the task's own members.
  auto task = std::shared_ptr<GloveRetargetingTask>(new GloveRetargetingTask(parts));
  GloveRetargetingTask& t = *task;
  const SourceId& source = t.source_;
  const std::string& source_text = source.text();

  // The source's telemetry, status and capture progress topics.
  t.pose_topic_ = stable_slot<GloveTelemetry>(*buffer, Topic::source(source, device_telemetry_topic_key),
                                              "glove pose topic type must be stable");
  t.status_topic_ = stable_slot<DeviceStatus>(*buffer, Topic::source(source, device_status_topic_key),
                                              "glove status topic type must be stable");
  t.capture_progress_topic_ = stable_slot<algorithms::CaptureProgress>(
      *buffer, Topic::source(source, algorithms::capture_progress_key),
      "Capture progress topic type must be stable");

  // The targets: the service's routes of the source, then the built-in skeleton
  // of a sided source unless a route already leads to it.
  std::vector<TargetId> targets = t.retargeting_->routes_for_source(source);
  // When the source id does not parse as a glove source, side_ stays empty. That leaves out the
  // built-in target here and later makes handle_success reject any skeleton pose, since it has no
  // side to compare with.
  if (auto glove = GloveSource::parse(source)) t.side_ = glove->side();
  if (auto skeleton = builtin_skeleton_target(t.side_)) {
    bool listed = false;
    // Without this test a service route to the built-in skeleton would put the same target in the
    // list twice, and the loop below would set up its topics and observers twice.
    for (const TargetId& target : targets) listed = listed || target == *skeleton;
    if (!listed) targets.push_back(std::move(*skeleton));
  }
  // Shared with every submit record, which lists them.
  t.targets_ = std::make_shared<const std::vector<TargetId>>(std::move(targets));

  // The submit probe, only for a trace that takes it.
  if (recorder != nullptr) t.submit_probe_ = recorder->observer(retargeting_submit_probe(source_text));

  // Per target, in order: its output topics with their debug observers, its
  // calibration progress topic and its result and error probes.
  for (const TargetId& target : *t.targets_) {
    auto joint =
        stable_slot<HandJointCommand>(*buffer, Topic::route(source, target, output_joint_angles_topic_key),
                                      "glove joint command topic type must be stable");
    install_output_observer(joint, recorder, joint_command_probe(source_text, target.text()),
                            "joint-command Debug observer must be installed once");
    // The move leaves joint null, so the observer has to be attached before this line. The pose
    // topic below follows the same order.
    t.joint_command_topics_.insert_or_assign(target, std::move(joint));
    auto pose = stable_slot<HandSkeletonPose>(*buffer, Topic::route(source, target, output_pose_topic_key),
                                              "glove pose command topic type must be stable");
    install_output_observer(pose, recorder, pose_command_probe(source_text, target.text()),
                            "pose-command Debug observer must be installed once");
    t.pose_command_topics_.insert_or_assign(target, std::move(pose));
    t.calibration_state_topics_.insert_or_assign(
        target, stable_slot<algorithms::CalibrationProgress>(
                    *buffer, Topic::route(source, target, algorithms::calibration_state_key),
                    "calibration progress topic type must be stable"));
    // The topics of this target are already stored at this point; only the probes are skipped when
    // there is no recorder.
    if (recorder == nullptr) continue;
    // The result records show the route's calibrations; the route makes
    // them only for a trace that takes its results.
    if (auto probe = recorder->observer(retargeting_result_probe(source_text, target.text()))) {
      t.result_probes_.insert_or_assign(target, std::move(*probe));
      t.retargeting_->keep_calibration_events(source, target);
    }
    if (auto probe = recorder->observer(retargeting_error_probe(source_text, target.text())))
      t.error_probes_.insert_or_assign(target, std::move(*probe));
  }

  // The monitor, subscribed to the prompt service and the progress topic.
  MonitorConstruction monitor = make_capture_interaction_monitor(
      source_text, std::move(emitter), *t.capture_interaction_, t.capture_progress_topic_, hub.handle());
  t.monitor_ = std::move(monitor.monitor);
  // From here on the monitor is subscribed, although it is not set running until start().
  t.monitor_subscriptions_.emplace(std::move(monitor.subscriptions));
  return task;
}

std::expected<void, RuntimeOperationError> GloveRetargetingTask::start(
    const RuntimeTaskContext& /*context*/) {
  // With a retained sample of timestamp 12.5 and sequence 40, run() skips that frame and submits
  // the one with sequence 41. With nothing retained, the marker of an earlier start is cleared, so
  // the first frame to arrive counts as new.
  if (SharedTopicSample<GloveTelemetry> newest = pose_topic_->latest()) {
    last_submitted_ = FrameMarker{newest->value->meta.timestamp, newest->value->meta.sequence};
  } else {
    last_submitted_.reset();
  }
  monitor_->start();
  retargeting_->activate_source(source_);
  return {};
}

std::expected<void, RuntimeOperationError> GloveRetargetingTask::stop(const RuntimeTaskContext& /*context*/) {
  // The source is deactivated before the progress topic is read, so progress retained up to that
  // point is included in the mark. With no retained sample the monitor is given an empty mark.
  retargeting_->deactivate_source(source_);
  std::optional<std::uint64_t> newest;
  if (auto sample = capture_progress_topic_->latest()) newest = sample->topic_sequence;
  monitor_->stop(newest);
  return {};
}

// Two cases give the same empty answer: no entry for the timestamp, and an entry for a frame that
// carried no sequence. The timestamp must be the very double stored by run(), as it is the key.
// The lock lasts only for the lookup statement.
std::optional<std::uint64_t> GloveRetargetingTask::looked_up_sequence(double timestamp) const {
  auto found = submitted_sequences_->lock(kSubmittedSequencesLockPoisoned)->find(timestamp);
  return found ? *found : std::nullopt;
}

// These kinds and names must match the two lookups in retargeting_task_factory.
std::vector<ServiceDescriptor> retargeting_task_services() {
  return {ServiceDescriptor::of<RetargetingServiceKind>("default"),
          ServiceDescriptor::of<CaptureInteractionServiceKind>("default")};
}

std::expected<std::vector<std::shared_ptr<RuntimeTask>>, std::string> retargeting_task_factory(
    const DeviceSpec& device, const PhysicalSourceEntry& /*source*/, const RuntimeTaskBuildContext& context) {
  auto retargeting = context.services.service<RetargetingServiceKind>("default");
  // Three layers can be empty: the lookup's result, the entry inside it and the service pointer in
  // that entry. Each gives the same text, and the short-circuit order keeps an empty layer from
  // being dereferenced.
  if (!retargeting || !*retargeting || !**retargeting)
    return std::unexpected(std::string(kMissingRetargetingService));
  auto interaction = context.services.service<CaptureInteractionServiceKind>("default");
  if (!interaction || !*interaction || !**interaction)
    return std::unexpected(std::string(kMissingCaptureInteractionService));
  std::vector<std::shared_ptr<RuntimeTask>> tasks;
  // The pointers are moved out of the local lookup results only after both services passed their
  // checks. The empty reporter and emitter select the defaults filled in by the constructor and
  // create().
  tasks.push_back(GloveRetargetingTask::create(GloveRetargetingTaskParts{
      .source = device.source,
      .retargeting = std::move(**retargeting),
      .capture_interaction = std::move(**interaction),
      .topic_buffer = context.topic_buffer,
      .diagnostics = context.diagnostics,
      .debug_trace = context.debug_trace,
      .reporter = {},
      .monitor_emitter = {},
  }));
  return tasks;
}

}  // namespace movra
