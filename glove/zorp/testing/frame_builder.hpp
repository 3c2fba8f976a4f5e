#pragma once
// Builds Zorp frames for tests and simulators: any header bytes, any payload,
// a length field that lies about the payload, and good or broken checksums,
// so tests can write exactly the bytes a glove or receiver might send.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "glove/common/bytes.hpp"

namespace movra::testing {

// A frame description with chainable setters; build() writes its bytes.
// Unlike encode_zorp_frame it accepts payloads and length fields of any
// size (the direct link reads length fields up to 512) and never throws.
//
//   Bytes reply = ZorpFrameBuilder::reply(0x01, 7).payload(data).build();
//   Bytes bad = ZorpFrameBuilder::snapshot(payload).broken_checksum().build();
class ZorpFrameBuilder {
 public:
  // Class 0x02 (reply) on the command channel 0x85, code 0x01, sequence 0,
  // empty payload.
  ZorpFrameBuilder() = default;

  // A request (class 0x01) on the command channel 0x85.
  [[nodiscard]] static ZorpFrameBuilder request(std::uint8_t code, std::uint8_t sequence);
  // A reply (class 0x02) on the command channel 0x85.
  [[nodiscard]] static ZorpFrameBuilder reply(std::uint8_t code, std::uint8_t sequence);
  // A high-rate snapshot notification: class 0x03, channel 0x10, code 0x80,
  // with the given payload (80 bytes for a real snapshot).
  [[nodiscard]] static ZorpFrameBuilder snapshot(ByteView payload);

  ZorpFrameBuilder& message_class(std::uint8_t value) noexcept;
  ZorpFrameBuilder& channel(std::uint8_t value) noexcept;
  ZorpFrameBuilder& code(std::uint8_t value) noexcept;
  ZorpFrameBuilder& sequence(std::uint8_t value) noexcept;
  ZorpFrameBuilder& payload(ByteView bytes);
  // N copies of `fill` as the payload.
  ZorpFrameBuilder& payload(std::size_t size, std::uint8_t fill);
  // Writes this value into the length field instead of the payload's size
  // (the checksum still covers the payload actually written).
  ZorpFrameBuilder& length_field(std::uint16_t value) noexcept;
  // Writes a checksum that differs from the right one.
  ZorpFrameBuilder& broken_checksum() noexcept;
  // Writes exactly this checksum value.
  ZorpFrameBuilder& checksum(std::uint16_t value) noexcept;

  // The frame: A5 01, class, channel, code, sequence, the length field (u16
  // LE), the payload, and the checksum (u16 LE) over bytes 1 to 7 + payload.
  [[nodiscard]] Bytes build() const;
  // The checksum the frame's covered bytes call for.
  [[nodiscard]] std::uint16_t right_checksum() const;

 private:
  std::uint8_t message_class_ = 0x02;
  std::uint8_t channel_ = 0x85;
  std::uint8_t code_ = 0x01;
  std::uint8_t sequence_ = 0;
  Bytes payload_;
  std::optional<std::uint16_t> length_field_;
  std::optional<std::uint16_t> checksum_;
  bool broken_checksum_ = false;

  [[nodiscard]] Bytes covered_bytes() const;
};

}  // namespace movra::testing
