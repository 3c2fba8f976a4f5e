// The Zorp frame codec.
#include "glove/zorp/frame.hpp"

#include <array>

#include "platform/invariant.hpp"

namespace movra {

namespace {

// The register after shifting each byte value through it eight times: one
// lookup per byte instead of eight shifts, since the direct link's
// resynchronisation checks a frame at every candidate offset of its carry.
constexpr std::array<std::uint16_t, 256> kCrcTable = [] {
  std::array<std::uint16_t, 256> table{};
  for (std::size_t byte = 0; byte < 256; ++byte) {
    auto crc = static_cast<std::uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                : static_cast<std::uint16_t>(crc << 1);
    }
    table[byte] = crc;
  }
  return table;
}();

}  // namespace

std::uint16_t zorp_checksum(ByteView bytes) noexcept {
  std::uint16_t crc = 0xFFFF;
  for (const std::uint8_t byte : bytes) {
    crc = static_cast<std::uint16_t>((crc << 8) ^ kCrcTable[static_cast<std::uint8_t>((crc >> 8) ^ byte)]);
  }
  return crc;
}

bool zorp_checksum_matches(ByteView frame) noexcept {
  const std::size_t n = zorp_length_field(frame);
  const std::uint16_t stored =
      static_cast<std::uint16_t>(frame[kZorpHeaderSize + n] | (frame[kZorpHeaderSize + n + 1] << 8));
  return zorp_checksum(frame.subspan(1, kZorpHeaderSize - 1 + n)) == stored;
}

Bytes encode_zorp_frame(std::uint8_t message_class, std::uint8_t channel, std::uint8_t code,
                        std::uint8_t sequence, ByteView payload) {
  if (payload.size() > ZORP_MAX_PAYLOAD_SIZE) {
    throw InvariantFailure("assertion failed: payload.len() <= ZORP_MAX_PAYLOAD_SIZE");
  }
  Bytes frame;
  frame.reserve(payload.size() + kZorpFrameOverhead);
  frame.insert(frame.end(), {kZorpPreambleFirst, kZorpPreambleSecond, message_class, channel, code, sequence,
                             static_cast<std::uint8_t>(payload.size() & 0xFF),
                             static_cast<std::uint8_t>(payload.size() >> 8)});
  frame.insert(frame.end(), payload.begin(), payload.end());
  const std::uint16_t crc = zorp_checksum(ByteView(frame).subspan(1));
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

std::expected<ZorpFrame, std::string> decode_zorp_frame(ByteView frame) {
  // The preamble is judged on whatever part of it the slice holds; a slice
  // too short for a header (no caller cuts one) matches no length field.
  const bool first_ok = frame.empty() || frame[0] == kZorpPreambleFirst;
  const bool second_ok = frame.size() < 2 || frame[1] == kZorpPreambleSecond;
  if (!first_ok || !second_ok) return std::unexpected(std::string("Zorp frame has invalid preamble"));
  if (frame.size() < kZorpHeaderSize) {
    return std::unexpected(std::string("Zorp frame length does not match payload"));
  }
  const std::size_t n = zorp_length_field(frame);
  if (n > ZORP_MAX_PAYLOAD_SIZE) return std::unexpected(std::string("Zorp payload length exceeds 256 bytes"));
  if (frame.size() != n + kZorpFrameOverhead) {
    return std::unexpected(std::string("Zorp frame length does not match payload"));
  }
  if (!zorp_checksum_matches(frame)) return std::unexpected(std::string("Zorp frame CRC mismatch"));
  return ZorpFrame{.message_class = frame[2],
                   .channel = frame[3],
                   .code = frame[4],
                   .sequence = frame[5],
                   .payload = Bytes(frame.begin() + kZorpHeaderSize, frame.begin() + kZorpHeaderSize + n),
                   .raw_frame = Bytes(frame.begin(), frame.end())};
}

}  // namespace movra
