// Receiver peer selection and the offline reports.

#include "glove/serial/preparation/receiver.hpp"

#include <utility>
#include <vector>

#include "core/observability/debug/samples.hpp"
#include "glove/source/source.hpp"
#include "platform/invariant.hpp"

namespace movra {
namespace {

// 1.6 seconds, in nanoseconds; select_receiver_peer hands it to the probe of a port that has no
// report yet.
constexpr std::chrono::nanoseconds kReceiverPreparationCommandTimeout{1'600'000'000};

// Sends one message down two channels. The fields reach only the diagnostic event; the debug
// record is rebuilt from the message text by receiver_peer_offline_fields, so a declared side
// shows up there only as words in the message.
void report_offline(PreparationContext& context, const std::string& message, json::Object fields) {
  context.diagnostics.emit(DiagnosticEvent::create(DiagnosticLevel::Warning, kReceiverPeerOfflineCode,
                                                   message, std::nullopt, std::string("glove"),
                                                   std::move(fields)));
  DebugContext debug;
  debug.always_record = true;
  auto project = [](const std::string& text) -> DebugProjectionResult {
    return receiver_peer_offline_fields(text);
  };
  emit_debug_sample(context.debug_trace,
                    DebugProbe<std::string>::create("system", "connection_issue", /*lossy=*/false,
                                                    std::move(debug), DebugProjection<std::string>(project),
                                                    DebugProjection<std::string>(project)),
                    message);
}

}  // namespace

json::Value receiver_peer_offline_fields(std::string_view message) {
  json::Object fields;
  fields.emplace("stage", "config_resolution");
  fields.emplace("device_type", "glove");
  fields.emplace("reason", std::string(kReceiverPeerOfflineCode));
  fields.emplace("message", std::string(message));
  return json::Value(std::move(fields));
}

// Probes the port or reuses its report, keeps the peers that fit the declared side, then decides
// by their number: one is bound, several are an error, none is reported and deferred.
GlovePreparationOutcome select_receiver_peer(PreparationContext& context, const GloveDeclaration& declaration,
                                             std::optional<json::Object> connection, const std::string& port,
                                             const DeviceSpec& device) {
  // Only a successful probe is stored. A failure returns before the emplace, so it leaves no entry
  // that a later call could mistake for a report.
  if (!context.receiver_reports.contains(port)) {
    // Declared outside the block so that the factory guard ends with it: the endpoint is made
    // under the lock, while the probe, which may wait for the device, runs without it.
    std::expected<std::unique_ptr<SerialEndpoint>, DeviceRuntimeError> endpoint;
    {
      auto factory = context.serial_factory->lock(kSerialFactoryLockPoisoned);
      endpoint = (*factory)->create_endpoint(device);
    }
    if (!endpoint)
      return std::unexpected(resolution_error(endpoint.error().message(), ConfigResolutionStage::PortOpen));
    auto report = probe_receiver_port(std::move(*endpoint), kReceiverPreparationCommandTimeout);
    // The port_opened flag picks the stage, so a port that never opened is told apart from a
    // receiver that failed after opening.
    if (!report) {
      return std::unexpected(resolution_error(
          report.error().error.message(), report.error().port_opened ? ConfigResolutionStage::ReceiverProbe
                                                                     : ConfigResolutionStage::PortOpen));
    }
    context.receiver_reports.emplace(port, std::move(*report));
  }
  // Looked up again so that a fresh and a reused report take the same path; the throw guards the
  // rule that one of the two exists by now.
  const auto found = context.receiver_reports.find(port);
  if (found == context.receiver_reports.end()) throw InvariantFailure(std::string(kReceiverReportMissing));
  const ReceiverProbeReport& report = found->second;

  std::vector<const ReceiverRoutePeer*> matching;
  // Without a declared side every peer matches. With a left and a right glove online, side left
  // keeps one and binds it, while no side keeps both and is refused below.
  for (const auto& peer : report.peers) {
    if (!declaration.side || peer.side == *declaration.side) matching.push_back(&peer);
  }

  if (matching.size() == 1) {
    const ReceiverRoutePeer& peer = *matching.front();
    // Uses the side of the peer, not of the declaration, which may have none. Route name R1 on the
    // right hand gives "glove.R1.right".
    auto source = GloveSource::create(peer.route_name, peer.side);
    if (!source)
      return std::unexpected(
          resolution_error(source.error().message(), ConfigResolutionStage::ConfigValidation));
    PreparedGloveDevice prepared;
    prepared.source_id = source->id().text();
    prepared.canonical_sn = peer.route_name;
    prepared.receiver = ReceiverPeerBinding{report.receiver_sn, peer.route_name, peer.stream_id};
    prepared.connection = std::move(connection);
    prepared.index = declaration.index;
    prepared.side = peer.side;
    return std::optional<PreparedGloveDevice>(std::move(prepared));
  }
  if (matching.size() > 1) {
    return std::unexpected(resolution_error(
        "receiver " + report.receiver_sn + " has multiple online glove peers; configure side explicitly",
        ConfigResolutionStage::ReceiverProbe));
  }

  json::Object fields;
  std::string message;
  if (declaration.side) {
    const std::string side(to_text(*declaration.side));
    message = "receiver " + report.receiver_sn + " has no online " + side +
              "-hand glove peer; turn on the glove and rebuild the SDK";
    fields.emplace("side", side);
  } else {
    message = "receiver " + report.receiver_sn +
              " has no online glove peer; turn on a configured glove and rebuild the SDK";
  }
  report_offline(context, message, std::move(fields));
  // An empty optional inside a successful result means deferred; an error here would fail the
  // declaration instead.
  return std::optional<PreparedGloveDevice>();
}

void report_receiver_peer_offline(PreparationContext& context) {
  report_offline(context, std::string(kPlannedReceiverPeerOfflineMessage), {});
}

}  // namespace movra
