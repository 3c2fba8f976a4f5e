// The receiver probe's one command sequence and its three entry points.
#include "glove/serial/receiver/probe/probe.hpp"

#include <optional>
#include <string>
#include <utility>

namespace movra {
namespace {

// Asks a receiver through a broker handle who it is and which gloves its routes lead to.
// run_sequence does the work for the three probe functions, which differ in who owns the broker
// and whether a cancel flag is read. The commands up to passthrough must succeed or the probe
// ends; after that, a route whose query fails is noted as an issue and the next one is tried. The
// peers found are checked together at the end, which can still fail the probe. Protocol errors are
// turned into DeviceRuntimeError here, keeping only their message.
DeviceRuntimeError from_protocol(const ReceiverProtocolError& error) {
  return DeviceRuntimeError(error.message());
}

bool cancelled(const std::atomic<bool>* cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_acquire);
}

// `cancel` is null outside recovery.
std::expected<ReceiverProbeReport, DeviceRuntimeError> run_sequence(const ReceiverBrokerHandle& handle,
                                                                    std::chrono::nanoseconds timeout,
                                                                    const std::atomic<bool>* cancel) {
  // The flag is read only before a command goes out, so a cancellation does not cut short a
  // request that is already waiting for its reply.
  auto send = [&](ReceiverCommand command, ByteView payload) -> std::expected<ZorpFrame, DeviceRuntimeError> {
    if (cancelled(cancel))
      return std::unexpected(DeviceRuntimeError(std::string(kReceiverRecoveryCancelled)));
    return handle.request(static_cast<std::uint8_t>(command), payload, timeout);
  };

  auto version = send(ReceiverCommand::GetVersion, {});
  if (!version) return std::unexpected(std::move(version.error()));
  auto serial_number = parse_get_version_reply(version->payload);
  if (!serial_number) return std::unexpected(from_protocol(serial_number.error()));

  auto status = send(ReceiverCommand::GetStatusInfo, {});
  if (!status) return std::unexpected(std::move(status.error()));
  auto info = parse_get_status_info_reply(status->payload);
  if (!info) return std::unexpected(from_protocol(info.error()));

  auto decode = send(ReceiverCommand::GetReceiverDecodeConfig, {});
  if (!decode) return std::unexpected(std::move(decode.error()));
  // The configuration is only checked; nothing from it goes into the report.
  if (auto checked = check_decode_config_reply(decode->payload); !checked) {
    return std::unexpected(std::move(checked.error()));
  }

  // Sent only when the status reply says passthrough is off, so three or four commands come before
  // the route queries.
  if (!info->passthrough_enabled) {
    auto enabled = send(ReceiverCommand::EnableRuntimePassthrough, enable_runtime_passthrough_payload);
    if (!enabled) return std::unexpected(std::move(enabled.error()));
    if (!check_passthrough_reply(enabled->payload)) {
      return std::unexpected(DeviceRuntimeError("receiver runtime passthrough could not be enabled"));
    }
  }

  ReceiverProbeReport report;
  report.receiver_sn = std::move(*serial_number);
  std::vector<ReceiverRoutePeer> peers;
  // A route's reply is usable only with status 0; an empty one counts as 255.
  auto reply_status = [](const ZorpFrame& reply) -> std::optional<unsigned> {
    const unsigned status = reply.payload.empty() ? 255U : reply.payload.front();
    // An empty result means the reply is usable, so the checks below enter their branch only with
    // a nonzero status.
    if (status == 0) return std::nullopt;
    return status;
  };
  for (const auto& route : info->route_names) {
    auto payload = encode_route_name_payload(route);
    // Unlike a failed query, a route name that cannot be encoded ends the whole probe.
    if (!payload) return std::unexpected(from_protocol(payload.error()));
    auto issue = [&](std::string message) { report.issues.push_back({route, std::move(message)}); };

    auto topology = send(ReceiverCommand::GloveQueryTopology, *payload);
    if (!topology) {
      issue(topology.error().message());
      // Skips the profile query too, so a route that does not answer costs one timeout and not
      // two.
      continue;
    }
    if (auto bad = reply_status(*topology)) {
      issue("topology query returned status " + std::to_string(*bad));
      continue;
    }
    auto profiles = send(ReceiverCommand::GloveQueryDataProfiles, *payload);
    if (!profiles) {
      issue(profiles.error().message());
      continue;
    }
    if (auto bad = reply_status(*profiles)) {
      issue("profile query returned status " + std::to_string(*bad));
      continue;
    }
    // Needs both replies, which is why a failure of either query has already moved on to the next
    // route.
    auto peer = parse_route_glove_peer(route, topology->payload, profiles->payload);
    if (!peer) {
      issue(peer.error().message());
      continue;
    }
    peers.push_back(std::move(*peer));
  }

  // Runs after the loop because the limits concern the peers as a set. A failure here also
  // discards the issues collected so far.
  auto checked = check_receiver_peers(std::move(peers));
  if (!checked) return std::unexpected(from_protocol(checked.error()));
  report.peers = std::move(*checked);
  return report;
}

}  // namespace

std::expected<ReceiverProbeReport, ReceiverProbeFailure> probe_receiver_port(
    std::unique_ptr<SerialEndpoint> endpoint, std::chrono::nanoseconds timeout) {
  // The default shared state ties this temporary broker to no source's stream epoch.
  auto started = ReceiverBroker::start(std::move(endpoint), ReceiverBrokerShared{});
  if (!started) return std::unexpected(ReceiverProbeFailure{std::move(started.error()), false});
  auto& [broker, events] = *started;
  auto report = run_sequence(broker.handle(), timeout, nullptr);
  // Shut down before either result is examined, so a failed sequence releases the port as well.
  // The sequence's error is returned ahead of a shutdown error, and a failed shutdown turns even a
  // good report into an error.
  auto shutdown = broker.shutdown();
  if (!report) return std::unexpected(ReceiverProbeFailure{std::move(report.error()), true});
  if (!shutdown) return std::unexpected(ReceiverProbeFailure{std::move(shutdown.error()), true});
  return std::move(*report);
}

std::expected<ReceiverProbeReport, DeviceRuntimeError> probe_receiver(const ReceiverBrokerHandle& handle) {
  return run_sequence(handle, kReceiverCommandTimeout, nullptr);
}

std::expected<ReceiverProbeReport, DeviceRuntimeError> probe_receiver_for_recovery(
    const std::shared_ptr<const std::atomic<bool>>& cancel, const ReceiverBrokerHandle& handle) {
  // The caller's shared_ptr keeps the flag alive for the length of this call. A null pointer means
  // the probe cannot be cancelled.
  return run_sequence(handle, kReceiverCommandTimeout, cancel.get());
}

std::expected<ZorpFrame, DeviceRuntimeError> request_unless_cancelled(const std::atomic<bool>& cancel,
                                                                      const ReceiverBrokerHandle& handle,
                                                                      ReceiverCommand command,
                                                                      ByteView payload) {
  // The flag is checked once, before sending; setting it later does not affect the request.
  if (cancel.load(std::memory_order_acquire)) {
    return std::unexpected(DeviceRuntimeError(std::string(kReceiverRecoveryCancelled)));
  }
  return handle.request(static_cast<std::uint8_t>(command), payload, kReceiverCommandTimeout);
}

}  // namespace movra
