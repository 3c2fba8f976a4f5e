// Fuzzes the snapshot path: each 80 bytes of the input read as a glove's
// binary pose message and decoded on one decoder per hand, as the links do.
// The first snapshot of each input also goes through its JSON form on fresh
// decoders, which must decode it to the same payload.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "glove/decoder/decoder.hpp"
#include "glove/zorp/snapshot.hpp"
#include "tools/fuzz/glove_payload_check.hpp"

namespace {

bool has_zero_quaternion(const movra::RawGloveFrame& frame) {
  return std::ranges::any_of(frame.fingers, [](const movra::RawFingerEntry& finger) {
    return std::ranges::all_of(finger.quaternion_wxyz, [](double c) { return c == 0.0; });
  });
}

void check_json_form(movra::ByteView bytes, movra::GloveSide side,
                     const std::expected<movra::GloveFeaturePayload, movra::GloveDecodeError>& raw) {
  const auto frame = movra::high_rate_snapshot_to_json(bytes);
  movra::fuzz::check(frame.has_value(), "the JSON form converts when the snapshot reads");
  const movra::GloveDecoder decoder = movra::GloveDecoder::create("fuzz", side);
  auto decoded = decoder.decode_glove_json_frame(*frame);
  movra::fuzz::check(decoded.has_value() == raw.has_value(), "the JSON form is refused alike");
  if (!decoded) {
    movra::fuzz::check(decoded.error().message == raw.error().message, "the JSON form's refusal text");
    return;
  }
  decoded->timestamp_sec = raw->timestamp_sec;
  movra::fuzz::check(*decoded == *raw, "the JSON form decodes to the same payload");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const movra::GloveDecoder right = movra::GloveDecoder::create("fuzz", movra::GloveSide::Right);
  const movra::GloveDecoder left = movra::GloveDecoder::create("fuzz", movra::GloveSide::Left);
  for (std::size_t at = 0; at < size; at += movra::high_rate_snapshot_size) {
    const std::size_t n =
        size - at < movra::high_rate_snapshot_size ? size - at : movra::high_rate_snapshot_size;
    const movra::ByteView bytes(data + at, n);
    const auto snapshot = movra::read_high_rate_snapshot(bytes);
    movra::fuzz::check(snapshot.has_value() == (n == movra::high_rate_snapshot_size && data[at + 9] <= 1),
                       "a snapshot reads exactly when it has 80 bytes and a known side");
    if (!snapshot) continue;
    const movra::GloveSide side = data[at + 9] == 1 ? movra::GloveSide::Left : movra::GloveSide::Right;
    movra::fuzz::check(snapshot->frame.side == side, "the snapshot's side");
    const movra::GloveDecoder& decoder = side == movra::GloveSide::Left ? left : right;
    decoder.clear_failure();
    const auto payload = decoder.decode_raw_frame(snapshot->frame);
    // A finger whose four quaternion components are all zero has no
    // orientation; any other finger of a snapshot decodes.
    movra::fuzz::check(payload.has_value() != has_zero_quaternion(snapshot->frame),
                       "refused exactly for a zero quaternion");
    if (payload) movra::fuzz::check_payload(*payload);
    if (at == 0) check_json_form(bytes, side, payload);
  }
  return 0;
}
