#pragma once
// High-rate snapshots: a glove's binary 80-byte pose message, rewritten as
// a JSON glove frame so the ordinary decoder handles it. Positions come in
// units of 10 micrometres and quaternions scaled so that 32767 is 1.0; the
// frame carries micrometres and micro-units, which the decoder turns into
// metres and unit quaternions.
//
//   0 u32 stream sequence | 4 u32 frame sequence | 8 u8 finger validity mask
//   | 9 u8 side (0 right, 1 left) | 10 + 14j: finger j as 7 x i16
//   (x, y, z, qw, qx, qy, qz), all little-endian

#include <cstdint>
#include <expected>
#include <string>

#include "core/json/value.hpp"
#include "glove/decoder/decoder.hpp"
#include "glove/zorp/frame.hpp"

namespace movra {

inline constexpr std::size_t high_rate_snapshot_size = 80;

// A snapshot read into numbers, in the units of the JSON form below.
struct HighRateSnapshot {
  std::uint32_t stream_sequence = 0;
  std::uint32_t frame_sequence = 0;
  RawGloveFrame frame;
};

// The snapshot for GloveDecoder::decode_raw_frame, which decodes it as it
// decodes the JSON form, with no document built per message; refused with
// the texts below.
[[nodiscard]] std::expected<HighRateSnapshot, std::string> read_high_rate_snapshot(ByteView payload);

// {"t": "p", "h": "R"|"L", "fsq": [five 9-element entries],
//  "stream_sequence", "frame_sequence"}, or "Zorp HighRateSnapshot must be
// 80 bytes" / "unknown Zorp glove hand side: {byte}".
[[nodiscard]] std::expected<json::Value, std::string> high_rate_snapshot_to_json(ByteView payload);

}  // namespace movra
