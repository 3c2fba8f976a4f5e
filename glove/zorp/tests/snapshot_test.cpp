// The snapshot conversion, and what the decoder makes of its result.
#include "glove/zorp/snapshot.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "core/json/writer.hpp"
#include "glove/decoder/decoder.hpp"

namespace movra {
namespace {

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
  for (std::size_t j = 0; j < 5; ++j) {
    put_i16(payload, 10 + 14 * j, x);
    put_i16(payload, 10 + 14 * j + 6, 32767);
  }
  return payload;
}

TEST(HighRateSnapshot, RefusesAWrongLengthOrSide) {
  EXPECT_EQ(high_rate_snapshot_to_json(Bytes(79, 0)).error(), "Zorp HighRateSnapshot must be 80 bytes");
  EXPECT_EQ(high_rate_snapshot_to_json(Bytes(81, 0)).error(), "Zorp HighRateSnapshot must be 80 bytes");
  EXPECT_EQ(high_rate_snapshot_to_json(snapshot(0, 2, 0)).error(), "unknown Zorp glove hand side: 2");
}

TEST(HighRateSnapshot, BecomesAGloveFrameInMicroUnits) {
  auto frame = high_rate_snapshot_to_json(snapshot(0x01, 0, -32768));
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ((*frame)["t"], "p");
  EXPECT_EQ((*frame)["h"], "R");
  EXPECT_EQ((*frame)["stream_sequence"], 7u);
  EXPECT_EQ((*frame)["frame_sequence"], 256u);
  EXPECT_EQ(json::to_compact((*frame)["fsq"][0]), "[true,-327680,0,0,1000000.0,0.0,0.0,0.0,0]");
  EXPECT_EQ((*frame)["fsq"][1][0], false);
  EXPECT_EQ(high_rate_snapshot_to_json(snapshot(0x1F, 1, 0)).value()["h"], "L");
  EXPECT_EQ(high_rate_snapshot_to_json(snapshot(0xE0, 1, 0)).value()["fsq"][4][0], false);

  // Decoded: 10 micrometres a count, identity orientation, the mask's validity.
  const GloveDecoder decoder = GloveDecoder::create("g", GloveSide::Right);
  auto payload = decoder.decode_glove_json_frame(*high_rate_snapshot_to_json(snapshot(0x1F, 0, 32767)));
  ASSERT_TRUE(payload) << payload.error().message;
  EXPECT_DOUBLE_EQ(payload->fingertip_local.at("pinky").position[0], 0.32767);
  EXPECT_EQ(payload->fingertip_local.at("pinky").quaternion_xyzw, (std::array<double, 4>{0, 0, 0, 1}));
  EXPECT_EQ(payload->raw_valid_mask.at("ring"), true);
}

TEST(HighRateSnapshot, AnAllZeroSnapshotConvertsButItsThumbIsRefused) {
  auto frame = high_rate_snapshot_to_json(Bytes(80, 0));
  ASSERT_TRUE(frame);
  const GloveDecoder decoder = GloveDecoder::create("g", GloveSide::Right);
  decoder.clear_failure();
  EXPECT_FALSE(decoder.decode_glove_json_frame(*frame));
  EXPECT_EQ(decoder.last_failure_reason(), "finger_entry_decode_error");
  EXPECT_EQ(decoder.last_failure_fields().at("finger"), "thumb");
}

}  // namespace
}  // namespace movra
