// Builds Zorp frames byte for byte for tests and simulators.
#include "glove/zorp/testing/frame_builder.hpp"

#include <algorithm>

#include "glove/zorp/frame.hpp"

namespace movra::testing {

// The setters return a reference to the builder, so a chain begun on this temporary must reach
// build() or be copied within the same statement.
ZorpFrameBuilder ZorpFrameBuilder::request(std::uint8_t code, std::uint8_t sequence) {
  ZorpFrameBuilder builder;
  builder.message_class(0x01).channel(0x85).code(code).sequence(sequence);
  return builder;
}

ZorpFrameBuilder ZorpFrameBuilder::reply(std::uint8_t code, std::uint8_t sequence) {
  ZorpFrameBuilder builder;
  builder.message_class(0x02).channel(0x85).code(code).sequence(sequence);
  return builder;
}

// The sequence keeps its default of 0, and the payload size is not checked: 257 bytes give a frame
// of 267.
ZorpFrameBuilder ZorpFrameBuilder::snapshot(ByteView payload) {
  ZorpFrameBuilder builder;
  builder.message_class(0x03).channel(0x10).code(0x80).payload(payload);
  return builder;
}

ZorpFrameBuilder& ZorpFrameBuilder::message_class(std::uint8_t value) noexcept {
  message_class_ = value;
  return *this;
}

ZorpFrameBuilder& ZorpFrameBuilder::channel(std::uint8_t value) noexcept {
  channel_ = value;
  return *this;
}

ZorpFrameBuilder& ZorpFrameBuilder::code(std::uint8_t value) noexcept {
  code_ = value;
  return *this;
}

ZorpFrameBuilder& ZorpFrameBuilder::sequence(std::uint8_t value) noexcept {
  sequence_ = value;
  return *this;
}

// Replaces an earlier payload and copies the bytes, so the view may end after the call.
ZorpFrameBuilder& ZorpFrameBuilder::payload(ByteView bytes) {
  payload_.assign(bytes.begin(), bytes.end());
  return *this;
}

ZorpFrameBuilder& ZorpFrameBuilder::payload(std::size_t size, std::uint8_t fill) {
  payload_.assign(size, fill);
  return *this;
}

// Stays in force whatever payload() is called later: with 12 payload bytes and 11 here, all 12 are
// still written.
ZorpFrameBuilder& ZorpFrameBuilder::length_field(std::uint16_t value) noexcept {
  length_field_ = value;
  return *this;
}

// Only sets a flag. build() applies it last, on the computed value or on one given to checksum(),
// so the order of the calls does not matter.
ZorpFrameBuilder& ZorpFrameBuilder::broken_checksum() noexcept {
  broken_checksum_ = true;
  return *this;
}

ZorpFrameBuilder& ZorpFrameBuilder::checksum(std::uint16_t value) noexcept {
  checksum_ = value;
  return *this;
}

// The frame without its checksum. It still holds the first preamble byte, which both callers skip
// before they compute the checksum.
Bytes ZorpFrameBuilder::covered_bytes() const {
  const std::size_t length = length_field_ ? *length_field_ : payload_.size();
  // Sized once and filled by index: growing a vector by inserts here trips
  // g++ 12's bogus bounds warnings.
  Bytes out(kZorpHeaderSize + payload_.size());
  out[0] = kZorpPreambleFirst;
  out[1] = kZorpPreambleSecond;
  out[2] = message_class_;
  out[3] = channel_;
  out[4] = code_;
  out[5] = sequence_;
  // Low byte first: a length of 300 (0x012C) is written as 2C 01.
  out[6] = static_cast<std::uint8_t>(length & 0xFF);
  out[7] = static_cast<std::uint8_t>((length >> 8) & 0xFF);
  std::copy(payload_.begin(), payload_.end(), out.begin() + kZorpHeaderSize);
  return out;
}

std::uint16_t ZorpFrameBuilder::right_checksum() const {
  const Bytes out = covered_bytes();
  return zorp_checksum(ByteView(out).subspan(1));
}

Bytes ZorpFrameBuilder::build() const {
  Bytes out = covered_bytes();
  // The checksum covers the length field as written, so a frame with a false length is wrong in
  // its length alone.
  std::uint16_t crc = checksum_ ? *checksum_ : zorp_checksum(ByteView(out).subspan(1));
  // Flipping the low byte keeps the two checksum bytes distinct from the
  // right ones whatever the right value is.
  if (broken_checksum_) crc = static_cast<std::uint16_t>(crc ^ 0x00FF);
  // Low byte first again: 0x7B3C ends the frame as 3C 7B.
  out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
  return out;
}

}  // namespace movra::testing
