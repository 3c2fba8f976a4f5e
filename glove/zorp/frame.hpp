#pragma once
// The Zorp frame: the binary framing spoken with the receiver dongle, also
// used for high-rate snapshots on the direct glove link.
//
//   A5 01 | class | channel | code | sequence | N (u16 LE) | payload (N) | CRC (u16 LE)
//
// The CRC is CRC-16/CCITT-FALSE over everything from the second preamble
// byte through the last payload byte. The codec does not interpret class,
// channel, code or sequence. Pure functions; no state.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "glove/common/bytes.hpp"

namespace movra {

// The largest payload length of the strict codec.
inline constexpr std::size_t ZORP_MAX_PAYLOAD_SIZE = 256;
// Preamble, four header bytes and the length field.
inline constexpr std::size_t kZorpHeaderSize = 8;
// Header and checksum: a frame is its payload length plus this.
inline constexpr std::size_t kZorpFrameOverhead = 10;
inline constexpr std::uint8_t kZorpPreambleFirst = 0xA5;
inline constexpr std::uint8_t kZorpPreambleSecond = 0x01;

// A decoded frame; owns copies of its bytes.
struct ZorpFrame {
  std::uint8_t message_class = 0;
  std::uint8_t channel = 0;
  std::uint8_t code = 0;
  std::uint8_t sequence = 0;
  Bytes payload;
  Bytes raw_frame;  // all N + 10 bytes as read

  bool operator==(const ZorpFrame&) const = default;
};

// CRC-16/CCITT-FALSE (polynomial 0x1021, initial 0xFFFF, no reflection, no
// final XOR) of `bytes`.
[[nodiscard]] std::uint16_t zorp_checksum(ByteView bytes) noexcept;

// The payload length field of a buffer that holds at least the 8 header bytes.
[[nodiscard]] inline std::size_t zorp_length_field(ByteView header) noexcept {
  return static_cast<std::size_t>(header[6]) | (static_cast<std::size_t>(header[7]) << 8);
}

// True when `frame` (exactly N + 10 bytes, N from its length field) carries
// the checksum of its covered bytes.
[[nodiscard]] bool zorp_checksum_matches(ByteView frame) noexcept;

// The complete frame. A payload over ZORP_MAX_PAYLOAD_SIZE bytes is a
// caller's error: InvariantFailure "assertion failed: payload.len() <=
// ZORP_MAX_PAYLOAD_SIZE".
[[nodiscard]] Bytes encode_zorp_frame(std::uint8_t message_class, std::uint8_t channel, std::uint8_t code,
                                      std::uint8_t sequence, ByteView payload);

// Reads exactly one frame. Checks in order, and reports the first failure:
// "Zorp frame has invalid preamble", "Zorp payload length exceeds 256
// bytes", "Zorp frame length does not match payload" (also for a slice too
// short to hold a header), "Zorp frame CRC mismatch".
[[nodiscard]] std::expected<ZorpFrame, std::string> decode_zorp_frame(ByteView frame);

}  // namespace movra
