// The receiver command protocol.
#include "glove/serial/receiver/protocol.hpp"

#include <utility>

#include "core/json/utf8.hpp"
#include "core/text/ascii_case.hpp"

namespace movra {
namespace {

// The text in bad_route_name spells out this limit as 1..16, so the two have to change together.
// The limit also keeps a name's size within the single length byte that append_route_name writes.
constexpr std::size_t kMaxRouteName = 16;

// The returned std::unexpected converts to std::expected of whatever value type the caller
// returns, so every function here with a ReceiverProtocolError can return this result directly.
std::unexpected<ReceiverProtocolError> fail(std::string text) {
  return std::unexpected(ReceiverProtocolError{std::move(text)});
}

std::unexpected<ReceiverProtocolError> wrong_length(std::string_view command, std::size_t length) {
  return fail(std::string(command) + " response must be " + std::to_string(length) + " bytes");
}

std::unexpected<ReceiverProtocolError> failed_status(std::string_view command, std::uint8_t status) {
  return fail(std::string(command) + " failed with receiver status " + std::to_string(status));
}

bool valid_route_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxRouteName) return false;
  for (const char c : name) {
    // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative and
    // slip under the 0x80 test. A comma is refused because parse_get_status_info_reply splits the
    // name list on it.
    if (static_cast<unsigned char>(c) >= 0x80 || c == ',') return false;
  }
  return true;
}

std::unexpected<ReceiverProtocolError> bad_route_name() {
  return fail("receiver route name must be 1..16 ASCII bytes without comma");
}

// Whether `bytes` are well-formed UTF-8.
bool valid_utf8(ByteView bytes) {
  return !json::utf8_fault(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool is_base62(std::uint8_t c) { return text::is_ascii_alnum(static_cast<char>(c)); }

// An empty name adds nothing at all, not even a zero length byte. Callers check the name first, so
// the cast of its size cannot lose bits; "ab" becomes 2, 'a', 'b'.
void append_route_name(Bytes& out, std::string_view name) {
  if (name.empty()) return;
  out.push_back(static_cast<std::uint8_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
}

}  // namespace

std::expected<Bytes, ReceiverProtocolError> encode_route_name_payload(std::string_view route_name) {
  // valid_route_name refuses an empty name, but here empty means "no name in the payload", so it
  // has to bypass that check.
  if (!route_name.empty() && !valid_route_name(route_name)) return bad_route_name();
  Bytes payload;
  append_route_name(payload, route_name);
  return payload;
}

// For first 7, second 1 and the name "a", the payload is 7, 1, 1, 'a'; with an empty name it is
// just 7, 1.
std::expected<Bytes, ReceiverProtocolError> encode_route_command_payload(std::uint8_t first,
                                                                         std::uint8_t second,
                                                                         std::string_view route_name) {
  if (!route_name.empty() && !valid_route_name(route_name)) return bad_route_name();
  Bytes payload{first, second};
  append_route_name(payload, route_name);
  return payload;
}

std::expected<std::string, ReceiverProtocolError> parse_get_version_reply(ByteView reply) {
  // The length is checked before any byte is read, so the status byte and the serial at offsets 9
  // to 24 (9 + 16 = 25) are in range. An empty reply ends here as well.
  if (reply.size() != 25) return wrong_length("GetVersion", 25);
  if (reply[0] != 0) return failed_status("GetVersion", reply[0]);
  const ByteView serial = reply.subspan(9, 16);
  if (!valid_utf8(serial)) return fail("receiver SN is not ASCII");
  for (const std::uint8_t c : serial) {
    if (!is_base62(c)) return fail("receiver SN must be a 16-byte Base62 identifier");
  }
  return std::string(serial.begin(), serial.end());
}

std::expected<ReceiverStatusInfo, ReceiverProtocolError> parse_get_status_info_reply(ByteView reply) {
  // Eleven bytes are the fixed part; without this check, reading the names length at offset 10
  // could run past the end.
  if (reply.size() < 11) return fail("GetStatusInfo response is shorter than 11 bytes");
  if (reply[0] != 0) return failed_status("GetStatusInfo", reply[0]);
  // The size must match exactly, so both a truncated list and trailing bytes are refused. For the
  // names "a,b", byte 10 holds 3 and the whole reply is 14 bytes.
  if (reply.size() != 11 + static_cast<std::size_t>(reply[10])) {
    return fail("GetStatusInfo names length does not match payload");
  }
  const ByteView list = reply.subspan(11);
  if (!valid_utf8(list)) return fail("receiver route names are not ASCII");
  ReceiverStatusInfo info;
  info.passthrough_enabled = reply[5] != 0;
  // No names means a receiver without routes, which is valid. The loop below would instead see one
  // empty piece and refuse it.
  if (list.empty()) return info;
  const std::string_view names(reinterpret_cast<const char*>(list.data()), list.size());
  std::size_t start = 0;
  // "a,b" gives "a" with the comma at 1, then starts again at 2 and takes "b" up to the end. A
  // leading, doubled or trailing comma yields an empty piece, which fails the whole reply.
  // Repeated names are kept.
  for (;;) {
    const std::size_t comma = names.find(',', start);
    const std::string_view piece =
        names.substr(start, comma == std::string_view::npos ? names.npos : comma - start);
    if (!valid_route_name(piece)) return bad_route_name();
    info.route_names.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return info;
}

std::expected<void, DeviceRuntimeError> check_decode_config_reply(ByteView reply) {
  // The size test comes first and short-circuits, so an empty reply is never indexed.
  if (reply.size() != 6 || reply[0] != 0) {
    return std::unexpected(DeviceRuntimeError("GetReceiverDecodeConfig returned an invalid response"));
  }
  switch (reply[1]) {
    case 0:
    case 1:
      return {};
    case 2:
      return std::unexpected(
          DeviceRuntimeError("receiver glove_pose_json decode mode is incompatible with SDK Receiver input"));
    case 3:
      return std::unexpected(
          DeviceRuntimeError("receiver exo decode mode is incompatible with SDK Glove input"));
    default:
      return std::unexpected(
          DeviceRuntimeError("receiver reports unknown decode mode " + std::to_string(reply[1])));
  }
}

std::expected<void, DeviceRuntimeError> check_passthrough_reply(ByteView reply) {
  // Only the size and the status decide; the other three bytes are not compared with anything.
  if (reply.size() != 4 || reply[0] != 0) {
    return std::unexpected(DeviceRuntimeError("receiver runtime passthrough could not be enabled"));
  }
  return {};
}

// The topology reply is checked completely before the profiles reply is looked at, so when both
// are bad the error describes the topology.
std::expected<ReceiverRoutePeer, ReceiverProtocolError> parse_route_glove_peer(std::string_view route_name,
                                                                               ByteView topology,
                                                                               ByteView profiles) {
  if (!valid_route_name(route_name)) return bad_route_name();
  if (topology.size() != 12) return wrong_length("GloveQueryTopology", 12);
  if (topology[0] != 0) return failed_status("GloveQueryTopology", topology[0]);
  // A route without a paired glove can answer with status 0 and a hand count of 0, as the
  // simulator does, so success alone does not prove that a peer exists.
  if (topology[3] != 1) return fail("receiver glove topology must report one hand");
  if (topology[4] > 1) {
    return fail("receiver glove topology reports invalid hand side " + std::to_string(topology[4]));
  }
  // Values above 1 were refused just before, so anything other than 0 is exactly 1 here.
  const GloveSide side = topology[4] == 0 ? GloveSide::Right : GloveSide::Left;
  if (profiles.size() != 8) return wrong_length("GloveQueryDataProfiles", 8);
  if (profiles[0] != 0) return failed_status("GloveQueryDataProfiles", profiles[0]);
  if (profiles[1] == 0 || profiles[4] != 0x10 || profiles[5] != 0x80) {
    return fail("receiver glove does not expose HighRateSnapshot");
  }
  return ReceiverRoutePeer{std::string(route_name), side, profiles[6]};
}

std::expected<std::vector<ReceiverRoutePeer>, ReceiverProtocolError> check_receiver_peers(
    std::vector<ReceiverRoutePeer> peers) {
  if (peers.size() > 2) return fail("a Movra Receiver supports at most two glove peers");
  // An empty list or a single peer passes, so the caller has to decide for itself whether having
  // no glove is acceptable.
  if (peers.size() == 2 && peers[0].side == peers[1].side) {
    return fail("receiver reports multiple " + std::string(to_text(peers[0].side)) + " glove peers");
  }
  return peers;
}

}  // namespace movra
