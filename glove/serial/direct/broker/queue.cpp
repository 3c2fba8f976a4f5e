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
  // Reached only by a value outside the enumerators, such as 9 cast from a byte. Without a default
  // case the compiler can warn when a new code is not handled above.
  return std::nullopt;
}

// The slot gives the item back only when no tap is installed, so an empty result means the tap has
// taken it and it must not be queued as well.
void DirectBrokerQueueSenders::offer_telemetry(DirectTelemetryItem item) {
  if (tap_) {
    auto back = tap_->offer_telemetry(std::move(item));
    if (!back) return;
    item = std::move(*back);
  }
  if (!telemetry_.try_send(std::move(item))) offer_code(DirectTrafficCode::TelemetryQueueFull);
}

void DirectBrokerQueueSenders::offer_status(json::Value status) {
  if (tap_) {
    auto back = tap_->offer_status(std::move(status));
    if (!back) return;
    status = std::move(*back);
  }
  if (!status_.try_send(std::move(status))) offer_code(DirectTrafficCode::StatusQueueFull);
}

// A lost code is not reported, since the report would have to go into the same full queue.
void DirectBrokerQueueSenders::offer_code(DirectTrafficCode code) {
  if (tap_ && tap_->offer_code(code)) return;
  (void)traffic_.try_send(code);
}

// Replaces any earlier tap. The lock lasts to the end of the statement, so if this drops the last
// reference to the old tap, its destructor runs under the lock.
void DirectReceiveTapSlot::install(std::shared_ptr<DirectReceiveTap> tap) {
  *tap_.lock_ignoring_poison() = std::move(tap);
}

void DirectReceiveTapSlot::remove(const std::shared_ptr<DirectReceiveTap>& tap) {
  auto installed = tap_.lock_ignoring_poison();
  // The comparison protects a newer tap from a late removal: after install(A), install(B),
  // remove(A), B stays installed.
  if (*installed == tap) installed->reset();
}

// The lock is held through the tap's call, so a tap must not call back into this slot from there.
std::optional<DirectTelemetryItem> DirectReceiveTapSlot::offer_telemetry(DirectTelemetryItem item) {
  auto installed = tap_.lock_ignoring_poison();
  if (!*installed) return item;
  (*installed)->take_telemetry(std::move(item));
  return std::nullopt;
}

std::optional<json::Value> DirectReceiveTapSlot::offer_status(json::Value status) {
  auto installed = tap_.lock_ignoring_poison();
  if (!*installed) return status;
  (*installed)->take_status(std::move(status));
  return std::nullopt;
}

bool DirectReceiveTapSlot::offer_code(DirectTrafficCode code) {
  auto installed = tap_.lock_ignoring_poison();
  if (!*installed) return false;
  (*installed)->take_code(code);
  return true;
}

void DirectReceiveTapSlot::drain() {
  auto installed = tap_.lock_ignoring_poison();
  if (*installed) (*installed)->drain();
}

// Both ends get the same slot, so a tap installed on the receive side is seen by the sender's next
// offer. The slot starts empty, and until then items go to the queues.
DirectBrokerQueues make_direct_broker_queues() {
  auto [telemetry_tx, telemetry_rx] = make_channel<DirectTelemetryItem>(kDirectTelemetryQueueCapacity);
  auto [status_tx, status_rx] = make_channel<json::Value>(kDirectStatusQueueCapacity);
  auto [traffic_tx, traffic_rx] = make_channel<DirectTrafficCode>(kDirectTrafficQueueCapacity);
  auto tap = std::make_shared<DirectReceiveTapSlot>();
  return DirectBrokerQueues{
      .senders =
          DirectBrokerQueueSenders(std::move(telemetry_tx), std::move(status_tx), std::move(traffic_tx), tap),
      .receivers = DirectBrokerQueueReceivers{std::move(telemetry_rx), std::move(status_rx),
                                              std::move(traffic_rx), tap},
  };
}

}  // namespace movra
