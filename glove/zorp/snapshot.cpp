// The high-rate snapshot conversion.
#include "glove/zorp/snapshot.hpp"

#include <cstdint>

namespace movra {
namespace {

std::uint32_t u32_at(ByteView bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

std::int16_t i16_at(ByteView bytes, std::size_t at) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8)));
}

}  // namespace

std::expected<json::Value, std::string> high_rate_snapshot_to_json(ByteView payload) {
  if (payload.size() != high_rate_snapshot_size) {
    return std::unexpected("Zorp HighRateSnapshot must be " + std::to_string(high_rate_snapshot_size) +
                           " bytes");
  }
  const std::uint8_t side = payload[9];
  if (side > 1) return std::unexpected("unknown Zorp glove hand side: " + std::to_string(side));
  const std::uint8_t mask = payload[8];
  json::Value fingers = json::Value::array();
  for (std::size_t j = 0; j < 5; ++j) {
    const std::size_t at = 10 + 14 * j;
    json::Value entry = json::Value::array();
    entry.push_back((mask >> j & 1) != 0);
    for (std::size_t axis = 0; axis < 3; ++axis) {
      entry.push_back(static_cast<std::int64_t>(i16_at(payload, at + 2 * axis)) * 10);  // micrometres
    }
    for (std::size_t component = 0; component < 4; ++component) {
      // Micro-units: the decoder sees a magnitude above 1.5 and scales back.
      entry.push_back(static_cast<double>(i16_at(payload, at + 6 + 2 * component)) * 1'000'000.0 / 32767.0);
    }
    entry.push_back(0);
    fingers.push_back(std::move(entry));
  }
  json::Value frame = json::Value::object();
  frame["t"] = "p";
  frame["h"] = side == 0 ? "R" : "L";
  frame["fsq"] = std::move(fingers);
  frame["stream_sequence"] = u32_at(payload, 0);
  frame["frame_sequence"] = u32_at(payload, 4);
  return frame;
}

}  // namespace movra
