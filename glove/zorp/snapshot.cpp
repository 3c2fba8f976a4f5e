// The high-rate snapshot conversion.
#include "glove/zorp/snapshot.hpp"

#include <cstdint>
#include <utility>

namespace movra {
namespace {

// Little-endian read; the caller guarantees that at + 3 is inside the view. Each byte is widened
// to unsigned before its shift, so a high top byte never reaches the sign bit of an int.
std::uint32_t u32_at(ByteView bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// The two bytes are joined as unsigned and then reinterpreted as two's complement: FF FF becomes
// -1.
std::int16_t i16_at(ByteView bytes, std::size_t at) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8)));
}

}  // namespace

std::expected<HighRateSnapshot, std::string> read_high_rate_snapshot(ByteView payload) {
  // Every later read uses a fixed offset and relies on this exact size: the last component starts
  // at 10 + 14 * 4 + 6 + 2 * 3 = 78 and ends at byte 79.
  if (payload.size() != high_rate_snapshot_size) {
    return std::unexpected("Zorp HighRateSnapshot must be " + std::to_string(high_rate_snapshot_size) +
                           " bytes");
  }
  const std::uint8_t side = payload[9];
  if (side > 1) return std::unexpected("unknown Zorp glove hand side: " + std::to_string(side));
  const std::uint8_t mask = payload[8];
  HighRateSnapshot snapshot;
  snapshot.stream_sequence = u32_at(payload, 0);
  snapshot.frame_sequence = u32_at(payload, 4);
  snapshot.frame.side = side == 0 ? GloveSide::Right : GloveSide::Left;
  for (std::size_t j = 0; j < 5; ++j) {
    const std::size_t at = 10 + 14 * j;
    RawFingerEntry& entry = snapshot.frame.fingers[j];
    // Bit j belongs to finger j, so a mask of 5 marks fingers 0 and 2 valid. The numbers of an
    // invalid finger are still filled in.
    entry.valid = (mask >> j & 1) != 0;
    for (std::size_t axis = 0; axis < 3; ++axis) {
      // Micrometres, whole as in the JSON form.
      entry.position_micrometres[axis] =
          static_cast<double>(static_cast<std::int64_t>(i16_at(payload, at + 2 * axis)) * 10);
    }
    // Dividing by 32767 makes full scale exactly 1000000; a raw -32767 gives -1000000. The order
    // is w first, as in the payload.
    for (std::size_t component = 0; component < 4; ++component) {
      // Micro-units: the decoder sees a magnitude above 1.5 and scales back.
      entry.quaternion_wxyz[component] =
          static_cast<double>(i16_at(payload, at + 6 + 2 * component)) * 1'000'000.0 / 32767.0;
    }
  }
  return snapshot;
}

std::expected<json::Value, std::string> high_rate_snapshot_to_json(ByteView payload) {
  auto snapshot = read_high_rate_snapshot(payload);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  json::Value fingers = json::Value::array();
  for (const RawFingerEntry& finger : snapshot->frame.fingers) {
    json::Value entry = json::Value::array();
    entry.push_back(finger.valid);
    // Cast back so that positions are JSON integers. Nothing is lost, as each is a whole number no
    // larger than 327680 in magnitude.
    for (const double c : finger.position_micrometres) entry.push_back(static_cast<std::int64_t>(c));
    for (const double c : finger.quaternion_wxyz) entry.push_back(c);
    // Fills the ninth place after one flag, three positions and four quaternion components; the
    // payload has no field for it.
    entry.push_back(0);
    fingers.push_back(std::move(entry));
  }
  json::Value frame = json::Value::object();
  frame["t"] = "p";
  frame["h"] = snapshot->frame.side == GloveSide::Right ? "R" : "L";
  frame["fsq"] = std::move(fingers);
  frame["stream_sequence"] = snapshot->stream_sequence;
  frame["frame_sequence"] = snapshot->frame_sequence;
  return frame;
}

}  // namespace movra
