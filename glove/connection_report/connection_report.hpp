#pragma once
// The one report of a glove connection that the runtime installed: both
// glove drivers build a ConnectionEvent and hand it to
// report_connection_installed, so the diagnostic, the debug record and the
// "devices" list of the session summary read the same for every link.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/value.hpp"

namespace movra {

class DebugTraceRecorder;
class DiagnosticsHub;

// One installed connection. Every kind carries the generation of the
// connection (its owner's report count, from 1) and whether recovery
// re-established it after a loss.
class ConnectionEvent {
 public:
  struct DeviceConnected {
    std::string source;
    std::string canonical_sn;
    std::string device_type;
    std::string model;
    std::string firmware_version;
    std::string hand;  // "left" or "right"
    std::string hand_source;
    std::optional<std::string> port;
  };
  struct ReceiverConnected {
    std::string source;  // "receiver:{receiver_sn}"
    std::string receiver_sn;
    std::optional<std::string> port;
  };
  struct GlovePeerConnected {
    std::string source;
    std::string canonical_sn;
    std::string hand;
    std::string receiver_sn;
    std::string route_name;
    std::uint8_t stream_id = 0;
  };
  using Kind = std::variant<DeviceConnected, ReceiverConnected, GlovePeerConnected>;

  [[nodiscard]] static ConnectionEvent device_connected(std::string_view source,
                                                        std::string_view canonical_sn,
                                                        std::string_view device_type, std::string_view model,
                                                        std::string_view firmware_version,
                                                        std::string_view hand, std::string_view hand_source,
                                                        std::optional<std::string_view> port,
                                                        std::uint64_t connection_generation, bool reconnect);
  [[nodiscard]] static ConnectionEvent receiver_connected(std::string_view receiver_sn,
                                                          std::optional<std::string_view> port,
                                                          std::uint64_t connection_generation,
                                                          bool reconnect);
  [[nodiscard]] static ConnectionEvent glove_peer_connected(
      std::string_view source, std::string_view canonical_sn, std::string_view hand,
      std::string_view receiver_sn, std::string_view route_name, std::uint8_t stream_id,
      std::uint64_t connection_generation, bool reconnect);

  [[nodiscard]] const Kind& kind() const noexcept { return kind_; }
  [[nodiscard]] std::uint64_t connection_generation() const noexcept { return connection_generation_; }
  [[nodiscard]] bool reconnect() const noexcept { return reconnect_; }
  // "device_connected", "receiver_connected" or "glove_peer_connected".
  [[nodiscard]] std::string_view kind_name() const noexcept;
  [[nodiscard]] const std::string& source() const noexcept;

 private:
  ConnectionEvent(Kind kind, std::uint64_t generation, bool reconnect)
      : kind_(std::move(kind)), connection_generation_(generation), reconnect_(reconnect) {}

  Kind kind_;
  std::uint64_t connection_generation_ = 0;
  bool reconnect_ = false;
};

// "serial", "receiver_usb" or "receiver_peer".
[[nodiscard]] std::string_view transport_type_name(const ConnectionEvent& event) noexcept;

// The kind's identity members, "transport_type" and "event"; an absent port
// is left out.
[[nodiscard]] json::Value identity_fields(const ConnectionEvent& event);
// The identity members without "event", with "connection_generation" and
// "reason" ("initial_connect" or "reconnect").
[[nodiscard]] json::Value connection_trace_fields(const ConnectionEvent& event);
// The session summary key: the kind's name, a colon and the source.
[[nodiscard]] std::string connection_session_key(const ConnectionEvent& event);

// Records the event in the debug trace (module "system", never sampled,
// waiting for room rather than dropping) and emits the info diagnostic
// "connection installed" with the trace members as fields; either output is
// skipped when its recorder or hub is null. Runs on the caller's thread and
// takes no lock of its own; reports nothing.
void report_connection_installed(const ConnectionEvent& event, const DebugTraceRecorder* debug_trace,
                                 DiagnosticsHub* diagnostics);

}  // namespace movra
