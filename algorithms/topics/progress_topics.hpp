#pragma once
// The progress topics of capture and calibration: one capture topic per glove
// source and one calibration topic per route (source and robot hand target),
// all registered while the retargeting runtime is built, each slot with the
// debug observer of its module. Sessions publish through the two tables on
// any thread; the tables never change after registration, so they are read
// without a lock.

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/calibration/progress/progress.hpp"
#include "algorithms/capture/progress/progress.hpp"
#include "core/ids/ids.hpp"
#include "core/json/value.hpp"
#include "core/observability/debug/recorder.hpp"
#include "core/topic_pubsub/topic_buffer.hpp"
#include "core/topic_pubsub/topic_sample.hpp"
#include "core/topic_pubsub/topic_slot.hpp"
#include "core/topic_pubsub/topic_value_name.hpp"

namespace movra {

template <>
struct TopicValueName<algorithms::CaptureProgress> {
  static constexpr std::string_view value = topic_value_names::kCaptureProgress;
};

template <>
struct TopicValueName<algorithms::CalibrationProgress> {
  static constexpr std::string_view value = topic_value_names::kCalibrationProgress;
};

}  // namespace movra

namespace movra::algorithms {

// One retargeting binding's route, in binding order.
struct ProgressRoute {
  SourceId source;
  TargetId target;
};

class CaptureProgressTopic {
 public:
  // Publishes on the slot of the progress's source, without a source time.
  // A source that was not registered throws InvariantFailure("capture
  // progress topic must be resolved during construction"). Any thread; the
  // caller may hold its own locks (only the slot's are taken).
  void publish(CaptureProgress progress) const;

  // The slot of a registered source, or null.
  [[nodiscard]] std::shared_ptr<TopicSlot<CaptureProgress>> slot(const SourceId& source) const;
  [[nodiscard]] std::size_t size() const noexcept { return slots_.size(); }

 private:
  friend std::expected<std::shared_ptr<const CaptureProgressTopic>, std::string>
  register_capture_progress_topics(const std::shared_ptr<TopicBuffer>&,
                                   const std::shared_ptr<const DebugTraceRecorder>&,
                                   std::span<const ProgressRoute>);

  std::shared_ptr<TopicBuffer> buffer_;
  std::map<std::string, std::shared_ptr<TopicSlot<CaptureProgress>>, std::less<>> slots_;
};

class CalibrationProgressTopic {
 public:
  // Publishes on the slot of the route (the progress's source, its job's
  // target). A failed job is also recorded as a "calibration" / "job_failed"
  // debug sample of the same published sample, never left out by the sample
  // rate and offered without waiting. A route that was not registered throws
  // InvariantFailure("calibration progress topic must be resolved during
  // construction"). Any thread.
  void publish(CalibrationProgress progress) const;

  [[nodiscard]] std::shared_ptr<TopicSlot<CalibrationProgress>> slot(const SourceId& source,
                                                                     const TargetId& target) const;
  [[nodiscard]] std::size_t size() const noexcept { return slots_.size(); }

 private:
  friend std::expected<std::shared_ptr<const CalibrationProgressTopic>, std::string>
  register_calibration_progress_topics(const std::shared_ptr<TopicBuffer>&,
                                       const std::shared_ptr<const DebugTraceRecorder>&,
                                       std::vector<ProgressRoute>);

  std::shared_ptr<TopicBuffer> buffer_;
  // Keyed by the source and target texts.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<TopicSlot<CalibrationProgress>>, std::less<>>
      slots_;
  // Held for the job failure samples; the copy also holds the recorder's
  // close guard, so the session stays open while the table lives.
  std::shared_ptr<const DebugTraceRecorder> recorder_;
};

// One topic per distinct source of `routes`, each slot observed by the
// "capture" / "progress" probe when `recorder` is active and enables
// "capture" (no recorder: slots without observers). Fails with "failed to
// store runtime operation: {topic error}" when a key holds a slot of another
// type or identity, and with "runtime operation rejected: topic {key} already
// has a Debug observer" when a slot holds a different observer (an equal one
// of the same recorder is accepted). Slots made before a failure stay.
[[nodiscard]] std::expected<std::shared_ptr<const CaptureProgressTopic>, std::string>
register_capture_progress_topics(const std::shared_ptr<TopicBuffer>& buffer,
                                 const std::shared_ptr<const DebugTraceRecorder>& recorder,
                                 std::span<const ProgressRoute> routes);

// One topic per route, observed by the "calibration" / "progress" probe; the
// same failures, and "duplicate calibration progress route {source} ->
// {target}" for a route given twice.
[[nodiscard]] std::expected<std::shared_ptr<const CalibrationProgressTopic>, std::string>
register_calibration_progress_topics(const std::shared_ptr<TopicBuffer>& buffer,
                                     const std::shared_ptr<const DebugTraceRecorder>& recorder,
                                     std::vector<ProgressRoute> routes);

// The debug views of a published progress sample. Each gives an object whose
// members the writer emits in byte order. Called by the recorder's writer
// thread, never by the publishers.
// "observed_at", "observation_sequence", "topic_sequence" of the sample.
template <class T>
[[nodiscard]] json::Value progress_observation_fields(const TopicSample<T>& sample) {
  json::Value fields = json::Value::object();
  fields["observed_at"] = sample.observed_at;
  fields["observation_sequence"] = sample.observation_sequence;
  fields["topic_sequence"] = sample.topic_sequence;
  return fields;
}
[[nodiscard]] json::Value capture_progress_summary(const TopicSample<CaptureProgress>& sample);
[[nodiscard]] json::Value capture_progress_detail(const TopicSample<CaptureProgress>& sample);
[[nodiscard]] json::Value calibration_progress_summary(const TopicSample<CalibrationProgress>& sample);
[[nodiscard]] json::Value calibration_progress_detail(const TopicSample<CalibrationProgress>& sample);

}  // namespace movra::algorithms
