// Registration and publication of the progress topics, and their debug views.
#include "algorithms/topics/progress_topics.hpp"

#include <optional>
#include <string_view>

#include "algorithms/keys/keys.hpp"
#include "core/errors/runtime_operation_error.hpp"
#include "core/errors/topic_error_handle.hpp"
#include "core/observability/debug/probe.hpp"
#include "core/observability/debug/samples.hpp"
#include "core/observability/debug/slot_observer.hpp"
#include "core/topic/topic.hpp"
#include "platform/invariant.hpp"

namespace movra::algorithms {
namespace {

using CaptureSample = TopicSample<CaptureProgress>;
using CalibrationSample = TopicSample<CalibrationProgress>;

// A plain function pointer can be a template argument, so each projection function gets its own
// instance of shared_projection and with it its own static.
template <class T>
using Projection = json::Value (*)(const TopicSample<T>&);

// The probe functions are made once: every observer and every job failure
// sample shares them rather than allocating its own.
template <class T, Projection<T> F>
const SharedDebugProjection<TopicSample<T>>& shared_projection() {
  // The static is initialized once even when several threads come here first. The lambda captures
  // nothing, because F is a template argument, and it wraps the bare JSON value in the result type
  // that probes expect.
  static const SharedDebugProjection<TopicSample<T>> projection = share_debug_projection<TopicSample<T>>(
      [](const TopicSample<T>& sample) -> DebugProjectionResult { return F(sample); });
  return projection;
}

// These four accessors hand out one shared object each. The full ones carry the whole serialized
// progress, the summary ones a chosen set of fields.
const auto& capture_full() { return shared_projection<CaptureProgress, &capture_progress_detail>(); }
const auto& capture_summary() { return shared_projection<CaptureProgress, &capture_progress_summary>(); }
const auto& calibration_full() {
  return shared_projection<CalibrationProgress, &calibration_progress_detail>();
}
const auto& calibration_summary() {
  return shared_projection<CalibrationProgress, &calibration_progress_summary>();
}

// The source text fills both source fields. Capture topics pass no target because they belong to a
// source alone, and both registrations pass false for always_record, leaving ordinary progress to
// the sample rate.
DebugContext progress_context(const SourceId& source, std::optional<std::string> target, bool always_record) {
  DebugContext context;
  context.sample_source = source.text();
  context.source = source.text();
  context.target = std::move(target);
  context.always_record = always_record;
  return context;
}

template <class T>
std::expected<std::shared_ptr<TopicSlot<T>>, std::string> progress_slot(TopicBuffer& buffer,
                                                                        const Topic& topic) {
  // The buffer's typed error is wrapped in a RuntimeOperationError just for its message, so
  // callers get the usual wording for buffer failures as plain text.
  auto slot = buffer.slot<T>(topic);
  if (!slot)
    return std::unexpected(
        RuntimeOperationError(RuntimeOperationError::Buffer{share_error(std::move(slot.error()))}).message());
  return std::move(*slot);
}

// No recorder: the slot stays without an observer. The recorder decides the
// rest (active, its manifest written, the module enabled).
template <class T>
std::expected<void, std::string> install_observer(const std::shared_ptr<TopicSlot<T>>& slot,
                                                  const std::shared_ptr<const DebugTraceRecorder>& recorder,
                                                  DebugProbe<TopicSample<T>> probe) {
  // A missing or inactive recorder counts as success, so topics work without debug recording. Only
  // a failed attachment to an active recorder is an error, and it makes the whole registration
  // fail.
  if (!recorder || !recorder->is_active()) return {};
  auto attached = attach_debug_observer(slot, *recorder, std::move(probe));
  if (!attached) return std::unexpected(attached.error().message());
  return {};
}

json::Value object_with_observation(json::Value value, const json::Value& observation,
                                    std::string_view not_object) {
  if (!value.is_object()) throw InvariantFailure(std::string(not_object));
  // Members of the observation replace those of the same name: {"a":1,"b":2} with {"b":3} gives
  // {"a":1,"b":3}. The check above keeps a value that is not an object from getting this far.
  for (const auto& [name, member] : observation.items()) value[name] = member;
  return value;
}

}  // namespace

void CaptureProgressTopic::publish(CaptureProgress progress) const {
  // The key is read before progress is moved into the slot. Slots are added only during
  // registration, so an unknown source means a caller that was never registered, and that throws.
  const auto found = slots_.find(progress.source());
  if (found == slots_.end())
    throw InvariantFailure("capture progress topic must be resolved during construction");
  // The returned sample handle is released at once.
  (void)found->second->publish(std::move(progress));
}

// A reader may ask for a source that has no topic and gets null, where publish would throw.
std::shared_ptr<TopicSlot<CaptureProgress>> CaptureProgressTopic::slot(const SourceId& source) const {
  const auto found = slots_.find(source.text());
  return found == slots_.end() ? nullptr : found->second;
}

void CalibrationProgressTopic::publish(CalibrationProgress progress) const {
  // The key holds the source and target texts, in the order registration used. It has to be built
  // here, because progress is moved away by the publish below.
  const auto found =
      slots_.find(std::pair<std::string, std::string>(progress.source, progress.job.target.text()));
  if (found == slots_.end())
    throw InvariantFailure("calibration progress topic must be resolved during construction");
  // The handle is kept, unlike in the capture topic, because a failed job is recorded from the
  // published value after the move.
  SharedTopicSample<CalibrationProgress> sample = found->second->publish(std::move(progress));
  // The slot's locks are released here; a failed job adds its own record,
  // which the sample rate never leaves out.
  const CalibrationProgress& published = *sample->value;
  // recorder_ is null when registration was given none; then a failed job is still published but
  // adds no record of its own.
  if (published.job.state != CalibrationJobState::Failed || !recorder_) return;
  DebugContext context;
  context.sample_source = published.source;
  context.source = published.source;
  context.target = published.job.target.text();
  context.always_record = true;
  // The summary is passed for both levels of detail, so a failure is recorded in the same short
  // form whichever level the recorder picks.
  auto probe =
      DebugProbe<CalibrationSample>::create("calibration", "job_failed", /*lossy=*/true, std::move(context),
                                            calibration_summary(), calibration_summary());
  // The sample is moved last, since published refers to the value it holds. The context took its
  // own copies of the texts before this.
  emit_debug_sample(*recorder_, std::move(probe), std::move(sample));
}

std::shared_ptr<TopicSlot<CalibrationProgress>> CalibrationProgressTopic::slot(const SourceId& source,
                                                                               const TargetId& target) const {
  // As with capture topics, a pair without a route gives null and does not throw.
  const auto found = slots_.find(std::pair<std::string, std::string>(source.text(), target.text()));
  return found == slots_.end() ? nullptr : found->second;
}

std::expected<std::shared_ptr<const CaptureProgressTopic>, std::string> register_capture_progress_topics(
    const std::shared_ptr<TopicBuffer>& buffer, const std::shared_ptr<const DebugTraceRecorder>& recorder,
    std::span<const ProgressRoute> routes) {
  // The table can be changed only in here; callers get it as const once all routes are in. An
  // error on any route returns before that, so no partly filled table is handed out.
  auto table = std::make_shared<CaptureProgressTopic>();
  table->buffer_ = buffer;
  for (const ProgressRoute& route : routes) {
    // A source that serves several targets gets one topic.
    if (table->slots_.contains(route.source.text())) continue;
    const Topic topic = Topic::source(route.source, capture_progress_key);
    auto slot = progress_slot<CaptureProgress>(*buffer, topic);
    if (!slot) return std::unexpected(std::move(slot.error()));
    auto probe = DebugProbe<CaptureSample>::create("capture", "progress", /*lossy=*/true,
                                                   progress_context(route.source, std::nullopt, false),
                                                   capture_full(), capture_summary());
    // The observer is attached before the table is returned, so even the first progress published
    // through it is observed.
    if (auto installed = install_observer(*slot, recorder, std::move(probe)); !installed)
      return std::unexpected(std::move(installed.error()));
    table->slots_.emplace(route.source.text(), std::move(*slot));
  }
  return table;
}

std::expected<std::shared_ptr<const CalibrationProgressTopic>, std::string>
register_calibration_progress_topics(const std::shared_ptr<TopicBuffer>& buffer,
                                     const std::shared_ptr<const DebugTraceRecorder>& recorder,
                                     std::vector<ProgressRoute> routes) {
  auto table = std::make_shared<CalibrationProgressTopic>();
  table->buffer_ = buffer;
  // The table keeps the recorder for the extra record of a failed job, which publish emits itself
  // and not through the slot's observer.
  table->recorder_ = recorder;
  for (ProgressRoute& route : routes) {
    std::pair<std::string, std::string> key(route.source.text(), route.target.text());
    // A source may repeat here, but a source and target pair may not. One source with two targets
    // gives one capture topic and two calibration topics, while listing the same pair twice is an
    // error.
    if (table->slots_.contains(key))
      return std::unexpected("duplicate calibration progress route " + key.first + " -> " + key.second);
    const Topic topic = Topic::route(route.source, route.target, calibration_state_key);
    auto slot = progress_slot<CalibrationProgress>(*buffer, topic);
    if (!slot) return std::unexpected(std::move(slot.error()));
    auto probe = DebugProbe<CalibrationSample>::create(
        "calibration", "progress", /*lossy=*/true, progress_context(route.source, route.target.text(), false),
        calibration_full(), calibration_summary());
    // The slot enters the table only after its observer is installed; the key is still needed for
    // the duplicate check above and is moved in last.
    if (auto installed = install_observer(*slot, recorder, std::move(probe)); !installed)
      return std::unexpected(std::move(installed.error()));
    table->slots_.emplace(std::move(key), std::move(*slot));
  }
  return table;
}

json::Value capture_progress_summary(const CaptureSample& sample) {
  const CaptureProgress& progress = *sample.value;
  // The summary starts from the observation fields and writes its own on top, so on a shared name
  // the progress wins. In the detail view the observation wins.
  json::Value fields = progress_observation_fields(sample);
  fields["session_id"] = progress.session_id();
  fields["session_state"] = std::string(name(progress.session_state()));
  // Without a failure the field is an explicit null, so records have the same set of keys in both
  // cases.
  fields["failure"] = progress.failure() ? progress.failure()->serialize() : json::Value(nullptr);
  fields["source"] = progress.source();
  fields["side"] = progress.side();
  fields["operator"] = progress.operator_id();
  fields["stage"] = progress.stage().serialize();
  return fields;
}

json::Value capture_progress_detail(const CaptureSample& sample) {
  // The whole progress is serialized first and the observation fields are merged in after; the
  // text is the message thrown if serialize() gives something other than an object.
  return object_with_observation(sample.value->serialize(), progress_observation_fields(sample),
                                 "CaptureProgress serializes as an object");
}

json::Value calibration_progress_summary(const CalibrationSample& sample) {
  const CalibrationProgress& progress = *sample.value;
  json::Value fields = progress_observation_fields(sample);
  fields["session_id"] = progress.session_id;
  fields["source"] = progress.source;
  fields["target"] = progress.job.target.text();
  // The job goes in whole even in the summary, so the record of a failed job, which uses only this
  // view, still carries everything the job serializes.
  fields["job"] = progress.job.to_value();
  return fields;
}

json::Value calibration_progress_detail(const CalibrationSample& sample) {
  // The calibration detail follows the same merge as the capture one, with the observation fields
  // replacing members of the same name.
  return object_with_observation(sample.value->to_value(), progress_observation_fields(sample),
                                 "CalibrationProgress serializes as an object");
}

}  // namespace movra::algorithms
