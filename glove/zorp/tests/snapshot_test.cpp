// The snapshot conversion, and what the decoder makes of its result.
#include "glove/zorp/snapshot.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/json/writer.hpp"
#include "glove/decoder/decoder.hpp"

namespace movra {
namespace {

// Writes low byte first. The cast to unsigned comes before the shift so that negative values split
// into their two's complement bytes: -7 is 0xFFF9, written as F9 FF.
void put_i16(Bytes& payload, std::size_t at, std::int16_t value) {
  payload[at] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) & 0xFF);
  payload[at + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8);
}

// Every finger with the given position x and quaternion (32767, 0, 0, 0).
Bytes snapshot(std::uint8_t mask, std::uint8_t side, std::int16_t x) {
  Bytes payload(80, 0);
  payload[0] = 7;     // stream sequence 7
  payload[5] = 0x01;  // frame sequence 256
  payload[8] = mask;
  payload[9] = side;
  // Five entries of 14 bytes fill the payload from byte 10 to its end: 10 + 5 * 14 = 80. An entry
  // has its position at offset 0 and its quaternion at offset 6, so the thumb starts at 10 and the
  // pinky at 66.
  for (std::size_t j = 0; j < 5; ++j) {
    put_i16(payload, 10 + 14 * j, x);
    put_i16(payload, 10 + 14 * j + 6, 32767);
  }
  return payload;
}

// 79 and 81 lie on either side of the one accepted length, and 2 is the first value after the two
// known sides.
TEST(HighRateSnapshot, RefusesAWrongLengthOrSide) {
  EXPECT_EQ(high_rate_snapshot_to_json(Bytes(79, 0)).error(), "Zorp HighRateSnapshot must be 80 bytes");
  EXPECT_EQ(high_rate_snapshot_to_json(Bytes(81, 0)).error(), "Zorp HighRateSnapshot must be 80 bytes");
  EXPECT_EQ(high_rate_snapshot_to_json(snapshot(0, 2, 0)).error(), "unknown Zorp glove hand side: 2");
}

TEST(HighRateSnapshot, BecomesAGloveFrameInMicroUnits) {
  // The lowest 16-bit position shows that scaling by 10 happens in a wider type: -32768 becomes
  // -327680 without wrapping.
  auto frame = high_rate_snapshot_to_json(snapshot(0x01, 0, -32768));
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ((*frame)["t"], "p");
  EXPECT_EQ((*frame)["h"], "R");
  EXPECT_EQ((*frame)["stream_sequence"], 7u);
  EXPECT_EQ((*frame)["frame_sequence"], 256u);
  // The full count 32767 stands for 1.0, hence 1000000.0 in micro units. The leading true comes
  // from mask bit 0.
  EXPECT_EQ(json::to_compact((*frame)["fsq"][0]), "[true,-327680,0,0,1000000.0,0.0,0.0,0.0,0]");
  EXPECT_EQ((*frame)["fsq"][1][0], false);
  EXPECT_EQ(high_rate_snapshot_to_json(snapshot(0x1F, 1, 0)).value()["h"], "L");
  // 0xE0 sets bits 5 to 7 only. The fingers use bits 0 to 4, so even the last finger stays
  // invalid.
  EXPECT_EQ(high_rate_snapshot_to_json(snapshot(0xE0, 1, 0)).value()["fsq"][4][0], false);

  // Decoded: 10 micrometres a count, identity orientation, the mask's validity.
  const GloveDecoder decoder = GloveDecoder::create("g", GloveSide::Right);
  auto payload = decoder.decode_glove_json_frame(*high_rate_snapshot_to_json(snapshot(0x1F, 0, 32767)));
  ASSERT_TRUE(payload) << payload.error().message;
  // 32767 counts of 10 micrometres are 327670 micrometres, or 0.32767 in metres.
  EXPECT_DOUBLE_EQ(payload->fingertip_local.at("pinky").position[0], 0.32767);
  // The snapshot puts the scalar part first and the decoded payload puts it last, so (32767, 0, 0,
  // 0) turns into (0, 0, 0, 1).
  EXPECT_EQ(payload->fingertip_local.at("pinky").quaternion_xyzw, (std::array<double, 4>{0, 0, 0, 1}));
  EXPECT_EQ(payload->raw_valid_mask.at("ring"), true);
}

// The conversion accepts it because its length is right and side 0 is known. The decoder then
// refuses the all-zero quaternion of the first finger, although the mask marks that finger as
// invalid.
TEST(HighRateSnapshot, AnAllZeroSnapshotConvertsButItsThumbIsRefused) {
  auto frame = high_rate_snapshot_to_json(Bytes(80, 0));
  ASSERT_TRUE(frame);
  const GloveDecoder decoder = GloveDecoder::create("g", GloveSide::Right);
  decoder.clear_failure();
  EXPECT_FALSE(decoder.decode_glove_json_frame(*frame));
  EXPECT_EQ(decoder.last_failure_reason(), "finger_entry_decode_error");
  EXPECT_EQ(decoder.last_failure_fields().at("finger"), "thumb");
}

// The links decode a snapshot straight from its numbers: the same payloads,
// refusals and failure records as its JSON form, frame after frame (the
// smoothing history included).
TEST(HighRateSnapshot, DecodesFromItsNumbersAsFromItsJsonForm) {
  Bytes odd = snapshot(0x15, 0, 1234);
  // The entry at 10 + 14 * 2 = 38 already has 32767 in its first component, so this quaternion is
  // also far from unit length.
  put_i16(odd, 10 + 14 * 2 + 8, -32768);  // middle: a tilted quaternion
  put_i16(odd, 10 + 14 * 4 + 2, -7);
  Bytes zero_ring = snapshot(0x1F, 0, 50);
  // Clears the only component that was not zero.
  put_i16(zero_ring, 10 + 14 * 3 + 6, 0);  // ring: no orientation at all
  // The order matters: the checks after the loop pick frames 3 and 4 by index, and frame 5 follows
  // these two refusals so that a difference they left in the history can show.
  const std::vector<Bytes> frames{snapshot(0x1F, 0, 100),    odd,
                                  snapshot(0x00, 0, -32768), zero_ring,
                                  snapshot(0x1F, 1, 0),      snapshot(0x0A, 0, 32767)};
  // Both decoders live through the whole loop. New ones for each frame would start without
  // history, and the smoothing would go uncompared.
  const GloveDecoder raw = GloveDecoder::create("g", GloveSide::Right);
  const GloveDecoder json_form = GloveDecoder::create("g", GloveSide::Right);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    auto read = read_high_rate_snapshot(frames[i]);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->stream_sequence, 7u);
    EXPECT_EQ(read->frame_sequence, 256u);
    // Cleared before each frame so that the records compared below belong to this frame and not to
    // an earlier refusal.
    raw.clear_failure();
    json_form.clear_failure();
    auto direct = raw.decode_raw_frame(read->frame);
    auto through_json = json_form.decode_glove_json_frame(*high_rate_snapshot_to_json(frames[i]));
    // Must stop the test on a mismatch, because the lines below read the error or the value of
    // both results.
    ASSERT_EQ(direct.has_value(), through_json.has_value());
    EXPECT_EQ(raw.last_failure_reason(), json_form.last_failure_reason());
    EXPECT_EQ(raw.last_failure_fields(), json_form.last_failure_fields());
    if (!direct) {
      EXPECT_EQ(direct.error().message, through_json.error().message);
      continue;
    }
    // The two calls may stamp different times, so the time is made equal before the payloads are
    // compared whole.
    through_json->timestamp_sec = direct->timestamp_sec;
    EXPECT_EQ(*direct, *through_json);
  }
  // The loop only shows that both paths agree. These two checks pin down which refusal it was:
  // frame 4 is a left hand on a right-hand decoder, and frame 3 has the empty ring quaternion.
  EXPECT_EQ(raw.decode_raw_frame(read_high_rate_snapshot(frames[4])->frame).error().message,
            "glove frame side left does not match configured side right");
  EXPECT_EQ(raw.decode_raw_frame(read_high_rate_snapshot(frames[3])->frame).error().message,
            "glove frame ring entry is invalid");
  // The direct reader must refuse with the same texts as the JSON conversion.
  EXPECT_EQ(read_high_rate_snapshot(Bytes(79, 0)).error(), "Zorp HighRateSnapshot must be 80 bytes");
  EXPECT_EQ(read_high_rate_snapshot(snapshot(0, 2, 0)).error(), "unknown Zorp glove hand side: 2");
}

}  // namespace
}  // namespace movra
