// The glove's public topic rules, read handlers and registrations.
#include "ffi/state/public_topics_glove.hpp"

#include <string>
#include <utility>

#include "algorithms/keys/keys.hpp"
#include "algorithms/topics/progress_topics.hpp"
#include "core/json/writer.hpp"
#include "core/models/status.hpp"
#include "core/topic/topic.hpp"
#include "ffi/state/public_topics_glove_writes.hpp"
#include "glove/commands/hand_joint_command.hpp"
#include "glove/frame_processor/frame_processor.hpp"
#include "glove/payload/payload.hpp"
#include "glove/skeleton_pose/skeleton_pose.hpp"
#include "glove/source/source.hpp"
#include "glove/topics/haptics/haptics.hpp"

namespace movra::ffi {
namespace {

using ReadResult = std::expected<PublicTopicReader, FfiError>;

// A writer of a record that writes itself into a text writer.
template <class T>
TopicJsonWriter<T> text_writer_of(void (T::*write)(json::TextWriter&) const) {
  // The member pointer is captured by value, so the returned writer keeps no reference to this
  // call's frame. The output string is replaced as a whole once the record has been written, so
  // nothing it held before survives, and this writer itself reports no error.
  return [write](const T& value, std::string& out) -> std::expected<void, std::string> {
    json::TextWriter writer;
    (value.*write)(writer);
    out = writer.take();
    return {};
  };
}

TopicJsonWriter<GloveFeatureTelemetry> pose_writer() {
  return text_writer_of(&GloveFeatureTelemetry::write_json);
}
TopicJsonWriter<GloveImuTelemetry> imu_writer() { return text_writer_of(&GloveImuTelemetry::write_json); }
TopicJsonWriter<HandJointCommand> joint_command_writer() {
  // Naming the type fixes the expected signature to a const member taking a json::TextWriter, so
  // that form of serialize is selected even if the name is overloaded.
  return text_writer_of<HandJointCommand>(&HandJointCommand::serialize);
}
TopicJsonWriter<HandSkeletonPose> skeleton_pose_writer() {
  return text_writer_of(&HandSkeletonPose::write_json);
}
TopicJsonWriter<Haptics> haptics_writer() { return text_writer_of(&Haptics::write_json); }
TopicJsonWriter<DeviceStatus> status_writer() { return text_writer_of(&DeviceStatus::write_json); }
TopicJsonWriter<algorithms::CaptureProgress> capture_progress_writer() {
  return [](const algorithms::CaptureProgress& value, std::string& out) -> std::expected<void, std::string> {
    // Cleared first, so the result does not depend on whether write_json appends to the string or
    // replaces it.
    out.clear();
    value.write_json(out);
    return {};
  };
}
TopicJsonWriter<algorithms::CalibrationProgress> calibration_progress_writer() {
  return
      [](const algorithms::CalibrationProgress& value, std::string& out) -> std::expected<void, std::string> {
        auto text = serialize_public_calibration_progress(value);
        // A writer's error is plain text, so only the message of the FfiError is passed on. The
        // output string is left untouched on this path.
        if (!text) return std::unexpected(text.error().message());
        out = std::move(*text);
        return {};
      };
}

// The progress topics keep up to 64 undelivered values for a plain
// subscriber, so a slow one sees every step of a short session.
constexpr DeliveryPolicy kProgressTopicPolicy = DeliveryPolicy::bounded(64);

// The reader of a topic keyed by the source alone.
template <NamedTopicValue T, class Key>
ReadResult read_source_topic(std::string_view source, Key key, TopicJsonWriter<T> writer) {
  auto id = parse_glove_topic_source(source);
  if (!id) return std::unexpected(std::move(id).error());
  // The topic key is built from the id the parser hands back, not from the caller's text.
  // Subscribers get only the latest value, unlike the progress topics with their queue.
  return make_slot_topic_reader<T>(Topic::source(*id, key), DeliveryPolicy::latest_only(), std::move(writer));
}

template <NamedTopicValue T, class Key>
ReadResult read_skeleton_topic(std::string_view source, Key key, TopicJsonWriter<T> writer) {
  auto id = parse_glove_topic_source(source);
  if (!id) return std::unexpected(std::move(id).error());
  // The target is fixed to the built-in skeleton here, so a glove source without a side is
  // refused, although read_source_topic would accept the same source.
  auto target = resolve_skeleton_target(id->text(), "skeleton");
  if (!target) return std::unexpected(std::move(target).error());
  return make_slot_topic_reader<T>(Topic::route(*id, *target, key), DeliveryPolicy::latest_only(),
                                   std::move(writer));
}

// Sets the flag on a successful reader and passes an error through unchanged. It wraps the readers
// whose target comes from the caller; the skeleton readers, which choose their own target, are not
// marked.
ReadResult of_configured_target(ReadResult reader) {
  if (reader) reader->configured_target = true;
  return reader;
}

// The unnamed second parameter is a target this topic has no use for: one that is given is
// ignored, not refused. The same holds for the other read handlers that leave it unnamed.
ReadResult read_glove_pose(std::string_view source, std::optional<std::string_view>) {
  return read_source_topic<GloveFeatureTelemetry>(source, device_telemetry_topic_key, pose_writer());
}

ReadResult read_glove_imu(std::string_view source, std::optional<std::string_view>) {
  return read_source_topic<GloveImuTelemetry>(source, device_imu_topic_key, imu_writer());
}

ReadResult read_glove_skeleton(std::string_view source, std::optional<std::string_view>) {
  return read_skeleton_topic<HandJointCommand>(source, output_joint_angles_topic_key, joint_command_writer());
}

// Reads the same route as read_glove_skeleton, from the source to its built-in skeleton; only the
// topic key and the value type differ.
ReadResult read_glove_skeleton_pose(std::string_view source, std::optional<std::string_view>) {
  return read_skeleton_topic<HandSkeletonPose>(source, output_pose_topic_key, skeleton_pose_writer());
}

ReadResult read_glove_output(std::string_view source, std::optional<std::string_view> target) {
  if (!target) return std::unexpected(FfiError::invalid_argument("glove.output requires a target"));
  auto id = parse_glove_topic_source(source);
  if (!id) return std::unexpected(std::move(id).error());
  // The plain target rule applies, so the bare word "skeleton" is not expanded to the built-in
  // target here as it is for glove.calibration.progress. The checks run in the order missing
  // target, source, target text, which decides the error a caller sees when several are wrong.
  auto to = parse_topic_target(*target);
  if (!to) return std::unexpected(std::move(to).error());
  return of_configured_target(
      make_slot_topic_reader<HandJointCommand>(Topic::route(*id, *to, output_joint_angles_topic_key),
                                               DeliveryPolicy::latest_only(), joint_command_writer()));
}

ReadResult read_capture_progress(std::string_view source, std::optional<std::string_view>) {
  auto id = parse_glove_topic_source(source);
  if (!id) return std::unexpected(std::move(id).error());
  // Every accepted source gets a reader, whether or not it has a side, because the key has no
  // target part.
  return make_slot_topic_reader<algorithms::CaptureProgress>(capture_progress_topic(*id),
                                                             kProgressTopicPolicy, capture_progress_writer());
}

ReadResult read_calibration_progress(std::string_view source, std::optional<std::string_view> target) {
  if (!target)
    return std::unexpected(FfiError::invalid_argument("glove.calibration.progress requires a target"));
  auto id = parse_glove_topic_source(source);
  if (!id) return std::unexpected(std::move(id).error());
  // Accepts the short form, so "skeleton" and the full id hand.skeleton.{side} lead to the same
  // route and the same progress values. With the short form, a source without a side fails here.
  auto to = resolve_skeleton_target(id->text(), *target);
  if (!to) return std::unexpected(std::move(to).error());
  return of_configured_target(make_slot_topic_reader<algorithms::CalibrationProgress>(
      calibration_progress_topic(*id, *to), kProgressTopicPolicy, calibration_progress_writer()));
}

ReadResult read_glove_haptics(std::string_view source, std::optional<std::string_view>) {
  return read_source_topic<Haptics>(source, haptics_state_topic_key, haptics_writer());
}

ReadResult read_glove_status(std::string_view source, std::optional<std::string_view>) {
  return read_source_topic<DeviceStatus>(source, device_status_topic_key, status_writer());
}

PublicTopicRegistration glove_topic(std::string_view name, PublicTopicEntry entry) {
  // The name is passed on as a view, so it must outlive the registration. The callers below pass
  // string literals, which last for the whole program.
  return PublicTopicRegistration{.name = name, .owner = kGloveTopicOwner, .entry = std::move(entry)};
}

}  // namespace

std::expected<SourceId, FfiError> parse_glove_topic_source(std::string_view source) {
  auto id = SourceId::create(std::string(source));
  if (!id) return std::unexpected(FfiError::invalid_argument(id.error().message()));
  // The text must pass twice: first as an identifier segment, then as a glove source. Either
  // failure becomes an invalid argument carrying that parser's own message.
  auto glove = GloveSource::parse(*id);
  if (!glove) return std::unexpected(FfiError::invalid_argument(glove.error().message()));
  // The id is taken back out of the parsed glove source, so callers work with the form the glove
  // parser holds.
  return std::move(*glove).into_source_id();
}

std::expected<TargetId, FfiError> parse_topic_target(std::string_view target) {
  auto id = TargetId::parse(target);
  if (!id) return std::unexpected(FfiError::invalid_argument(id.error().message()));
  return std::move(*id);
}

std::expected<TargetId, FfiError> resolve_skeleton_target(std::string_view source, std::string_view target) {
  // The match is exact and case-sensitive: "Skeleton" goes to the ordinary target parser. On this
  // path the source is not looked at, so a caller that needs it checked must parse it first, as
  // the read handlers do.
  if (target != "skeleton") return parse_topic_target(target);
  auto id = SourceId::create(std::string(source));
  if (!id) return std::unexpected(FfiError::invalid_argument(id.error().message()));
  auto glove = GloveSource::parse(*id);
  if (!glove) return std::unexpected(FfiError::invalid_argument(glove.error().message()));
  // The side is part of the built-in target's id, so without one there is no id to build.
  if (!glove->side()) {
    return std::unexpected(
        FfiError::invalid_argument("built-in skeleton requires a finalized physical hand side"));
  }
  auto hand = TargetType::create("hand");
  // Both parts come from fixed or already parsed values, not from the caller's text, so a failure
  // here is a programming error and is thrown instead of returned as an FfiError.
  if (!hand) throw InvariantFailure("hand target type is valid");
  auto side = Side::create(std::string(to_text(*glove->side())));
  if (!side) throw InvariantFailure("glove side is valid");
  return TargetId::from_parts(std::move(*hand), std::string("skeleton"), std::move(*side));
}

Topic capture_progress_topic(const SourceId& source) {
  return Topic::source(source, algorithms::capture_progress_key);
}

Topic calibration_progress_topic(const SourceId& source, const TargetId& target) {
  return Topic::route(source, target, algorithms::calibration_state_key);
}

std::expected<std::string, FfiError> serialize_public_calibration_progress(
    const algorithms::CalibrationProgress& progress) {
  // An exception from the writer or from a failure's to_value is turned into an internal error
  // here, so it does not escape through the topic writer. The partial text lives in the local
  // writer and is dropped with it.
  try {
    json::TextWriter out;
    out.begin_object();
    out.key("session_id").string(progress.session_id);
    out.key("source").string(progress.source);
    out.key("job").begin_object();
    out.key("target").string(progress.job.target.text());
    out.key("state").string(algorithms::name(progress.job.state));
    // The "failure" member is written in both cases, with null when the job has none, so a reader
    // can rely on the key being there. Each key call must be followed by exactly one value.
    out.key("failure");
    if (progress.job.failure) {
      out.value(progress.job.failure->to_value());
    } else {
      out.null();
    }
    out.end_object();
    out.end_object();
    return out.take();
  } catch (const std::exception& failure) {
    return std::unexpected(FfiError::internal(
        std::string("failed to serialize public calibration progress: ") + failure.what()));
  }
}

std::vector<PublicTopicRegistration> glove_public_topic_registrations() {
  std::vector<PublicTopicRegistration> topics;
  topics.push_back(glove_topic("glove.pose", PublicTopicEntry::readable(read_glove_pose)));
  topics.push_back(glove_topic("glove.imu", PublicTopicEntry::readable(read_glove_imu)));
  topics.push_back(glove_topic("glove.skeleton", PublicTopicEntry::readable(read_glove_skeleton)));
  topics.push_back(glove_topic("glove.skeleton.pose", PublicTopicEntry::readable(read_glove_skeleton_pose)));
  // The entries given true as the second argument, this one and glove.calibration.progress, are
  // those whose read handlers refuse a missing target. Keep the argument and the handler's check
  // in step.
  topics.push_back(glove_topic("glove.output", PublicTopicEntry::readable(read_glove_output, true)));
  topics.push_back(glove_topic("glove.capture.progress", PublicTopicEntry::readable(read_capture_progress)));
  topics.push_back(
      glove_topic("glove.calibration.progress", PublicTopicEntry::readable(read_calibration_progress, true)));
  topics.push_back(glove_topic("glove.capture.action",
                               PublicTopicEntry::writable(write_capture_action, clear_capture_action)));
  // Built as a named entry because it needs both directions: the read handler is set first, then
  // the write and clear handlers are added, and only then is it moved into the table.
  PublicTopicEntry haptics = PublicTopicEntry::readable(read_glove_haptics);
  add_glove_haptics_writer(haptics);
  topics.push_back(glove_topic("glove.haptics", std::move(haptics)));
  topics.push_back(glove_topic("glove.status", PublicTopicEntry::readable(read_glove_status)));
  topics.push_back(
      glove_topic("glove.input", PublicTopicEntry::writable(write_glove_input, clear_glove_input)));
  return topics;
}

}  // namespace movra::ffi
