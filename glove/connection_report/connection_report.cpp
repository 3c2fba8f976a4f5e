// Connection events, their JSON members and their report.
#include "glove/connection_report/connection_report.hpp"

#include <utility>

#include "core/models/diagnostics.hpp"
#include "core/observability/debug/probe.hpp"
#include "core/observability/debug/recorder.hpp"
#include "core/observability/debug/samples.hpp"
#include "core/observability/diagnostics/diagnostics_hub.hpp"
#include "platform/invariant.hpp"

namespace movra {
namespace {

// An event may outlive the caller's text, so it keeps a copy. No text stays no text, while an
// empty view becomes an empty string, a port that counts as present.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// The null is only a marker here; identity_fields() takes the member out again.
json::Value port_value(const std::optional<std::string>& port) {
  return port ? json::Value(*port) : json::Value(nullptr);
}

}  // namespace

ConnectionEvent ConnectionEvent::device_connected(std::string_view source, std::string_view canonical_sn,
                                                  std::string_view device_type, std::string_view model,
                                                  std::string_view firmware_version, std::string_view hand,
                                                  std::string_view hand_source,
                                                  std::optional<std::string_view> port,
                                                  std::uint64_t connection_generation, bool reconnect) {
  return ConnectionEvent(DeviceConnected{.source = std::string(source),
                                         .canonical_sn = std::string(canonical_sn),
                                         .device_type = std::string(device_type),
                                         .model = std::string(model),
                                         .firmware_version = std::string(firmware_version),
                                         .hand = std::string(hand),
                                         .hand_source = std::string(hand_source),
                                         .port = owned(port)},
                         connection_generation, reconnect);
}

// The caller passes no source for a receiver, so one is made from receiver_sn: "R1" gives
// "receiver:R1".
ConnectionEvent ConnectionEvent::receiver_connected(std::string_view receiver_sn,
                                                    std::optional<std::string_view> port,
                                                    std::uint64_t connection_generation, bool reconnect) {
  return ConnectionEvent(ReceiverConnected{.source = "receiver:" + std::string(receiver_sn),
                                           .receiver_sn = std::string(receiver_sn),
                                           .port = owned(port)},
                         connection_generation, reconnect);
}

ConnectionEvent ConnectionEvent::glove_peer_connected(std::string_view source, std::string_view canonical_sn,
                                                      std::string_view hand, std::string_view receiver_sn,
                                                      std::string_view route_name, std::uint8_t stream_id,
                                                      std::uint64_t connection_generation, bool reconnect) {
  return ConnectionEvent(GlovePeerConnected{.source = std::string(source),
                                            .canonical_sn = std::string(canonical_sn),
                                            .hand = std::string(hand),
                                            .receiver_sn = std::string(receiver_sn),
                                            .route_name = std::string(route_name),
                                            .stream_id = stream_id},
                         connection_generation, reconnect);
}

// Goes by the position of the alternative in the variant, so reordering the alternatives would
// change the names without a compile error. The default covers the third; a fourth would also be
// called glove_peer_connected until it had a case.
std::string_view ConnectionEvent::kind_name() const noexcept {
  switch (kind_.index()) {
    case 0:
      return "device_connected";
    case 1:
      return "receiver_connected";
    default:
      return "glove_peer_connected";
  }
}

// Works because each alternative has a source member. The lambda's return type is spelled out:
// without it the string would be copied and the returned reference would dangle. The reference is
// good for as long as the event.
const std::string& ConnectionEvent::source() const noexcept {
  return std::visit([](const auto& kind) -> const std::string& { return kind.source; }, kind_);
}

// Uses the same positions as kind_name(), so the two switches have to change together.
std::string_view transport_type_name(const ConnectionEvent& event) noexcept {
  switch (event.kind().index()) {
    case 0:
      return "serial";
    case 1:
      return "receiver_usb";
    default:
      return "receiver_peer";
  }
}

// Collects what identifies the connection, which depends on its kind: a glove peer has a receiver,
// route and stream but no port. The transport and event names are added for all three kinds. The
// last branch uses std::get, which would throw for a kind it does not know.
json::Value identity_fields(const ConnectionEvent& event) {
  json::Value out = json::Value::object();
  if (const auto* direct = std::get_if<ConnectionEvent::DeviceConnected>(&event.kind())) {
    out["source"] = direct->source;
    out["canonical_sn"] = direct->canonical_sn;
    out["device_type"] = direct->device_type;
    out["model"] = direct->model;
    out["firmware_version"] = direct->firmware_version;
    out["hand"] = direct->hand;
    out["hand_source"] = direct->hand_source;
    out["port"] = port_value(direct->port);
  } else if (const auto* receiver = std::get_if<ConnectionEvent::ReceiverConnected>(&event.kind())) {
    out["source"] = receiver->source;
    out["receiver_sn"] = receiver->receiver_sn;
    out["port"] = port_value(receiver->port);
  } else {
    const auto& peer = std::get<ConnectionEvent::GlovePeerConnected>(event.kind());
    out["source"] = peer.source;
    out["canonical_sn"] = peer.canonical_sn;
    out["hand"] = peer.hand;
    out["receiver_sn"] = peer.receiver_sn;
    out["route_name"] = peer.route_name;
    out["stream_id"] = peer.stream_id;
  }
  out["transport_type"] = std::string(transport_type_name(event));
  // An unknown port is no member at all, never a null.
  if (auto port = out.find("port"); port != out.end() && port->is_null()) out.erase(port);
  out["event"] = std::string(event.kind_name());
  return out;
}

// The identity without its event name, since report_connection_installed() passes that name
// separately to the probe and the diagnostic. What is added is about this one connection:
// generation 2 with reconnect set gives "connection_generation":2 and "reason":"reconnect".
json::Value connection_trace_fields(const ConnectionEvent& event) {
  json::Value out = identity_fields(event);
  if (!out.is_object()) throw InvariantFailure("connection trace fields must be an object");
  out.erase("event");
  out["connection_generation"] = event.connection_generation();
  out["reason"] = event.reconnect() ? "reconnect" : "initial_connect";
  return out;
}

// The generation is left out, so a reconnect of the same source gives the same key. A receiver
// with receiver_sn "R1" gives "receiver_connected:receiver:R1".
std::string connection_session_key(const ConnectionEvent& event) {
  return std::string(event.kind_name()) + ":" + event.source();
}

// Reports one event to two independent places, and a null pointer skips that place alone. With
// both null nothing is built.
void report_connection_installed(const ConnectionEvent& event, const DebugTraceRecorder* debug_trace,
                                 DiagnosticsHub* diagnostics) {
  if (debug_trace != nullptr) {
    // One projection serves for both of the probe's projection arguments, so both give the same
    // fields.
    DebugProjection<ConnectionEvent> trace = [](const ConnectionEvent& value) -> DebugProjectionResult {
      return connection_trace_fields(value);
    };
    auto probe = DebugProbe<ConnectionEvent>::create("system", event.kind_name(), false,
                                                     DebugContext{.sample_source = event.source(),
                                                                  .source = event.source(),
                                                                  .target = std::nullopt,
                                                                  .always_record = true},
                                                     trace, trace);
    // The session entry takes its fields from identity_fields(), so it keeps the event name and
    // has no reason; the generation comes through a function of its own.
    probe.session_projection = DebugProbe<ConnectionEvent>::new_session_projection(
        "devices", "connection_count", connection_session_key,
        [](const ConnectionEvent& value) { return value.connection_generation(); },
        [](const ConnectionEvent& value) -> DebugProjectionResult { return identity_fields(value); });
    emit_debug_sample(*debug_trace, std::move(probe), event);
  }
  if (diagnostics != nullptr) {
    json::Value fields = connection_trace_fields(event);
    // get<json::Object>() below needs an object; this check turns anything else into an invariant
    // failure.
    if (!fields.is_object()) throw InvariantFailure("connection diagnostic fields must be an object");
    // A first connection and a reconnect are both Info with the same message; only the fields tell
    // them apart.
    diagnostics->emit(DiagnosticEvent::create(DiagnosticLevel::Info, event.kind_name(),
                                              "connection installed", std::nullopt,
                                              std::string(event.source()), fields.get<json::Object>()));
  }
}

}  // namespace movra
