#include "glove/serial/direct/driver/receive_loop.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "core/json/writer.hpp"
#include "glove/serial/direct/protocol.hpp"

namespace movra {

namespace {

constexpr std::chrono::milliseconds kIdleWait{1};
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

void glove_receive_loop(DirectReceiveContext context) {
  bool first_pose_sent = false;
  DirectBrokerQueueReceivers& queues = context.handle.queues();
  // A line taken while waiting for telemetry, handled first in the next pass.
  std::optional<DirectTelemetryItem> waited;
  while (true) {
    if (stop_asked(context)) return;
    bool did_work = false;

    // The stop is looked for between items: a glove that floods keeps the
    // queue from ever running empty.
    while (!stop_asked(context)) {
      auto item = waited ? std::expected<DirectTelemetryItem, NoValue>(std::move(*std::exchange(waited, {})))
                         : queues.telemetry.try_recv();
      if (!item) {
        if (item.error() == NoValue::closed) return exit_sequence(context, first_pose_sent);
        break;
      }
      did_work = true;
      // Telemetry of another epoch (before the stream was last switched on,
      // or after it was switched off) is dropped before any decoding.
      if (item->epoch != context.current_telemetry_epoch->load(std::memory_order_acquire)) continue;
      const auto* line = item->item.json_line();
      // Only the first pose is looked for; reading every line's kind would
      // parse each line twice.
      const bool pose_line = !first_pose_sent && line != nullptr && is_pose_line(*line);
      FrameOutcome outcome = [&] {
        auto state = context.frame_processor->lock(kDirectFrameProcessorLockPoisoned);
        if (line != nullptr) return decode_direct_json_frame(*state, line->bytes);
        if (const auto* snapshot = item->item.snapshot()) {
          return decode_direct_zorp_snapshot(*state, snapshot->payload, snapshot->raw_frame);
        }
        // The broker reports unreadable bytes as a traffic code instead.
        return FrameOutcome{FrameOutcome::Rejected{}};
      }();
      if (pose_line && outcome.accepted()) {
        (void)context.first_pose_sender.try_send(FirstPoseResult{});
        first_pose_sent = true;
      }
    }

    while (!stop_asked(context)) {
      auto status = queues.status.try_recv();
      if (!status) {
        if (status.error() == NoValue::closed) return exit_sequence(context, first_pose_sent);
        break;
      }
      auto state = context.frame_processor->lock(kDirectFrameProcessorLockPoisoned);
      (void)publish_status_value(*state, *status);
      did_work = true;
    }

    while (true) {
      auto code = queues.traffic.try_recv();
      if (!code) {
        if (code.error() == NoValue::closed) return exit_sequence(context, first_pose_sent);
        break;
      }
      auto state = context.frame_processor->lock(kDirectFrameProcessorLockPoisoned);
      classify_broker_traffic(*state, *code);
      did_work = true;
    }

    // Idle: wait for the next line instead of sleeping through it, for as
    // long as the idle pause was, so status, traffic and the stop are still
    // looked at as often.
    if (!did_work && !stop_asked(context)) {
      auto item = queues.telemetry.recv_until(std::chrono::steady_clock::now() + kIdleWait);
      if (item) {
        waited = std::move(*item);
      } else if (item.error() == NoValue::closed) {
        return exit_sequence(context, first_pose_sent);
      }
    }
  }
}

}  // namespace movra
