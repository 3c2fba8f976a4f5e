/*
 * Wires a real task to a real topic buffer, diagnostics hub and prompt broker, with a fake
 * retargeting service behind it, and gives tests handles on both ends. A test publishes frames and
 * status into the buffer, runs the task, and then reads what came out of two event logs, one for
 * the monitor's events and one for the task's reports. The rig and its tasks share these objects
 * through shared pointers, so a test can change the fake or the failure setting after the task is
 * built.
 */
#pragma once
// A glove retargeting task over a real topic buffer, with a fake of the
// retargeting service and a capture interaction service, the monitor's events and
// the failure reports collected instead of emitted.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/keys/keys.hpp"
#include "algorithms/services/capture/interaction/prompt_broker.hpp"
#include "algorithms/services/testing/fake_services.hpp"
#include "core/models/status.hpp"
#include "core/topic/topic.hpp"
#include "glove/runtime_task/retargeting_task.hpp"

namespace movra::testing {

// value() throws on text that does not parse, so a mistyped id stops the test instead of going on
// as an error value.
inline TargetId target(const char* text) { return TargetId::parse(text).value(); }
inline SourceId source_id(const char* text) { return SourceId::create(text).value(); }

// Events in arrival order, from any thread.
class EventLog {
 public:
  void add(DiagnosticEvent event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Returns a copy made under the lock, so a test can walk through it while other threads keep
  // adding.
  [[nodiscard]] std::vector<DiagnosticEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<DiagnosticEvent> events_;
};

struct TaskRig {
  std::shared_ptr<TopicBuffer> buffer = TopicBuffer::create(128).value();
  // Uses buffer in its initialiser and therefore has to stay declared after it.
  DiagnosticsHub hub = DiagnosticsHub::create(buffer);
  std::shared_ptr<FakeRetargetingService> retargeting = std::make_shared<FakeRetargetingService>();
  std::shared_ptr<algorithms::CapturePromptBroker> interaction =
      std::make_shared<algorithms::CapturePromptBroker>();
  std::shared_ptr<EventLog> monitor_events = std::make_shared<EventLog>();
  std::shared_ptr<EventLog> reports = std::make_shared<EventLog>();
  // Reports fail from this report on (1 = the first), when set.
  std::shared_ptr<std::optional<std::size_t>> fail_report_from =
      std::make_shared<std::optional<std::size_t>>();

  // Builds a task on the rig's shared parts. Several tasks made from one rig write to the same two
  // logs.
  [[nodiscard]] std::shared_ptr<GloveRetargetingTask> task(const char* source,
                                                           const DebugTraceRecorder* recorder = nullptr) {
    // The callbacks capture copies of the shared pointers and not the rig itself, so they do not
    // depend on the rig's address or lifetime.
    auto reports_log = reports;
    auto failing = fail_report_from;
    auto monitor_log = monitor_events;
    return GloveRetargetingTask::create(GloveRetargetingTaskParts{
        .source = source_id(source),
        .retargeting = retargeting,
        .capture_interaction = interaction,
        .topic_buffer = buffer,
        .diagnostics = hub,
        .debug_trace = recorder,
        .reporter = [reports_log, failing](const RuntimeTaskContext&, DiagnosticEvent event)
            -> std::expected<void, RuntimeOperationError> {
          // Logged before the failure check, so a report that fails is still seen by the test.
          // With the setting at 2, the first report makes the size 1 and succeeds; the second
          // makes it 2 and is rejected, as are later ones. Clearing the log starts this count
          // again.
          reports_log->add(std::move(event));
          if (*failing && reports_log->size() >= **failing)
            return std::unexpected(RuntimeOperationError(RuntimeOperationError::Rejected{"delivery failed"}));
          return {};
        },
        .monitor_emitter = [monitor_log](DiagnosticEvent event) { monitor_log->add(std::move(event)); },
    });
  }

  template <class T>
  std::shared_ptr<TopicSlot<T>> source_slot(const char* source, std::string (*key)(const SourceId&)) {
    // Asks the buffer by topic, built from the source and the key function, so a test and the task
    // meet on the same topic without passing slots around.
    return buffer->slot<T>(Topic::source(source_id(source), key)).value();
  }

  // The timestamp goes both into the telemetry's meta and into publish as the sample's time, so
  // the two agree. A sequence of nullopt gives a frame without one.
  void publish_frame(const char* source, double timestamp, std::optional<std::uint64_t> sequence,
                     GloveFeaturePayload payload = {}) {
    GloveTelemetry telemetry;
    telemetry.meta.source = source;
    telemetry.meta.timestamp = timestamp;
    telemetry.meta.sequence = sequence;
    telemetry.payload = std::move(payload);
    source_slot<GloveTelemetry>(source, device_telemetry_topic_key)->publish(std::move(telemetry), timestamp);
  }

  void publish_status(const char* source, bool connected, bool stale) {
    DeviceStatus status;
    status.device_type = "glove";
    status.connected = connected;
    status.stale = stale;
    source_slot<DeviceStatus>(source, device_status_topic_key)->publish(std::move(status));
  }
};

}  // namespace movra::testing
