// One run of the glove retargeting task: drain, submit the newest new frame,
// drain again, and the handling of each finished output.
#include <map>
#include <string>
#include <utility>
#include <variant>

#include "core/json/value.hpp"
#include "core/text/debug_quote.hpp"
#include "glove/runtime_task/retargeting_task.hpp"
#include "glove/runtime_task/skeleton_joints.hpp"

namespace movra {
namespace {

// These texts become the "error_type" field of a retargeting_error diagnostic. RetargetingError
// marks a failure the route itself returned; the others mark an output that arrived but could not
// be published.
constexpr std::string_view kCommandShapeError = "CommandShapeError";
constexpr std::string_view kSkeletonCommandShapeError = "SkeletonCommandShapeError";
constexpr std::string_view kSkeletonPoseShapeError = "SkeletonPoseShapeError";
constexpr std::string_view kRetargetingOperationError = "RuntimeOperationError";
constexpr std::string_view kRetargetingError = "RetargetingError";
constexpr std::size_t kBuiltinSkeletonJointCount = 25;

// A failed step of one output: its text and kind.
struct OutputFailure {
  // The kind is a view and does not own its text, so it must point at storage that outlives the
  // report, as the constants above do.
  std::string error;
  std::string_view kind;
};

// Reads joint values from one of two command forms. An object under "joints" is tried first and
// settles the matter, even when it is empty: {"joints": {}} succeeds with no joints. If "joints"
// is absent or is, say, an array, the metadata's mode decides whether the command is read as a
// pass-through payload. One bad value fails the whole command.
std::expected<std::map<std::string, double>, std::string> extract_joints(const json::Value& command,
                                                                         const json::Value& metadata) {
  std::map<std::string, double> joints;
  if (const json::Value* listed = json::find_member(command, "joints");
      listed != nullptr && listed->is_object()) {
    for (const auto& [name, value] : listed->items()) {
      auto angle = joint_value(name, value);
      if (!angle) return std::unexpected(std::move(angle.error()));
      // The end hint is right when the names arrive in ascending order. In another order it costs
      // time but does not change the resulting map.
      joints.emplace_hint(joints.end(), name, *angle);
    }
    return joints;
  }
  const json::Value* mode = json::find_member(metadata, "mode");
  // In this mode the command is itself a glove payload and holds no joint angles. Each listed
  // finger gets one entry under its own name, whose value is the x coordinate of its fingertip.
  if (mode != nullptr && mode->is_string() && mode->get_ref<const std::string&>() == "pass_through") {
    auto payload = GloveFeaturePayload::from_json_value(command);
    if (!payload) return std::unexpected("pass-through payload is not glove telemetry: " + payload.error());
    for (const std::string& finger : payload->finger_names) {
      auto x = passthrough_finger_pose(*payload, finger);
      if (!x) return std::unexpected(std::move(x.error()));
      // A finger listed twice ends up as one entry, so the map can be smaller than finger_names.
      joints.insert_or_assign(finger, *x);
    }
    return joints;
  }
  return std::unexpected(std::string("retargeting command must contain an object joints field"));
}

// The built-in skeleton's checks of its joint command (the pose's presence
// is checked by the caller).
std::optional<OutputFailure> check_skeleton_joints(const TargetId& target,
                                                   const std::map<std::string, double>& joints) {
  // The count is of distinct names, since the joints are map keys. With 24 of them the text reads
  // "built-in skeleton returned 24 joints, expected 25 active joints", and the names are not
  // examined.
  if (joints.size() != kBuiltinSkeletonJointCount) {
    return OutputFailure{"built-in skeleton returned " + std::to_string(joints.size()) +
                             " joints, expected " + std::to_string(kBuiltinSkeletonJointCount) +
                             " active joints",
                         kSkeletonCommandShapeError};
  }
  // The name check below dereferences the side, so a target without one has to be turned away
  // first.
  if (!target.side()) {
    return OutputFailure{"built-in skeleton target has no side for validating joint names",
                         kSkeletonCommandShapeError};
  }
  // Collects every unexpected name before failing, so one report shows them all. The map is
  // sorted, so the same set of names gives the same text, such as "a, b".
  std::string unexpected;
  for (const auto& [name, angle] : joints) {
    if (!is_unexpected_joint_name(target.side()->text(), name)) continue;
    if (!unexpected.empty()) unexpected += ", ";
    unexpected += name;
  }
  if (!unexpected.empty()) {
    return OutputFailure{"built-in skeleton returned unexpected joint names: " + unexpected,
                         kSkeletonCommandShapeError};
  }
  return std::nullopt;
}

// Builds the error object only for its message, so a missing topic reads like any other rejected
// operation. The target's text goes through bounded_escaped before it is joined in.
std::string missing_topic_text(const TargetId& target, std::string_view which) {
  return RuntimeOperationError(
             RuntimeOperationError::Rejected{"retargeting target " + bounded_escaped(target.text()) +
                                             " has no resolved " + std::string(which) + " topic"})
      .message();
}

}  // namespace

std::expected<double, std::string> joint_value(const std::string& name, const json::Value& value) {
  // Integers pass as well as fractions, so 1 becomes 1.0. A number written as a string, such as
  // "1.5", is refused, and so is null.
  if (!value.is_number()) return std::unexpected("retargeting joint " + name + " must be numeric");
  return value.get<double>();
}

std::expected<double, std::string> passthrough_finger_pose(const GloveFeaturePayload& payload,
                                                           const std::string& finger) {
  auto found = payload.fingertip_local.find(finger);
  if (found == payload.fingertip_local.end())
    return std::unexpected("pass-through glove payload is missing finger pose: " + finger);
  return found->second.position[0];
}

std::expected<HandSkeletonPose, std::string> skeleton_pose_from_retargeting(
    const algorithms::RetargetingSkeleton& skeleton) {
  // Only the exact lower-case texts are accepted. "Right" or an empty side is an error and does
  // not fall back to the initial Left.
  GloveSide side = GloveSide::Left;
  if (skeleton.side == "right") {
    side = GloveSide::Right;
  } else if (skeleton.side != "left") {
    return std::unexpected(std::string("retargeting skeleton pose returned an invalid hand side"));
  }
  // The skeleton brings no node names of its own. They are paired by index with the positions and
  // orientations, so both arrays must follow the order of HAND_SKELETON_NODES.
  std::vector<std::string> names(HAND_SKELETON_NODES.begin(), HAND_SKELETON_NODES.end());
  std::vector<std::array<double, 3>> positions(skeleton.positions.begin(), skeleton.positions.end());
  std::vector<std::array<double, 4>> orientations(skeleton.orientations.begin(), skeleton.orientations.end());
  auto pose = HandSkeletonPose::validate(
      HandSkeletonPose::create(skeleton.timestamp, side, std::string(kHandSkeletonWristLocalFrame),
                               std::move(names), std::move(positions), std::move(orientations)));
  if (!pose) return std::unexpected(pose.error().message());
  return std::move(*pose);
}

std::expected<void, RuntimeOperationError> GloveRetargetingTask::run(const RuntimeTaskContext& context) {
  // Native call changes first: a stalled route is told every tick it
  // changes, frames or not. Then what the workers finished since last run.
  if (auto reported = report_native_call_changes(context); !reported) return reported;
  // A failed report in either of these two steps ends the run before any frame is looked at. The
  // marker is then unchanged, and the newest frame is still open for the next run.
  if (auto published = publish_retargeting_results(context); !published) return published;
  // The newest telemetry sample, unless it is the frame last submitted.
  SharedTopicSample<GloveTelemetry> sample = pose_topic_->latest();
  if (!sample) return {};
  const GloveTelemetry& frame = *sample->value;
  const FrameMarker marker{frame.meta.timestamp, frame.meta.sequence};
  // This tests for a difference, not for a later time. After timestamp 10.0 with sequence 7, a
  // frame at 10.0 with sequence 8 is new, and so is one at 9.0 with sequence 1.
  if (last_submitted_ && *last_submitted_ == marker) return {};
  // Only while the glove is connected and fresh; a frame held back here is
  // considered again next run.
  SharedTopicSample<DeviceStatus> status = status_topic_->latest();
  // A glove with no status sample yet is treated like a disconnected one.
  if (!status || !status->value->connected || status->value->stale) return {};
  // Marked as submitted, and its sequence kept for the outputs made from it.
  last_submitted_ = marker;
  // Outputs carry the frame's timestamp but not its sequence, so this entry is how the trace
  // records get the sequence back through looked_up_sequence.
  submitted_sequences_->lock(kSubmittedSequencesLockPoisoned)->insert(marker.timestamp, marker.sequence);
  // The payload's value form cannot fail to build; the conversion's own
  // failure (an allocation) leaves the marker and the entry stored.
  json::Value payload;
  // Because the marker is already set, a frame whose conversion throws is not tried again; the
  // next run waits for a different one.
  try {
    payload = frame.payload.to_json_value();
  } catch (const json::Value::exception& failure) {
    return std::unexpected(
        RuntimeOperationError(RuntimeOperationError::Serialize{ModelSerializationError(failure.what())}));
  }
  // Handed to the routes of the source, then shown to the submit probe.
  retargeting_->submit_frame(source_, std::move(payload), marker.timestamp);
  // The record shares the telemetry sample and the target list. It cannot use payload, which was
  // moved into the service above.
  if (submit_probe_)
    submit_probe_->observe(
        std::make_shared<const RetargetingSubmitRecord>(RetargetingSubmitRecord{sample, targets_}));
  // Whatever a worker finished meanwhile goes out this run, not the next.
  return publish_retargeting_results(context);
}

std::expected<void, RuntimeOperationError> GloveRetargetingTask::publish_retargeting_results(
    const RuntimeTaskContext& context) {
  std::vector<algorithms::RouteOutput> outputs = retargeting_->take_results(source_);
  for (algorithms::RouteOutput& output : outputs) {
    // Starts out as success and changes only when a report is made. An output that is rejected but
    // reported successfully therefore does not stop the loop.
    std::expected<void, RuntimeOperationError> delivered;
    if (auto* failed = std::get_if<algorithms::RouteOutputFailed>(&output)) {
      // A route can fail without naming a frame. The sequence is then left empty too, as there is
      // no timestamp to look it up by.
      const std::optional<std::uint64_t> sequence =
          failed->timestamp ? looked_up_sequence(*failed->timestamp) : std::nullopt;
      // The probe has to run before the report, because the report moves the message away.
      if (auto probe = error_probes_.find(failed->target); probe != error_probes_.end()) {
        probe->second.observe(std::make_shared<const RetargetingErrorRecord>(
            RetargetingErrorRecord{failed->timestamp, sequence, failed->message}));
      }
      delivered = report_retargeting_failure(context, failed->timestamp, failed->target,
                                             std::move(failed->message), kRetargetingError);
    } else {
      handle_success(context, std::get<algorithms::RouteOutputCompleted>(output), delivered);
    }
    // The outputs after a failed report are dropped with the list.
    if (!delivered) return delivered;
  }
  return {};
}

// Handles one finished output in three stages: record it, build and check the joint command and
// the pose, then publish them. Both values are checked before either is published, so an invalid
// pose also holds back a good joint command. The result is passed back through delivered, which
// tells whether a report got through and not whether the output was good.
void GloveRetargetingTask::handle_success(const RuntimeTaskContext& context,
                                          algorithms::RouteOutputCompleted& taken,
                                          std::expected<void, RuntimeOperationError>& delivered) {
  const double ts = taken.timestamp;
  const std::optional<std::uint64_t> sequence = looked_up_sequence(ts);
  // With a result probe the output moves into the record and is read from
  // there, so the record shares it rather than copying it.
  std::shared_ptr<const algorithms::RouteOutputCompleted> shared;
  // The record is made before any check, so the trace also shows outputs that are rejected further
  // down.
  if (auto probe = result_probes_.find(taken.target); probe != result_probes_.end()) {
    shared = std::make_shared<const algorithms::RouteOutputCompleted>(std::move(taken));
    probe->second.observe(
        std::make_shared<const RetargetingResultRecord>(RetargetingResultRecord{shared, sequence, ts}));
  }
  // Once a record exists, taken has been moved from. Everything below must read through output,
  // which refers to whichever object holds the data.
  const algorithms::RouteOutputCompleted& output = shared ? *shared : taken;
  const TargetId& target = output.target;
  const algorithms::RetargetingStepOutput& step = output.output;
  // The name alone decides this, so a service route to a target named "skeleton" is held to the
  // same strict checks as the added built-in one.
  const bool skeleton = target.name() && *target.name() == "skeleton";
  // Reports the failure and stores how the report went. It returns void, so "return fail(...)"
  // both reports and leaves the method.
  auto fail = [&](OutputFailure failure) {
    delivered = report_retargeting_failure(context, ts, target, std::move(failure.error), failure.kind);
  };

  std::optional<HandJointCommand> command;
  // Only a skeleton target must have a command. Any other may bring just a pose, or neither, and
  // then simply publishes less without a report.
  if (!step.command) {
    if (skeleton)
      return fail({"built-in skeleton returned no joint-angle command", kSkeletonCommandShapeError});
  } else {
    auto joints = extract_joints(*step.command, step.metadata);
    if (!joints) return fail({std::move(joints.error()), kCommandShapeError});
    if (skeleton) {
      // The joints are checked here while still in place; the command built below moves them away.
      if (auto failure = check_skeleton_joints(target, *joints)) return fail(std::move(*failure));
      if (!step.skeleton)
        return fail({"built-in skeleton returned no pose side result", kSkeletonPoseShapeError});
    }
    command = HandJointCommand{.target = target,
                               .joints = std::move(*joints),
                               .timestamp = ts,
                               .source = std::string("retargeting"),
                               .metadata = {}};
  }

  std::optional<HandSkeletonPose> pose;
  if (step.skeleton) {
    auto built = skeleton_pose_from_retargeting(*step.skeleton);
    if (!built) return fail({"invalid skeleton pose: " + built.error(), kSkeletonPoseShapeError});
    // The timestamps are compared exactly, so a pose at 2.000001 does not match a route output at
    // 2.0. The side must equal the source's own, and a source with no side accepts no pose at all.
    if (built->timestamp_sec != ts || !side_ || *side_ != built->hand_side)
      return fail({"skeleton pose timestamp or hand side does not match its route", kSkeletonPoseShapeError});
    pose = std::move(*built);
  }

  if (command) {
    // create() fills the topic maps from the routes it found at that time. An output for a target
    // outside that list has no entry here and is reported instead of published.
    auto slot = joint_command_topics_.find(target);
    if (slot == joint_command_topics_.end())
      return fail({missing_topic_text(target, "joint command"), kRetargetingOperationError});
    // Published under the output's own timestamp, not the time of publishing, so the command and
    // the pose of one output carry the same time.
    slot->second->publish(std::move(*command), ts);
  }
  // The joint command has already gone out at this point. A missing pose topic is reported but
  // does not take the command back.
  if (pose) {
    auto slot = pose_command_topics_.find(target);
    if (slot == pose_command_topics_.end())
      return fail({missing_topic_text(target, "pose command"), kRetargetingOperationError});
    slot->second->publish(std::move(*pose), ts);
  }
}

std::expected<void, RuntimeOperationError> GloveRetargetingTask::report_native_call_changes(
    const RuntimeTaskContext& context) {
  for (algorithms::RouteCallChange& taken : retargeting_->take_call_changes(source_)) {
    json::Object fields;
    fields.emplace("call", json::Value(std::move(taken.change.call)));
    // Also a field, so the console line (which shows only the source) names
    // the whole route.
    fields.emplace("target", json::Value(taken.target.text()));
    // A stall and its end use the same code, source and target, and differ in level, message and
    // condition. A call that hangs and later returns gives a warning marked Active, then an info
    // event marked Resolved.
    DiagnosticEvent event = DiagnosticEvent::create(
        taken.change.stalled ? DiagnosticLevel::Warning : DiagnosticLevel::Info, kRouteCallStalledCode,
        taken.change.stalled ? kRouteCallStalledMessage : kRouteCallReturnedMessage, std::nullopt,
        std::string_view(source_.text()), std::move(fields));
    event.target = taken.target.text();
    // A stall begins and ends: the hub keeps it among the open conditions
    // until the call returns.
    event.condition = taken.change.stalled ? DiagnosticCondition::Active : DiagnosticCondition::Resolved;
    if (auto delivered = reporter_(context, std::move(event)); !delivered) return delivered;
  }
  return {};
}

// The code and message are fixed, while the varying text goes into the "error" field and its kind
// into "error_type". The timestamp is empty when the route failed without naming a frame.
std::expected<void, RuntimeOperationError> GloveRetargetingTask::report_retargeting_failure(
    const RuntimeTaskContext& context, std::optional<double> timestamp, const TargetId& target,
    std::string error, std::string_view kind) {
  json::Object fields;
  fields.emplace("error", json::Value(std::move(error)));
  fields.emplace("error_type", json::Value(std::string(kind)));
  DiagnosticEvent event =
      DiagnosticEvent::create(DiagnosticLevel::Error, kRetargetingErrorCode, kRetargetingErrorMessage,
                              timestamp, std::string_view(source_.text()), std::move(fields));
  event.target = target.text();
  // The returned value is the outcome of the delivery. The retargeting failure itself is not
  // returned as an error, which lets the caller go on with the next output.
  return reporter_(context, std::move(event));
}

}  // namespace movra
