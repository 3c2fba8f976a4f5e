/*
 * Builds the JSON fields of the task's debug records and the probes that carry them. Where a
 * record has two forms, the full one starts from the summary and adds the bulky members, so the
 * two agree on what they share. Each public probe function passes its module, event, context and
 * pair of projections to make_probe(), which wraps them for the recorder. The projections follow
 * the sample and output pointers without a check, so a record must have these set before it is
 * handed over.
 */
#include "glove/runtime_task/debug_records.hpp"

#include <utility>

#include "platform/invariant.hpp"

namespace movra {
namespace {

// An absent text becomes null, so the member stays in the object and a reader can rely on the key.
// optional_count_value() does the same for numbers.
json::Value optional_text_value(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

json::Value optional_count_value(const std::optional<std::uint64_t>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

// These two numbers belong to the topic sample. They are separate from the frame's own "sequence",
// which comes from the telemetry and may be null.
template <class T>
void add_sample_sequences(json::Value& fields, const TopicSample<T>& sample) {
  fields["topic_sequence"] = sample.topic_sequence;
  fields["observation_sequence"] = sample.observation_sequence;
}

// The full form: the summary with the further members inserted.
json::Value summary_object(json::Value summary, const char* invariant) {
  // The full projections go on to add members by name, which needs an object. The text passed in
  // states the rule that was broken and becomes the failure's message.
  if (!summary.is_object()) throw InvariantFailure(invariant);
  return summary;
}

// The source fills both source fields. A null target leaves the context's target at its default,
// which is how the submit probe asks for none.
DebugContext record_context(const std::string& source, const std::string* target, bool always_record) {
  DebugContext context;
  context.sample_source = source;
  context.source = source;
  if (target != nullptr) context.target = *target;
  context.always_record = always_record;
  return context;
}

// The two projections have the same type, so the compiler cannot catch them being swapped: full
// comes first, summary second. The lambdas hold plain function pointers, which stay valid for the
// life of the probe, and their declared return type turns the JSON value into a projection result.
template <class T>
DebugProbe<T> make_probe(std::string_view module, std::string_view event, DebugContext context,
                         json::Value (*full)(const T&), json::Value (*summary)(const T&)) {
  return DebugProbe<T>::create(
      module, event, true, std::move(context),
      DebugProjection<T>([full](const T& record) -> DebugProjectionResult { return full(record); }),
      DebugProjection<T>([summary](const T& record) -> DebugProjectionResult { return summary(record); }));
}

}  // namespace

json::Value project_retargeting_submit_summary(const RetargetingSubmitRecord& record) {
  const GloveTelemetry& telemetry = *record.sample->value;
  json::Value fields = json::Value::object();
  fields["source"] = telemetry.meta.source;
  // A missing target list and an empty one both give an empty array, so "targets" can be read as
  // an array in either case.
  json::Value targets = json::Value::array();
  if (record.targets)
    for (const TargetId& target : *record.targets) targets.push_back(target.text());
  fields["targets"] = std::move(targets);
  // JSON has no form for NaN or infinity, so such a time is written as null.
  fields["timestamp"] = json::finite_or_null(telemetry.meta.timestamp);
  fields["sequence"] = optional_count_value(telemetry.meta.sequence);
  add_sample_sequences(fields, *record.sample);
  return fields;
}

json::Value project_retargeting_submit_full(const RetargetingSubmitRecord& record) {
  json::Value fields =
      summary_object(project_retargeting_submit_summary(record), "retargeting submit summary is an object");
  // The whole glove payload goes in here, in its value form with sorted members. This is what
  // makes the full form much larger than the summary.
  fields["input_pose"] = record.sample->value->payload.to_json_value();
  return fields;
}

json::Value project_retargeting_result_summary(const RetargetingResultRecord& record) {
  const algorithms::RouteOutputCompleted& output = *record.output;
  json::Value fields = json::Value::object();
  fields["source"] = output.source;
  fields["target"] = output.target.text();
  fields["timestamp"] = json::finite_or_null(record.timestamp);
  fields["sequence"] = optional_count_value(record.sequence);
  // A route yields at most one command, so this count is 0 or 1.
  fields["command_count"] = std::uint64_t{output.output.command ? 1u : 0u};
  // Diagnostics are counted only when they form an object, by its number of members: an object
  // with three members gives 3, while an array of three gives 0. The full form writes the value
  // itself whatever its shape.
  fields["diagnostic_count"] = static_cast<std::uint64_t>(
      output.output.diagnostics.is_object() ? output.output.diagnostics.size() : 0);
  fields["calibration_count"] = static_cast<std::uint64_t>(output.calibrations.size());
  return fields;
}

json::Value project_retargeting_result_full(const RetargetingResultRecord& record) {
  json::Value fields =
      summary_object(project_retargeting_result_summary(record), "retargeting result summary is an object");
  const algorithms::RouteOutputCompleted& output = *record.output;
  // The member is written even without a command, as null, and command_count is then 0.
  fields["command"] = output.output.command ? *output.output.command : json::Value(nullptr);
  fields["diagnostics"] = output.output.diagnostics;
  fields["metadata"] = output.output.metadata;
  json::Value calibrations = json::Value::array();
  // Events keep their order, and the array's length equals the summary's calibration_count.
  for (const auto& event : output.calibrations) calibrations.push_back(calibration_debug_event_value(event));
  fields["calibrations"] = std::move(calibrations);
  return fields;
}

// Source and target are not among the fields, as the probe's context carries them. Time and
// sequence are optional because a failure need not belong to a known frame.
json::Value project_retargeting_error(const RetargetingErrorRecord& record) {
  json::Value fields = json::Value::object();
  // Null stands for two cases here: no time was given, or the time was not finite.
  fields["timestamp"] = record.timestamp ? json::finite_or_null(*record.timestamp) : json::Value(nullptr);
  fields["sequence"] = optional_count_value(record.sequence);
  fields["error"] = record.error;
  return fields;
}

json::Value project_joint_command_summary(const TopicSample<HandJointCommand>& sample) {
  const HandJointCommand& command = *sample.value;
  json::Value fields = json::Value::object();
  fields["target"] = command.target.text();
  fields["timestamp"] = json::finite_or_null(command.timestamp);
  fields["joint_count"] = static_cast<std::uint64_t>(command.joints.size());
  add_sample_sequences(fields, sample);
  return fields;
}

json::Value project_joint_command_full(const TopicSample<HandJointCommand>& sample) {
  json::Value fields =
      summary_object(project_joint_command_summary(sample), "joint command summary is an object");
  auto command = sample.value->to_json_value();
  // Unlike the pose command, a joint command can fail to convert. The failure is thrown with the
  // command's own error text, so no record with a missing "command" is returned.
  if (!command) throw InvariantFailure(command.error().message());
  fields["command"] = std::move(*command);
  return fields;
}

json::Value project_pose_command_summary(const TopicSample<HandSkeletonPose>& sample) {
  const HandSkeletonPose& pose = *sample.value;
  json::Value fields = json::Value::object();
  fields["timestamp"] = json::finite_or_null(pose.timestamp_sec);
  // The side is written by name and not as the enum's number.
  fields["hand_side"] = std::string(to_text(pose.hand_side));
  fields["coordinate_frame"] = pose.coordinate_frame;
  // The nodes are counted by their names.
  fields["node_count"] = static_cast<std::uint64_t>(pose.names.size());
  add_sample_sequences(fields, sample);
  return fields;
}

json::Value project_pose_command_full(const TopicSample<HandSkeletonPose>& sample) {
  json::Value fields =
      summary_object(project_pose_command_summary(sample), "pose command summary is an object");
  fields["command"] = sample.value->to_json_value();
  return fields;
}

// Builds one entry of the "calibrations" array in the full result. The three ids are written as
// they are; the version and the two paths may be absent and are then null.
json::Value calibration_debug_event_value(const algorithms::RetargetingCalibrationDebugEvent& event) {
  json::Value fields = json::Value::object();
  fields["stage_id"] = event.stage_id;
  fields["record_id"] = event.record_id;
  fields["algorithm_id"] = event.algorithm_id;
  fields["algorithm_version"] = optional_text_value(event.algorithm_version);
  fields["record_path"] = optional_text_value(event.record_path);
  fields["algorithm_artifact_path"] = optional_text_value(event.algorithm_artifact_path);
  return fields;
}

DebugProbe<RetargetingSubmitRecord> retargeting_submit_probe(const std::string& source) {
  // No target is given because one submitted frame can go to several; they are listed in the
  // record's "targets" instead.
  return make_probe<RetargetingSubmitRecord>("retargeting", "submit", record_context(source, nullptr, false),
                                             project_retargeting_submit_full,
                                             project_retargeting_submit_summary);
}

DebugProbe<RetargetingResultRecord> retargeting_result_probe(const std::string& source,
                                                             const std::string& target) {
  return make_probe<RetargetingResultRecord>("retargeting", "result", record_context(source, &target, false),
                                             project_retargeting_result_full,
                                             project_retargeting_result_summary);
}

DebugProbe<RetargetingErrorRecord> retargeting_error_probe(const std::string& source,
                                                           const std::string& target) {
  // The final true sets always_record, so failures are kept where the other records may be sampled
  // away. The one projection serves as both forms, so the fields are the same whichever is asked
  // for.
  return make_probe<RetargetingErrorRecord>("retargeting", "error", record_context(source, &target, true),
                                            project_retargeting_error, project_retargeting_error);
}

DebugProbe<TopicSample<HandJointCommand>> joint_command_probe(const std::string& source,
                                                              const std::string& target) {
  // The record is the published topic sample itself, so its sequence numbers are at hand without a
  // separate record type.
  return make_probe<TopicSample<HandJointCommand>>("output", "joint_command",
                                                   record_context(source, &target, false),
                                                   project_joint_command_full, project_joint_command_summary);
}

DebugProbe<TopicSample<HandSkeletonPose>> pose_command_probe(const std::string& source,
                                                             const std::string& target) {
  // Shares the "output" module with the joint command probe; the event name tells the two apart.
  return make_probe<TopicSample<HandSkeletonPose>>("output", "pose_command",
                                                   record_context(source, &target, false),
                                                   project_pose_command_full, project_pose_command_summary);
}

}  // namespace movra
