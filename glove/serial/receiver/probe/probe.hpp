#pragma once
// Identifies a receiver dongle and the glove peers on its routes: its serial
// number, its route list, a usable decode configuration, runtime passthrough
// on, and one topology and data-profile query per route. One command at a
// time, never retried; a route that yields no peer only gets an issue.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/device_runtime_error.hpp"
#include "glove/serial/endpoint.hpp"
#include "glove/serial/receiver/broker/broker.hpp"
#include "glove/serial/receiver/protocol.hpp"

namespace movra {

inline constexpr std::string_view kReceiverRecoveryCancelled = "receiver connection recovery was cancelled";

// Why one route yielded no peer.
struct ReceiverRouteIssue {
  std::string route_name;
  std::string message;
  bool operator==(const ReceiverRouteIssue&) const = default;
};

struct ReceiverProbeReport {
  std::string receiver_sn;
  std::vector<ReceiverRoutePeer> peers;    // route order; at most two, one per side
  std::vector<ReceiverRouteIssue> issues;  // route order
};

struct ReceiverProbeFailure {
  DeviceRuntimeError error;
  bool port_opened = false;  // false only when the endpoint could not be opened
};

// Probes over a temporary broker on `endpoint` (not yet opened), allowing
// each command `timeout`; the broker, and with it the endpoint, is shut
// down on every path out.
[[nodiscard]] std::expected<ReceiverProbeReport, ReceiverProbeFailure> probe_receiver_port(
    std::unique_ptr<SerialEndpoint> endpoint, std::chrono::nanoseconds timeout = kReceiverCommandTimeout);

// Probes through a running broker, which keeps running.
[[nodiscard]] std::expected<ReceiverProbeReport, DeviceRuntimeError> probe_receiver(
    const ReceiverBrokerHandle& handle);

// As probe_receiver, reading `cancel` before every command: set before one
// of the first four it ends the probe, set during the route queries it gives
// every remaining route the cancellation as its issue.
[[nodiscard]] std::expected<ReceiverProbeReport, DeviceRuntimeError> probe_receiver_for_recovery(
    const std::shared_ptr<const std::atomic<bool>>& cancel, const ReceiverBrokerHandle& handle);

// Sends the command unless `cancel` is set, in which case nothing is sent.
[[nodiscard]] std::expected<ZorpFrame, DeviceRuntimeError> request_unless_cancelled(
    const std::atomic<bool>& cancel, const ReceiverBrokerHandle& handle, ReceiverCommand command,
    ByteView payload);

}  // namespace movra
