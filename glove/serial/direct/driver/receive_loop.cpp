#include "glove/serial/direct/driver/receive_loop.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "core/json/writer.hpp"
#include "glove/serial/direct/protocol.hpp"

namespace movra {

namespace {

constexpr std::chrono::milliseconds kIdleWait{1};
// With the tap installed the broker hands every item over itself: this
// thread only looks for a stop and for the broker's end.
constexpr std::chrono::milliseconds kTapStopLook{10};
constexpr std::string_view kBrokerDiagnosticCode = "glove_serial_broker_diagnostic";
constexpr std::string_view kBrokerDiagnosticMessage = "glove serial broker discarded non-telemetry traffic";
constexpr std::string_view kTelemetryDroppedMessage =
    "glove serial broker dropped telemetry because the receive queue was full";

bool is_pose_line(const DirectStreamItem::JsonLine& line) {
  const std::string_view text(reinterpret_cast<const char*>(line.bytes.data()), line.bytes.size());
  auto parsed = parse_glove_stream_message(text);
  return parsed && parsed->kind() == GloveStreamMessage::Kind::Pose;
}

bool stop_asked(const DirectReceiveContext& context) {
  if (context.receive_stop_requested->load(std::memory_order_acquire)) return true;
  return context.recovery_cancelled && context.recovery_cancelled->load(std::memory_order_acquire);
}

void drain_broker_traffic(DirectReceiveContext& context) {
  while (true) {
    auto code = context.handle.queues().traffic.try_recv();
    if (!code) return;
    auto state = context.frame_processor->lock(kDirectFrameProcessorLockPoisoned);
    classify_broker_traffic(*state, *code);
  }
}

void exit_sequence(DirectReceiveContext& context, bool first_pose_sent) {
  const GloveControlError failure = context.handle.terminal_or_stopped();
  drain_broker_traffic(context);
  if (!first_pose_sent) (void)context.first_pose_sender.try_send(std::unexpected(failure));
  report_receive_loop_exit(*context.frame_processor, *context.receive_running, failure);
}

}  // namespace

void classify_broker_traffic(DirectFrameProcessor& state, DirectTrafficCode code) {
  json::Object fields;
  switch (code) {
    case DirectTrafficCode::MalformedMessage:
      fields["reason"] = "malformed_message";
      state.processor.publish_diagnostic(
          DiagnosticLevel::Warning, "glove_frame_rejected",
          "glove serial frame was malformed and was not decoded into telemetry", std::move(fields));
      record_rejected_frame(state, "malformed_message");
      return;
    case DirectTrafficCode::HapticsRefreshFailed:
      state.processor.publish_diagnostic(DiagnosticLevel::Error, "glove_haptics_refresh_failed",
                                         "glove haptics refresh failed; reconnect is required",
                                         json::Object{});
      return;
    case DirectTrafficCode::TelemetryQueueFull:
      // Telemetry itself was lost here, not other traffic.
      fields["reason"] = std::string(reason_text(code).value_or(""));
      state.processor.publish_diagnostic(DiagnosticLevel::Warning, kBrokerDiagnosticCode,
                                         kTelemetryDroppedMessage, std::move(fields));
      return;
    case DirectTrafficCode::UnknownMessage:
    case DirectTrafficCode::UnexpectedControlResponse:
    case DirectTrafficCode::StatusQueueFull:
      fields["reason"] = std::string(reason_text(code).value_or(""));
      state.processor.publish_diagnostic(DiagnosticLevel::Warning, kBrokerDiagnosticCode,
                                         kBrokerDiagnosticMessage, std::move(fields));
      return;
  }
}

std::expected<void, DeviceRuntimeError> publish_status_value(DirectFrameProcessor& state,
                                                             const json::Value& value) {
  return state.processor.publish_raw_frame(json::to_compact(value));
}

namespace {

// What the receive side does with each of the broker's items, on whichever
// thread hands it over: the broker's own while the tap is installed, the
// receive thread's for what was queued before.
class ReceiveTap final : public DirectReceiveTap {
 public:
  explicit ReceiveTap(DirectReceiveContext& context) : context_(context) {}

  void take_telemetry(DirectTelemetryItem item) override {
    drain();
    handle_telemetry(std::move(item));
  }
  void take_status(json::Value status) override {
    drain();
    handle_status(status);
  }
  void take_code(DirectTrafficCode code) override {
    drain();
    handle_code(code);
  }
  void drain() override {
    DirectBrokerQueueReceivers& queues = context_.handle.queues();
    while (auto item = queues.telemetry.try_recv()) handle_telemetry(std::move(*item));
    while (auto status = queues.status.try_recv()) handle_status(*status);
    while (auto code = queues.traffic.try_recv()) handle_code(*code);
  }

  // Read by the receive thread once the tap is removed.
  [[nodiscard]] bool first_pose_sent() const noexcept { return first_pose_sent_; }

  void handle_telemetry(DirectTelemetryItem item) {
    // After a stop nothing more is published; a glove that floods keeps
    // offering items until the broker itself stops.
    if (stop_asked(context_)) return;
    // Telemetry of another epoch (before the stream was last switched on,
    // or after it was switched off) is dropped before any decoding.
    if (item.epoch != context_.current_telemetry_epoch->load(std::memory_order_acquire)) return;
    const auto* line = item.item.json_line();
    // Only the first pose is looked for; reading every line's kind would
    // parse each line twice.
    const bool pose_line = !first_pose_sent_ && line != nullptr && is_pose_line(*line);
    FrameOutcome outcome = [&] {
      auto state = context_.frame_processor->lock(kDirectFrameProcessorLockPoisoned);
      if (line != nullptr) return decode_direct_json_frame(*state, line->bytes);
      if (const auto* snapshot = item.item.snapshot()) {
        return decode_direct_zorp_snapshot(*state, snapshot->payload, snapshot->raw_frame);
      }
      // The broker reports unreadable bytes as a traffic code instead.
      return FrameOutcome{FrameOutcome::Rejected{}};
    }();
    if (pose_line && outcome.accepted()) {
      (void)context_.first_pose_sender.try_send(FirstPoseResult{});
      first_pose_sent_ = true;
    }
  }

 private:
  void handle_status(const json::Value& status) {
    if (stop_asked(context_)) return;
    auto state = context_.frame_processor->lock(kDirectFrameProcessorLockPoisoned);
    (void)publish_status_value(*state, status);
  }
  void handle_code(DirectTrafficCode code) {
    auto state = context_.frame_processor->lock(kDirectFrameProcessorLockPoisoned);
    classify_broker_traffic(*state, code);
  }

  DirectReceiveContext& context_;
  bool first_pose_sent_ = false;
};

}  // namespace

void glove_receive_loop(DirectReceiveContext context) {
  DirectBrokerQueueReceivers& queues = context.handle.queues();
  auto tap = std::make_shared<ReceiveTap>(context);
  // Without a slot (queues made by hand) the thread takes every item itself.
  const std::shared_ptr<DirectReceiveTapSlot> slot = queues.tap;
  // The tap refers to this frame's context: it leaves the slot (waiting for
  // a call in it to end) before the frame does, however the loop ends.
  struct Installed {
    const std::shared_ptr<DirectReceiveTapSlot>& slot;
    const std::shared_ptr<ReceiveTap>& tap;
    ~Installed() { leave(); }
    void leave() const {
      if (slot) slot->remove(tap);
    }
  } installed{slot, tap};
  if (slot) slot->install(tap);
  const auto wait = slot ? kTapStopLook : kIdleWait;
  while (true) {
    if (stop_asked(context)) return;
    // What the broker queued before the tap was installed (and everything,
    // without a slot), under the slot's lock: the broker's next item waits.
    if (slot) {
      slot->drain();
    } else {
      tap->drain();
    }
    // The broker's items come through the tap; this thread waits for the
    // broker to go away, looking at the stop after every wait.
    auto item = queues.telemetry.recv_until(std::chrono::steady_clock::now() + wait);
    if (item) {
      if (slot) {
        if (auto back = slot->offer_telemetry(std::move(*item))) tap->handle_telemetry(std::move(*back));
      } else {
        tap->handle_telemetry(std::move(*item));
      }
    } else if (item.error() == NoValue::closed) {
      installed.leave();
      return exit_sequence(context, tap->first_pose_sent());
    }
  }
}

}  // namespace movra
