#pragma once
// The entries a glove discovery returns: one per probed port, glove behind a
// receiver or unavailable receiver route. A failure is an entry carrying an
// issue, never an error of the whole discovery, so one bad port cannot hide
// the good ones. Plain owned values; the caller owns the result list.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/writer.hpp"
#include "glove/payload/payload.hpp"
#include "glove/serial/direct/device_info.hpp"

namespace movra {

enum class GloveDiscoveryIssueCode : std::uint8_t {
  PortBusy,            // held by another program
  PermissionDenied,    // the operating system refused access
  DeviceDisconnected,  // the device is gone or the link broke
  IdentityTimeout,     // no answer to "id" in time
  ProtocolError,       // a malformed, unexpected or rejected answer; an unavailable receiver route
  IoError,             // anything else
};

// The JSON text: "PORT_BUSY", "PERMISSION_DENIED", "DEVICE_DISCONNECTED",
// "IDENTITY_TIMEOUT", "PROTOCOL_ERROR", "IO_ERROR".
[[nodiscard]] std::string_view to_text(GloveDiscoveryIssueCode code) noexcept;
// The enumerator name, for debug texts: "PortBusy", ...
[[nodiscard]] std::string_view debug_name(GloveDiscoveryIssueCode code) noexcept;

struct GloveDiscoveryIssue {
  GloveDiscoveryIssueCode code = GloveDiscoveryIssueCode::IoError;
  std::string message;  // worded by the layer that failed

  bool operator==(const GloveDiscoveryIssue&) const = default;
  // GloveDiscoveryIssue { code: PortBusy, message: "..." }
  [[nodiscard]] std::string debug() const;
};

// A glove found behind a receiver dongle.
struct DiscoveredReceiverPeer {
  std::string receiver_sn;
  std::string route_name;
  std::uint8_t stream_id = 0;  // the peer's high-rate snapshot stream

  bool operator==(const DiscoveredReceiverPeer&) const = default;
  [[nodiscard]] std::string debug() const;
};

// A receiver route whose glove was unavailable.
struct DiscoveredReceiverIssue {
  std::string receiver_sn;
  std::string route_name;

  bool operator==(const DiscoveredReceiverIssue&) const = default;
  [[nodiscard]] std::string debug() const;
};

struct DiscoveredGlove {
  std::string port{};               // always set
  std::optional<GloveSide> hand{};  // when known
  std::optional<std::string> sn{};  // a direct glove's canonical serial number, a peer's route name
  std::optional<GloveDiscoveryIssue> error{};
  std::optional<DiscoveredReceiverPeer> receiver{};
  std::optional<DiscoveredReceiverIssue> receiver_issue{};
  std::optional<GloveDeviceInfo> device_info{};

  bool operator==(const DiscoveredGlove&) const = default;

  // {"port": ..., "hand": "left"|"right"|null, "sn": string|null,
  //  "error": null|{"code": ..., "message": ...}}. The receiver, route issue
  // and device information stay internal: applications see only these four.
  void write_json(json::TextWriter& out) const;
  // DiscoveredGlove { port: "...", hand: Some(Left), ..., device_info: None }
  [[nodiscard]] std::string debug() const;
};

// A whole discovery result as one JSON array of entries, in result order.
void write_discovery_result_json(json::TextWriter& out, std::span<const DiscoveredGlove> result);
[[nodiscard]] std::string discovery_result_json(
    std::span<const DiscoveredGlove> result,
    json::TextWriter::Layout layout = json::TextWriter::Layout::Compact);

}  // namespace movra
