// The glove frame processor.
#include "glove/frame_processor/frame_processor.hpp"

#include <limits>

#include "core/observability/debug/slot_observer.hpp"
#include "core/observability/diagnostics/diagnostics_hub.hpp"
#include "core/topic/topic.hpp"
#include "glove/frame_processor/debug_projections.hpp"
#include "platform/invariant.hpp"

namespace movra {
namespace {

// Binds one glove source to its topics and publishes numbered telemetry, raw text, status and
// diagnostics through them. attach_runtime comes first: it resolves the slots, adds debug
// observers when a trace is given, and stores the runtime last; the publishing methods test that
// stored runtime and drop their input without it. Poses go through a build step that picks the
// next number and a publish step that commits it, while IMU samples do both at once with a counter
// of their own. The counters stop at the constant below instead of wrapping.
constexpr std::uint64_t kLastSequence = std::numeric_limits<std::uint64_t>::max();

// Looks the slot up under the key that the builder makes for this source. The buffer ties a key to
// one value type, so a failed lookup is raised as an InvariantFailure with the caller's text.
template <class T, class Builder>
std::shared_ptr<TopicSlot<T>> bind_slot(TopicBuffer& buffer, const SourceId& source, Builder&& key,
                                        const char* unstable) {
  auto slot = buffer.template slot<T>(Topic::source(source, std::forward<Builder>(key)));
  if (!slot) throw InvariantFailure(unstable);
  return std::move(*slot);
}

template <class T>
using Projection = DebugProjectionResult (*)(const TopicSample<T>&);

// Filled by position in attach_runtime, and the four members share one type, so the compiler can't
// catch a swapped order.
struct ObserverTexts {
  const char* module;
  const char* event;
  const char* unresolved;
  const char* installed_twice;
};

template <class T>
void observe(const std::shared_ptr<TopicSlot<T>>& slot, const DebugTraceRecorder& recorder,
             const SourceId& source, Projection<T> full, Projection<T> summary, const ObserverTexts& texts) {
  if (!slot) throw InvariantFailure(texts.unresolved);
  DebugContext context;
  context.sample_source = source.text();
  context.source = source.text();
  // Both projections have the same type, so a swap would compile: the full one goes first, the
  // summary second.
  auto probe = DebugProbe<TopicSample<T>>::create(texts.module, texts.event, /*lossy=*/true,
                                                  std::move(context), DebugProjection<TopicSample<T>>(full),
                                                  DebugProjection<TopicSample<T>>(summary));
  if (!attach_debug_observer(slot, recorder, std::move(probe))) throw InvariantFailure(texts.installed_twice);
}

json::Value texts_value(const std::vector<std::string>& texts) {
  json::Value out = json::Value::array();
  for (const auto& text : texts) out.push_back(text);
  return out;
}

// frame_id stays empty for glove telemetry; the number is passed in, since poses and IMU samples
// count separately.
TelemetryMeta meta_of(const SourceId& source, double timestamp, std::uint64_t sequence) {
  return TelemetryMeta{
      .source = source.text(), .timestamp = timestamp, .sequence = sequence, .frame_id = std::nullopt};
}

}  // namespace

json::Object glove_feature_quality(const GloveFeaturePayload& payload) {
  // Stays true for an empty mask. With index true and thumb false it ends false, while the mask
  // object below still lists both fingers.
  bool valid = true;
  for (const auto& [finger, finger_valid] : payload.raw_valid_mask) {
    if (!finger_valid) {
      valid = false;
      break;
    }
  }
  json::Value mask = json::Value::object();
  for (const auto& [finger, finger_valid] : payload.raw_valid_mask) mask[finger] = finger_valid;
  json::Object quality;
  quality["valid"] = valid;
  quality["quality_flags"] = texts_value(payload.quality_flags);
  quality["raw_valid_mask"] = std::move(mask);
  return quality;
}

GloveFrameProcessor GloveFrameProcessor::create(SourceId source) {
  return GloveFrameProcessor(std::move(source));
}

// Can be called again with the same runtime: the slots are looked up anew and the counters carry
// on from where they stand.
void GloveFrameProcessor::attach_runtime(DeviceRuntimeContext runtime) {
  if (!runtime.topic_buffer) throw InvariantFailure("attached glove runtime must have a topic buffer");
  TopicBuffer& buffer = *runtime.topic_buffer;
  status_topic_ = bind_slot<DeviceStatus>(buffer, source_, device_status_topic_key,
                                          "glove status topic type must be stable");
  telemetry_topic_ = bind_slot<GloveFeatureTelemetry>(buffer, source_, device_telemetry_topic_key,
                                                      "glove pose topic type must be stable");
  imu_topic_ = bind_slot<GloveImuTelemetry>(buffer, source_, device_imu_topic_key,
                                            "glove IMU topic type must be stable");
  raw_topic_ =
      bind_slot<std::string>(buffer, source_, device_raw_topic_key, "glove raw topic type must be stable");
  haptics_topic_ =
      bind_slot<Haptics>(buffer, source_, haptics_state_topic_key, "glove haptics topic type must be stable");

  if (runtime.debug_trace) {
    const DebugTraceRecorder& recorder = *runtime.debug_trace;
    observe<GloveFeatureTelemetry>(telemetry_topic_, recorder, source_, glove_pose_full, glove_pose_summary,
                                   {"input", "pose", "attached glove runtime must have a resolved pose topic",
                                    "glove pose Debug observer must be installed once"});
    observe<GloveImuTelemetry>(imu_topic_, recorder, source_, glove_imu_full, glove_imu_summary,
                               {"input", "imu", "attached glove runtime must have a resolved IMU topic",
                                "glove IMU Debug observer must be installed once"});
    observe<std::string>(raw_topic_, recorder, source_, glove_raw_frame_full, glove_raw_frame_summary,
                         {"input", "decoded_frame", "attached glove runtime must have a resolved raw topic",
                          "glove decoded-frame Debug observer must be installed once"});
    observe<DeviceStatus>(status_topic_, recorder, source_, glove_status_full, glove_status_summary,
                          {"device", "status", "attached glove runtime must have a resolved status topic",
                           "glove status Debug observer must be installed once"});
    observe<Haptics>(haptics_topic_, recorder, source_, glove_haptics_full, glove_haptics_summary,
                     {"output", "haptics", "attached glove runtime must have a resolved haptics topic",
                      "glove haptics Debug observer must be installed once"});
  }
  // Set last, because the publishing methods take a stored runtime as the sign of being attached:
  // if a bind or an observer throws on a first attach, they go on dropping.
  runtime_ = std::move(runtime);
}

std::expected<std::pair<GloveFeatureTelemetry, std::uint64_t>, DeviceRuntimeError>
GloveFrameProcessor::build_feature_telemetry(GloveFeaturePayload payload) const {
  // Derived while the payload is still whole; it is moved into the result below.
  json::Object quality = glove_feature_quality(payload);
  // Checked before adding one, so the number can't wrap round to 0.
  if (telemetry_sequence_ == kLastSequence) {
    return std::unexpected(DeviceRuntimeError("glove telemetry sequence exhausted"));
  }
  const std::uint64_t next = telemetry_sequence_ + 1;
  const double timestamp = payload.timestamp_sec;
  // The number is returned beside the telemetry for publish_pose to store. With the counter at 0
  // this gives 1, and a second build before that store gives 1 again.
  return std::pair{GloveFeatureTelemetry{.meta = meta_of(source_, timestamp, next),
                                         .payload = std::move(payload),
                                         .quality = std::move(quality)},
                   next};
}

std::expected<void, DeviceRuntimeError> GloveFrameProcessor::publish_pose(GloveFeatureTelemetry telemetry,
                                                                          std::uint64_t next_sequence) {
  if (!runtime_) return {};
  if (!telemetry_topic_) throw InvariantFailure("attached glove runtime must have a resolved pose topic");
  // Copied out first, since the publish call moves the telemetry and the order in which arguments
  // are evaluated is unspecified.
  const double source_time = telemetry.meta.timestamp;
  telemetry_topic_->publish(std::move(telemetry), source_time);
  // Committed only after publish returns, so a throw there leaves the counter as it was.
  telemetry_sequence_ = next_sequence;
  return {};
}

std::expected<GloveFeatureTelemetry, DeviceRuntimeError> GloveFrameProcessor::publish_feature_payload(
    GloveFeaturePayload payload) {
  auto built = build_feature_telemetry(std::move(payload));
  if (!built) return std::unexpected(std::move(built).error());
  // Copied before the move below. While detached the caller still gets this telemetry, but its
  // number isn't used up and the next build hands it out again.
  GloveFeatureTelemetry copy = built->first;
  if (auto published = publish_pose(std::move(built->first), built->second); !published) {
    return std::unexpected(std::move(published).error());
  }
  return copy;
}

std::expected<void, DeviceRuntimeError> GloveFrameProcessor::publish_imu(GloveImuPayload payload,
                                                                         double time) {
  if (imu_sequence_ == kLastSequence)
    return std::unexpected(DeviceRuntimeError("glove IMU sequence exhausted"));
  json::Object quality;
  quality["valid"] = payload.valid;
  // Adding one can't overflow after the check above; the counter itself moves only once the sample
  // is published.
  GloveImuTelemetry telemetry{
      .meta = meta_of(source_, time, imu_sequence_ + 1), .payload = payload, .quality = std::move(quality)};
  if (!runtime_) return {};
  if (!imu_topic_) throw InvariantFailure("attached glove runtime must have a resolved IMU topic");
  imu_topic_->publish(std::move(telemetry), time);
  imu_sequence_ += 1;
  return {};
}

std::expected<void, DeviceRuntimeError> GloveFrameProcessor::publish_raw_frame(
    std::string text, std::optional<double> source_time) {
  if (!runtime_) return {};
  if (!raw_topic_) throw InvariantFailure("attached glove runtime must have a resolved raw topic");
  raw_topic_->publish(std::move(text), source_time);
  return {};
}

void GloveFrameProcessor::publish_status(const DeviceStatus& status) {
  // A missing topic ends the call quietly here, where the pose, IMU and raw methods throw.
  if (!runtime_ || !status_topic_) return;
  status_topic_->publish(status, status.timestamp);
}

void GloveFrameProcessor::publish_diagnostic(DiagnosticLevel level, std::string_view code,
                                             std::string_view message, json::Object fields) {
  if (!runtime_ || !runtime_->diagnostics) return;
  // The event names this glove as its source and has no target.
  runtime_->diagnostics->emit(DiagnosticEvent::create(level, code, message, std::nullopt,
                                                      std::string_view(source_.text()), std::move(fields)));
}

}  // namespace movra
