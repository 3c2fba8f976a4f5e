// The glove topics' debug projections.
#include "glove/frame_processor/debug_projections.hpp"

#include <cmath>

#include "platform/invariant.hpp"

namespace movra {
namespace {

// Turns published glove samples into the JSON objects that debug records hold. A projection begins
// with the metadata shared by the topics; a summary adds a few fields, and a full projection calls
// its summary and adds the payload, except for the raw frame, whose full form extends the metadata
// directly. Nothing is stored between calls. Absent optional numbers become JSON null, so a record
// keeps the same keys whatever the sample lacks.
json::Value sequence_or_null(const std::optional<std::uint64_t>& sequence) {
  return sequence ? json::Value(*sequence) : json::Value(nullptr);
}

// The summary a full projection extends; an object by construction.
template <class T, class F>
json::Value summary_of(const TopicSample<T>& sample, F summary, const char* not_an_object) {
  auto projected = summary(sample);
  // An empty result and a non-object are both refused here, because the full projections go on to
  // assign keys into what is returned.
  if (!projected || !projected->is_object()) throw InvariantFailure(not_an_object);
  return std::move(*projected);
}

}  // namespace

template <class T>
json::Value topic_sample_metadata(const TopicSample<T>& sample) {
  json::Value out = json::Value::object();
  // A sample without a key still gets the field, as an empty string; a missing or infinite source
  // time becomes null on the next line.
  out["topic"] = sample.key ? *sample.key : std::string();
  out["source_time"] = sample.source_time ? json::finite_or_null(*sample.source_time) : json::Value(nullptr);
  out["observed_at"] = json::finite_or_null(sample.observed_at);
  out["observation_sequence"] = sample.observation_sequence;
  out["topic_sequence"] = sample.topic_sequence;
  return out;
}

// The template body is visible only in this source, so each sample type used elsewhere needs its
// instantiation here; without it a caller compiles against the header and fails to link.
template json::Value topic_sample_metadata(const TopicSample<Telemetry<GloveFeaturePayload>>&);
template json::Value topic_sample_metadata(const TopicSample<Telemetry<GloveImuPayload>>&);
template json::Value topic_sample_metadata(const TopicSample<std::string>&);
template json::Value topic_sample_metadata(const TopicSample<DeviceStatus>&);
template json::Value topic_sample_metadata(const TopicSample<Haptics>&);

DebugProjectionResult glove_pose_summary(const TopicSample<Telemetry<GloveFeaturePayload>>& sample) {
  // Dereferenced without a check: the caller must pass a sample that holds a value.
  const Telemetry<GloveFeaturePayload>& telemetry = *sample.value;
  json::Value out = topic_sample_metadata(sample);
  out["timestamp"] = json::finite_or_null(telemetry.meta.timestamp);
  out["sequence"] = sequence_or_null(telemetry.meta.sequence);
  const FingerMask& mask = telemetry.payload.raw_valid_mask;
  out["finger_count"] = mask.size();
  json::Value invalid = json::Value::array();
  for (const auto& [finger, valid] : mask) {
    if (!valid) invalid.push_back(finger);
  }
  // Read before the array is moved away on the next line. A mask with no fingers leaves the array
  // empty and so counts as valid, with finger_count 0.
  out["valid"] = invalid.empty();
  out["invalid_fingers"] = std::move(invalid);
  json::Value flags = json::Value::array();
  for (const auto& flag : telemetry.payload.quality_flags) flags.push_back(flag);
  out["quality_flags"] = std::move(flags);
  return out;
}

DebugProjectionResult glove_pose_full(const TopicSample<Telemetry<GloveFeaturePayload>>& sample) {
  json::Value out = summary_of(sample, glove_pose_summary, "glove pose summary is an object");
  out["decoded_pose"] = sample.value->payload.to_json_value();
  out["quality"] = json::Value(sample.value->quality);
  return out;
}

DebugProjectionResult glove_imu_summary(const TopicSample<Telemetry<GloveImuPayload>>& sample) {
  const Telemetry<GloveImuPayload>& telemetry = *sample.value;
  json::Value out = topic_sample_metadata(sample);
  out["timestamp"] = json::finite_or_null(telemetry.meta.timestamp);
  out["sequence"] = sequence_or_null(telemetry.meta.sequence);
  out["valid"] = telemetry.payload.valid;
  return out;
}

DebugProjectionResult glove_imu_full(const TopicSample<Telemetry<GloveImuPayload>>& sample) {
  json::Value out = summary_of(sample, glove_imu_summary, "glove IMU summary is an object");
  out["imu"] = sample.value->payload.to_json_value();
  out["quality"] = json::Value(sample.value->quality);
  return out;
}

DebugProjectionResult glove_raw_frame_summary(const TopicSample<std::string>& sample) {
  return topic_sample_metadata(sample);
}

DebugProjectionResult glove_raw_frame_full(const TopicSample<std::string>& sample) {
  // The raw summary is the metadata alone, so this starts there directly; the text makes a sixth
  // key beside the five.
  json::Value out = topic_sample_metadata(sample);
  out["value"] = *sample.value;
  return out;
}

DebugProjectionResult glove_status_summary(const TopicSample<DeviceStatus>& sample) {
  json::Value out = topic_sample_metadata(sample);
  out["connected"] = sample.value->connected;
  out["stale"] = sample.value->stale;
  out["timestamp"] = json::finite_or_null(sample.value->timestamp);
  return out;
}

DebugProjectionResult glove_status_full(const TopicSample<DeviceStatus>& sample) {
  json::Value out = summary_of(sample, glove_status_summary, "device status summary is an object");
  out["status"] = sample.value->serialize();
  return out;
}

DebugProjectionResult glove_haptics_summary(const TopicSample<Haptics>& sample) {
  json::Value out = topic_sample_metadata(sample);
  out["finger_count"] = sample.value->strengths.size();
  return out;
}

DebugProjectionResult glove_haptics_full(const TopicSample<Haptics>& sample) {
  json::Value out = summary_of(sample, glove_haptics_summary, "haptics summary is an object");
  out["command"] = sample.value->to_json_value();
  return out;
}

}  // namespace movra
