// Drop-and-report offers of the direct broker's queues.

#include "glove/serial/direct/broker/queue.hpp"

namespace movra {

std::optional<std::string_view> reason_text(DirectTrafficCode code) noexcept {
  switch (code) {
    case DirectTrafficCode::UnknownMessage:
      return "unknown_message";
    case DirectTrafficCode::MalformedMessage:
      return "malformed_message";
    case DirectTrafficCode::UnexpectedControlResponse:
      return "unexpected_control_response";
    case DirectTrafficCode::TelemetryQueueFull:
      return "telemetry_queue_full";
    case DirectTrafficCode::StatusQueueFull:
      return "status_queue_full";
    case DirectTrafficCode::HapticsRefreshFailed:
      return std::nullopt;
  }
  return std::nullopt;
}

void DirectBrokerQueueSenders::offer_telemetry(DirectTelemetryItem item) {
  if (!telemetry_.try_send(std::move(item))) offer_code(DirectTrafficCode::TelemetryQueueFull);
}

void DirectBrokerQueueSenders::offer_status(json::Value status) {
  if (!status_.try_send(std::move(status))) offer_code(DirectTrafficCode::StatusQueueFull);
}

void DirectBrokerQueueSenders::offer_code(DirectTrafficCode code) { (void)traffic_.try_send(code); }

DirectBrokerQueues make_direct_broker_queues() {
  auto [telemetry_tx, telemetry_rx] = make_channel<DirectTelemetryItem>(kDirectTelemetryQueueCapacity);
  auto [status_tx, status_rx] = make_channel<json::Value>(kDirectStatusQueueCapacity);
  auto [traffic_tx, traffic_rx] = make_channel<DirectTrafficCode>(kDirectTrafficQueueCapacity);
  return DirectBrokerQueues{
      .senders =
          DirectBrokerQueueSenders(std::move(telemetry_tx), std::move(status_tx), std::move(traffic_tx)),
      .receivers =
          DirectBrokerQueueReceivers{std::move(telemetry_rx), std::move(status_rx), std::move(traffic_rx)},
  };
}

}  // namespace movra
