#pragma once
// The receiver dongle's commands: one Zorp request each (class 0x01, channel
// 0x85, the command code), answered by a reply on the same channel whose
// first payload byte is a status (0: success). This file holds the codes,
// the request payloads and the checks of every reply the system reads; it
// has no state and does no I/O.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/device_runtime_error.hpp"
#include "glove/payload/payload.hpp"
#include "glove/zorp/frame.hpp"

namespace movra {

enum class ReceiverCommand : std::uint8_t {
  GetVersion = 0x01,
  GetStatusInfo = 0x03,
  EnableRuntimePassthrough = 0x81,
  GetReceiverDecodeConfig = 0x93,
  GloveQueryTopology = 0x98,
  GloveQueryDataProfiles = 0x99,
  GloveStreamControl = 0x9A,
};

inline constexpr std::uint8_t kReceiverRequestClass = 0x01;
inline constexpr std::uint8_t kReceiverReplyClass = 0x02;
inline constexpr std::uint8_t kReceiverCommandChannel = 0x85;
// What every caller allows one command, in seconds.
inline constexpr double kReceiverCommandTimeLimit = 1.6;
// The request payload of EnableRuntimePassthrough.
inline constexpr std::uint8_t enable_runtime_passthrough_payload[] = {0x02, 0x01, 0x00, 0x00};

struct ReceiverProtocolError {
  std::string message_text;
  [[nodiscard]] const std::string& message() const noexcept { return message_text; }
};

struct ReceiverStatusInfo {
  std::vector<std::string> route_names;  // reply order
  bool passthrough_enabled = false;
  bool operator==(const ReceiverStatusInfo&) const = default;
};

// The glove paired on one route of the receiver.
struct ReceiverRoutePeer {
  std::string route_name;
  GloveSide side = GloveSide::Right;
  std::uint8_t stream_id = 0;  // of its HighRateSnapshot stream
  bool operator==(const ReceiverRoutePeer&) const = default;
};

// Empty for an empty name, else the length byte and the name; a name must be
// 1 to 16 bytes, all below 0x80, without a comma.
[[nodiscard]] std::expected<Bytes, ReceiverProtocolError> encode_route_name_payload(
    std::string_view route_name);
// `first`, `second` (stream id, enable flag), then the route-name payload.
[[nodiscard]] std::expected<Bytes, ReceiverProtocolError> encode_route_command_payload(
    std::uint8_t first, std::uint8_t second, std::string_view route_name);

// The receiver's 16-character Base62 serial number.
[[nodiscard]] std::expected<std::string, ReceiverProtocolError> parse_get_version_reply(ByteView reply);
[[nodiscard]] std::expected<ReceiverStatusInfo, ReceiverProtocolError> parse_get_status_info_reply(
    ByteView reply);
// Decode modes 0 and 1 are usable.
[[nodiscard]] std::expected<void, DeviceRuntimeError> check_decode_config_reply(ByteView reply);
[[nodiscard]] std::expected<void, DeviceRuntimeError> check_passthrough_reply(ByteView reply);
// The peer of `route_name` from its topology and data-profile replies.
[[nodiscard]] std::expected<ReceiverRoutePeer, ReceiverProtocolError> parse_route_glove_peer(
    std::string_view route_name, ByteView topology, ByteView profiles);
// At most two peers, not both of one side; the list back unchanged.
[[nodiscard]] std::expected<std::vector<ReceiverRoutePeer>, ReceiverProtocolError> check_receiver_peers(
    std::vector<ReceiverRoutePeer> peers);

}  // namespace movra
