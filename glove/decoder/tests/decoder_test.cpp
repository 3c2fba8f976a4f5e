// The glove decoder: frame refusals with their reasons and fields, finger
// entry forms and units, the IMU sample, and the per-finger hold and
// smoothing across frames.
#include "glove/decoder/decoder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace movra {
namespace {

// Nine elements: valid flag, position in micrometres, quaternion w first, and a ninth number that
// does not affect the result. The quaternion already has unit length and no component above 1.5,
// so it decodes to exactly the identity and the tests can compare with EXPECT_EQ.
constexpr const char* kIdentityEntry = "[true,0,0,0,1,0,0,0,0]";

// A right-hand "fsq" frame; `thumb` replaces the first entry.
std::string frame(const std::string& thumb = kIdentityEntry, const std::string& extra = "") {
  // Four identity entries follow the thumb, so the frame has the five the decoder requires.
  // `extra` lands after the closing bracket of "fsq" and must bring its own leading comma, as the
  // IMU cases do with ,"imu":.
  std::string fingers = thumb;
  for (int i = 0; i < 4; ++i) fingers += std::string(",") + kIdentityEntry;
  return R"({"t":"p","h":"r","ts":5.5,"fsq":[)" + fingers + "]" + extra + "}";
}

// Comparing the compact text checks the field names and the kind of each value at once: the number
// 0 and the string "0" would give different text.
std::string fields_text(const GloveDecoder& decoder) {
  return json::to_compact(json::Value(decoder.last_failure_fields()));
}

// One refused frame and what must come of it. A null `message` or `fields` is not compared;
// `reason` is compared in each case.
struct Refusal {
  std::string frame;
  const char* reason;
  const char* message;
  const char* fields;
};

TEST(GloveDecoder, RefusesBadFramesWithTheirReasonAndFields) {
  // One decoder serves all the cases: decode_frame clears the failure record first, so a reason
  // left by one case cannot pass for the next.
  const GloveDecoder decoder = GloveDecoder::create("g1", GloveSide::Right);
  // Five usable entries, placed under "fs" next to a null "fsq". The expected count of 0 shows
  // that a "fsq" that is present wins even when it is null; "fs" does not stand in for it.
  const std::string five = std::string(kIdentityEntry) + "," + kIdentityEntry + "," + kIdentityEntry + "," +
                           kIdentityEntry + "," + kIdentityEntry;
  // Many frames lack more than one thing, which pins the order of the checks: message type, then
  // hand side, then finger count, then the entries. For example {"t":"P","h":"r"} has no fingers
  // either, yet is refused for its type. In the UTF-8 case the bad byte follows the six bytes
  // {"t":" and so is reported at index 6. Among the entries, a flag of 1.0 is refused although 1
  // is accepted, since the flag must be a boolean or an integer.
  const Refusal cases[] = {
      {"[1]", "not_json_object", "glove frame must be a JSON object", R"({"value_type":"array"})"},
      {"{\"t\":1", "json_decode_error", nullptr, nullptr},
      {"{\"t\":\"\xff\"}", "json_decode_error", "glove frame is not UTF-8",
       R"({"error":"invalid utf-8 sequence of 1 bytes from index 6"})"},
      {R"({"t":"P","h":"r"})", "unsupported_message_type", "unsupported glove message type",
       R"({"message_type":"P"})"},
      {R"({"t":"pose ","h":"r"})", "unsupported_message_type", nullptr, R"({"message_type":"pose "})"},
      {R"({"h":"r"})", "unsupported_message_type", nullptr, R"({"message_type":""})"},
      {R"({"t":"p"})", "missing_hand_side", "glove frame hand side is missing",
       R"({"expected_side":"right"})"},
      {R"({"t":"p","h":"right"})", "unknown_hand_side", "glove frame hand side is invalid",
       R"({"raw_hand_side":"right"})"},
      {R"({"t":"p","h":1})", "unknown_hand_side", nullptr, R"({"raw_hand_side":""})"},
      {R"({"t":"p","h":"l"})", "side_mismatch", "glove frame side left does not match configured side right",
       R"({"expected_side":"right","frame_side":"left"})"},
      {R"({"t":"p","h":"r","fsq":null,"fs":[)" + five + "]}", "finger_count_mismatch",
       "glove frame has too few finger entries", R"({"actual":0,"expected":5})"},
      {R"({"t":"p","h":"r","fs":[1,2]})", "finger_count_mismatch", nullptr, R"({"actual":2,"expected":5})"},
      {frame("[true,0,0,0,1,0,0,0]"), "finger_entry_decode_error", "glove frame thumb entry is invalid",
       R"({"finger":"thumb"})"},
      {frame("[true,0,0,0,1,0,0,0,0,0]"), "finger_entry_decode_error", nullptr, nullptr},
      {frame("[true,0,0,0,0,0,0,0,0]"), "finger_entry_decode_error", nullptr, nullptr},
      {frame("[1.0,0,0,0,1,0,0,0,0]"), "finger_entry_decode_error", nullptr, nullptr},
      {frame("[18446744073709551615,0,0,0,1,0,0,0,0]"), "finger_entry_decode_error", nullptr, nullptr},
      {frame(R"({"v":1})"), "finger_entry_decode_error", nullptr, nullptr},
      {frame(R"({"p":[0,0,0],"a":5})"), "finger_entry_decode_error", nullptr, nullptr},
      {frame("\"x\""), "finger_entry_decode_error", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto decoded = decoder.decode_frame(c.frame);
    ASSERT_FALSE(decoded) << c.frame;
    EXPECT_EQ(decoder.last_failure_reason(), c.reason) << c.frame;
    if (c.message) {
      EXPECT_EQ(decoded.error().message, c.message) << c.frame;
    }
    if (c.fields) {
      EXPECT_EQ(fields_text(decoder), c.fields) << c.frame;
    }
  }
  // The wording of a syntax error comes from the JSON reader, so the table leaves it open. Here
  // the fixed prefix is checked, and the text after its 26 characters must equal the "error"
  // field.
  auto syntax = decoder.decode_frame("{\"t\":1");
  EXPECT_TRUE(syntax.error().message.starts_with("invalid glove JSON frame: "));
  EXPECT_EQ(decoder.last_failure_fields().at("error"), syntax.error().message.substr(26));

  // A good frame clears the record.
  ASSERT_TRUE(decoder.decode_frame(frame()));
  EXPECT_FALSE(decoder.last_failure_reason());
  EXPECT_TRUE(decoder.last_failure_fields().empty());
}

TEST(GloveDecoder, AcceptsTheFrameVariants) {
  // Covers a trailing line feed, white space around the object, a padded side letter, and a sixth
  // entry that is not even an array. That last line makes the fast reader give up, as it wants a
  // closing bracket after the fifth entry, so the general path decodes it.
  for (const std::string& text :
       {frame(), frame() + "\n", "  " + frame() + " \r\n",
        std::string(R"({"t":"overview","h":" R ","fsq":[)") + kIdentityEntry + "," + kIdentityEntry + "," +
            kIdentityEntry + "," + kIdentityEntry + "," + kIdentityEntry + ",\"sixth is ignored\"]}"}) {
    // A fresh decoder for each text keeps the quality flags empty. A second frame on the same
    // decoder would find history and, with the default factors below 1, carry both filtered flags.
    const GloveDecoder decoder = GloveDecoder::create("g1", GloveSide::Right);
    auto decoded = decoder.decode_frame(text);
    ASSERT_TRUE(decoded) << text << ": " << decoded.error().message;
    EXPECT_EQ(decoded->payload.glove_id, "g1");
    EXPECT_EQ(decoded->payload.hand_side, GloveSide::Right);
    EXPECT_EQ(decoded->payload.finger_names.size(), 5u);
    EXPECT_TRUE(decoded->payload.quality_flags.empty());
    EXPECT_TRUE(decoded->imu.absent());
  }
}

// The thumb's pose after decoding one frame on a fresh decoder.
GloveNodePose thumb_of(const std::string& entry, bool quaternion_form = true) {
  // With no history the filter passes the pose through without smoothing, so the caller sees the
  // parsed values themselves. The side is Left to match the "L" in the frame below.
  const GloveDecoder decoder = GloveDecoder::create("g", GloveSide::Left);
  std::string fingers = entry;
  // The filler must suit the key: "fs" entries may stop after the position, while "fsq" entries
  // carry a quaternion.
  const std::string other = quaternion_form ? kIdentityEntry : "[true,0,0,0]";
  for (int i = 0; i < 4; ++i) fingers += "," + other;
  auto decoded = decoder.decode_frame(std::string(R"({"t":"p","h":"L",")") +
                                      (quaternion_form ? "fsq" : "fs") + "\":[" + fingers + "]}");
  // This function returns a value, and the fatal ASSERT macros need a void function. The check is
  // therefore non-fatal, and a failed decode returns a default pose instead of reading the empty
  // result.
  EXPECT_TRUE(decoded) << entry << ": " << (decoded ? "" : decoded.error().message);
  return decoded ? decoded->payload.fingertip_local.at("thumb") : GloveNodePose{};
}

TEST(GloveDecoder, FingerEntriesInEveryFormAndUnit) {
  // The payload stores quaternions as x, y, z, w, while the frame sends w first, so the identity
  // has its 1 at the end here.
  const std::array<double, 4> identity{0, 0, 0, 1};
  // 1000, 2000 and 3000 micrometres are 0.001, 0.002 and 0.003 metres. The entry has no
  // orientation, and the next check expects the identity for it.
  EXPECT_EQ(thumb_of("[true,1000,2000,3000]", false).position, (std::array<double, 3>{0.001, 0.002, 0.003}));
  EXPECT_EQ(thumb_of("[true,1000,2000,3000]", false).quaternion_xyzw, identity);
  // A w of 1 is taken as it is, and 1000000 is above 1.5 and so counts as micro-units. A w of 2 is
  // above 1.5 too: it becomes 0.000002, which is still enough of a norm to be normalised back to 1
  // rather than refused.
  for (const char* q : {"[true,0,0,0,1,0,0,0,0]", "[true,0,0,0,1000000,0,0,0,0]", "[true,0,0,0,2,0,0,0,0]"}) {
    EXPECT_EQ(thumb_of(q).quaternion_xyzw, identity) << q;
  }
  // 90 degrees of roll: about x.
  const auto rolled = thumb_of("[true,0,0,0,90000,0,0]", false).quaternion_xyzw;
  // 90000 milli-degrees are 90 degrees, and a quaternion holds the half angle: x is sin 45 and w
  // is cos 45, both the square root of 0.5.
  EXPECT_NEAR(rolled[0], std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(rolled[3], std::sqrt(0.5), 1e-12);
  // Object entries: the first member of each chain counts.
  EXPECT_EQ(thumb_of(R"({"valid":false,"position":[0,0,0]})").quaternion_xyzw, identity);
  // "p" comes before "position" in its chain, so the string under "position" is never an error.
  // 5000000 micrometres give 5 metres.
  EXPECT_EQ(thumb_of(R"({"p":[5000000,0,0],"position":"ignored","quat":[0,1,0,0]})").position,
            (std::array<double, 3>{5, 0, 0}));
  // 2000000 micro-units in the fourth place is z = 2, which normalises to 1. In the payload's x,
  // y, z, w order that is the third element.
  EXPECT_EQ(thumb_of(R"({"p":[0,0,0],"u":[0,0,0,2000000]})").quaternion_xyzw,
            (std::array<double, 4>{0, 0, 1, 0}));

  // The decoder is shared across the flags because raw_valid_mask reports the flag as received;
  // held or smoothed history does not alter it. Any integer but 0 counts as valid, -1 included.
  const GloveDecoder decoder = GloveDecoder::create("g", GloveSide::Right);
  for (const auto& [flag, valid] : std::vector<std::pair<std::string, bool>>{
           {"0", false}, {"false", false}, {"5", true}, {"-1", true}, {"true", true}}) {
    auto decoded = decoder.decode_frame(frame("[" + flag + ",0,0,0,1,0,0,0,0]"));
    ASSERT_TRUE(decoded) << flag;
    EXPECT_EQ(decoded->payload.raw_valid_mask.at("thumb"), valid) << flag;
  }
}

TEST(GloveDecoder, TheFrameTimeIsTsOrNow) {
  const GloveDecoder decoder = GloveDecoder::create("g", GloveSide::Right);
  EXPECT_EQ(decoder.decode_frame(frame())->payload.timestamp_sec, 5.5);
  // The clock is read before the decode, so the tolerance of five seconds has to cover the time
  // between the two.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string without = frame();
  // The nine characters replaced are "ts":5.5, with the comma. A "ts" that is a string is not
  // converted: the frame takes the current time, not 12.
  without.replace(without.find(R"("ts":5.5,)"), 9, R"("ts":"12",)");
  EXPECT_NEAR(decoder.decode_frame(without)->payload.timestamp_sec, now, 5.0);
}

TEST(GloveDecoder, ReadsTheImuSampleWithoutFailingTheFrame) {
  const GloveDecoder decoder = GloveDecoder::create("g", GloveSide::Right);
  const struct {
    const char* imu;
    const char* reason;  // null: a sample
    const char* fields;
  } cases[] = {
      {"[1,1,-2,3,-32768,0,32767]", nullptr, nullptr},
      {"[1,0,0,0,0,0,40000]", "imu_axis_out_of_range", R"({"index":6,"value_type":"number"})"},
      {"[1,0,0,1.0,0,0,0]", "imu_axis_out_of_range", R"({"index":3,"value_type":"number"})"},
      {"[2,0,0,0,0,0,0]", "imu_invalid_validity", R"({"index":0,"value_type":"number"})"},
      {"[true,0,0,0,0,0,0]", "imu_invalid_validity", R"({"index":0,"value_type":"bool"})"},
      {"[1,0,0]", "imu_length_mismatch", R"({"actual":3,"expected":7})"},
      {"{}", "imu_not_array", R"({"value_type":"object"})"},
  };
  // The index in the fields counts from the start of the array, where the validity is 0 and the
  // axes are 1 to 6. The kinds are strict: 1.0 is refused as an axis though it is whole, and true
  // is refused as a validity though a finger flag may be true.
  for (const auto& c : cases) {
    auto decoded = decoder.decode_frame(frame(kIdentityEntry, std::string(",\"imu\":") + c.imu));
    ASSERT_TRUE(decoded) << c.imu;
    if (!c.reason) {
      ASSERT_TRUE(decoded->imu.sample()) << c.imu;
      // The sample holds both ends of the signed 16-bit range, -32768 and 32767, so an axis limit
      // that is off by one shows up here; 40000 in the next case is beyond it.
      EXPECT_EQ(*decoded->imu.sample(), (GloveImuPayload{true, {1, -2, 3}, {-32768, 0, 32767}}));
      continue;
    }
    ASSERT_TRUE(decoded->imu.rejected()) << c.imu;
    EXPECT_EQ(decoded->imu.rejected()->reason, c.reason) << c.imu;
    EXPECT_EQ(json::to_compact(json::Value(decoded->imu.rejected()->fields)), c.fields) << c.imu;
    // The refusal travels in the result's `imu` member. The decoder's own failure record stays
    // empty because the frame itself was accepted.
    EXPECT_FALSE(decoder.last_failure_reason());
  }
}

// Positions in micrometres along x, identity orientation unless given.
std::string thumb_at(int micrometres, bool valid = true, const char* quaternion = "1,0,0,0") {
  // Builds the nine elements of an "fsq" entry. `quaternion` is pasted in as text and must be four
  // comma-separated numbers, w first.
  return std::string("[") + (valid ? "true" : "false") + "," + std::to_string(micrometres) + ",0,0," +
         quaternion + ",0]";
}

// Each block makes its own decoder, since the expected numbers depend on exactly which frames came
// before.
TEST(GloveDecoder, FingersAreSmoothedAndInvalidOnesHeld) {
  {
    const GloveDecoder decoder = GloveDecoder::create("g", GloveSide::Right);
    auto first = decoder.decode_frame(frame(thumb_at(0)));
    auto second = decoder.decode_frame(frame(thumb_at(1'000'000)));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->payload.fingertip_world.at("thumb").position[0], 0.0);
    EXPECT_TRUE(first->payload.quality_flags.empty());
    // The first frame passes through and becomes the previous output, 0. The second moves from
    // there by the default factor: 0 + (1.0 - 0) * 0.35 = 0.35.
    EXPECT_DOUBLE_EQ(second->payload.fingertip_world.at("thumb").position[0], 0.35);
    // The flags tell that a smoothing step ran, not that a value changed: the orientation stayed
    // at the identity and is still flagged. They are gathered over the whole frame, so the four
    // filler fingers add them too.
    EXPECT_EQ(second->payload.quality_flags,
              (std::vector<std::string>{"orientation_filtered", "position_filtered"}));
  }
  {
    // -q is the same rotation: the output stays exactly where it was.
    const GloveDecoder decoder = GloveDecoder::create("g", GloveSide::Right);
    const char* q = "0.5,0.5,0.5,0.5";
    ASSERT_TRUE(decoder.decode_frame(frame(thumb_at(0, true, q))));
    // The dot product with the previous output is -1, so the filter negates the new quaternion
    // first. The differences are then all zero and the result is exact, which allows EXPECT_EQ.
    auto flipped = decoder.decode_frame(frame(thumb_at(0, true, "-0.5,-0.5,-0.5,-0.5")));
    ASSERT_TRUE(flipped);
    EXPECT_EQ(flipped->payload.fingertip_world.at("thumb").quaternion_xyzw,
              (std::array<double, 4>{0.5, 0.5, 0.5, 0.5}));
  }
  {
    // Valid A, valid B, invalid C: the held output moves towards B, not C.
    const GloveDecoder decoder = GloveDecoder::create("g", GloveSide::Right);
    ASSERT_TRUE(decoder.decode_frame(frame(thumb_at(0))));
    auto b = decoder.decode_frame(frame(thumb_at(1'000'000)));
    auto c = decoder.decode_frame(frame(thumb_at(9'000'000, false)));
    ASSERT_TRUE(b && c);
    // The hold brings back the last valid input, 1.0, not the last smoothed output, 0.35, and
    // smoothing then goes on: 0.35 + 0.65 * 0.35 = 0.5775. Moving towards the invalid 9.0 would
    // have given 3.3775.
    EXPECT_DOUBLE_EQ(c->payload.fingertip_world.at("thumb").position[0], 0.35 + (1.0 - 0.35) * 0.35);
    EXPECT_EQ(c->payload.held_mask.at("thumb"), true);
    EXPECT_EQ(c->payload.raw_valid_mask.at("thumb"), false);
    EXPECT_EQ(c->payload.quality_flags,
              (std::vector<std::string>{"held_previous_frame", "invalid_finger_entry", "orientation_filtered",
                                        "position_filtered"}));
  }
  {
    // Invalid from the start: output as received, not held.
    const GloveDecoder decoder = GloveDecoder::create("g", GloveSide::Right);
    // There is no valid pose to fall back on, so the invalid one is put out at 2.0 metres. It is
    // not stored as a last valid pose, but it does become the previous output that the next frame
    // is smoothed from.
    auto first = decoder.decode_frame(frame(thumb_at(2'000'000, false)));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload.fingertip_world.at("thumb").position[0], 2.0);
    EXPECT_EQ(first->payload.held_mask.at("thumb"), false);
    EXPECT_EQ(first->payload.quality_flags, (std::vector<std::string>{"invalid_finger_entry"}));
  }
  {
    // Factors of 1: no smoothing at all.
    const GloveDecoder decoder = GloveDecoder::create("g", GloveSide::Right, {1.0, 1.0, true});
    ASSERT_TRUE(decoder.decode_frame(frame(thumb_at(0))));
    auto second = decoder.decode_frame(frame(thumb_at(1'000'000)));
    EXPECT_EQ(second->payload.fingertip_world.at("thumb").position[0], 1.0);
    EXPECT_TRUE(second->payload.quality_flags.empty());
  }
}

TEST(GloveDecoder, FingersFilteredBeforeARefusedEntryKeepTheirHistory) {
  const GloveDecoder decoder = GloveDecoder::create("g", GloveSide::Right);
  ASSERT_TRUE(decoder.decode_frame(frame(thumb_at(0))));
  // The thumb reaches the filter, then the index entry refuses the frame.
  std::string refused = frame(thumb_at(1'000'000));
  // The search includes the leading comma, so it finds the entry after the thumb, the index
  // finger. The length adds 1 to replace that comma as well, and the new text supplies it again.
  refused.replace(refused.find(std::string(",") + kIdentityEntry), std::strlen(kIdentityEntry) + 1,
                  ",[true]");
  ASSERT_FALSE(decoder.decode_frame(refused));
  EXPECT_EQ(decoder.last_failure_fields().at("finger"), "index");
  auto next = decoder.decode_frame(frame(thumb_at(1'000'000)));
  ASSERT_TRUE(next);
  // The refused frame already moved the thumb from 0 to 0.35, so this one goes on to 0.5775. Had
  // the refusal rolled the history back, the result would be 0.35.
  EXPECT_DOUBLE_EQ(next->payload.fingertip_world.at("thumb").position[0], 0.35 + 0.65 * 0.35);
}

// A quaternion whose norm overflows would divide down to zero: the entry
// is refused for its finger, and the decoder keeps working for the glove.
TEST(GloveDecoder, QuaternionsWhoseNormOverflowsAreRefusedAndTheGloveGoesOn) {
  // 1e161 lies just past the limit. As micro-units it becomes 1e155, whose square, 1e310, exceeds
  // the largest double of about 1.8e308; 1e160 would still give a finite 1e308.
  for (const char* q : {"1e161,0,0,0", "1e200,1e200,0,0", "1e308,1e308,1e308,1e308", "-1e308,0,0,1e308"}) {
    // At finger 0 the refusal comes before any finger is filtered; at finger 3 three fingers have
    // already updated their history.
    for (const std::size_t finger : {0u, 3u}) {
      SCOPED_TRACE(std::string(q) + " at finger " + std::to_string(finger));
      const GloveDecoder decoder = GloveDecoder::create("g", GloveSide::Right);
      // This frame gives the decoder history first, so the good frame after the refusal is
      // smoothed against it. A broken value left in that history would show in its thumb.
      ASSERT_TRUE(decoder.decode_frame(frame()));
      std::string fingers;
      for (std::size_t i = 0; i < 5; ++i) {
        fingers += std::string(i == 0 ? "" : ",") +
                   (i == finger ? "[true,0,0,0," + std::string(q) + ",0]" : std::string(kIdentityEntry));
      }
      const auto refused = decoder.decode_frame(R"({"t":"p","h":"r","fsq":[)" + fingers + "]}");
      ASSERT_FALSE(refused);
      EXPECT_EQ(decoder.last_failure_reason(), "finger_entry_decode_error");
      EXPECT_EQ(decoder.last_failure_fields().at("finger"), std::string(kGloveFingerNames[finger]));
      const auto next = decoder.decode_frame(frame());
      ASSERT_TRUE(next) << next.error().message;
      EXPECT_EQ(next->payload.fingertip_world.at("thumb").quaternion_xyzw,
                (std::array<double, 4>{0, 0, 0, 1}));
      EXPECT_FALSE(decoder.last_failure_reason());
    }
  }
}

// The filter runs under the state lock: even a sample no parse lets through
// (no usable norm) must leave it with a unit output instead of a throw.
TEST(GloveDecoderState, TheFilterNeverThrowsAndAlwaysOutputsAUnitQuaternion) {
  // The state is driven directly, without the decoder and its lock, because the parser refuses
  // such quaternions before they reach the filter.
  GloveDecoderState state;
  QualityFlags flags;
  const GloveDecoderSettings settings;
  const double inf = std::numeric_limits<double>::infinity();
  // The order matters, as each sample meets the history of the one before. The zeros have no
  // history and are stored as they are, while the output falls back to the identity. The infinite
  // sample then has no finite norm, so the stored zeros are kept and the output is again the
  // identity. The last sample interpolates from zero to 0.25 and is normalised to 1.
  for (const std::array<double, 4> q : {std::array<double, 4>{0, 0, 0, 0}, {inf, 0, 0, 0}, {1, 0, 0, 0}}) {
    const FilteredFinger out =
        state.filter_finger(0, FingerSample{.valid = true, .orientation_wxyz = q}, settings, flags);
    const auto& o = out.orientation_wxyz;
    EXPECT_DOUBLE_EQ(o[0] * o[0] + o[1] * o[1] + o[2] * o[2] + o[3] * o[3], 1.0);
  }
}

TEST(ParseFingerName, OnlyExactNames) {
  EXPECT_EQ(parse_finger_name("thumb"), 0u);
  EXPECT_EQ(parse_finger_name("pinky"), 4u);
  // Neither case nor surrounding space is forgiven, and "little" is not another name for "pinky".
  for (const char* name : {"Thumb", " index", "little", ""}) EXPECT_FALSE(parse_finger_name(name)) << name;
}

}  // namespace
}  // namespace movra

namespace movra {
namespace {

// Lines of the glove's own shape are read without the JSON reader; the same
// line with one more key goes through it. Both must give the same payloads,
// IMU readings and finger history, frame after frame, and the same refusals.
TEST(GloveDecoder, TheGlovesOwnLinesDecodeAsThroughTheJsonReader) {
  // The lines run in order on the same decoders, so the last one depends on the history of those
  // before it. The first mixes micro-unit and unit quaternions, integer flags, exponents and a
  // "-0"; the second has other key order and spacing. Lines with a bad IMU sample, a zero
  // quaternion or too few fingers make the fast reader give up, so they also check its hand-over
  // to the JSON reader.
  const std::vector<std::string> lines = {
      R"({"t":"p","h":"r","ts":1000.125,"fsq":[[true,12000,-4512,30110,998765,12345,-23456,34567,0],)"
      R"([true,12917,-4512,30033,998765,12345,-23456,34567,0],[1,13834,-4512,29956,0.5,0.5,0.5,0.5,0],)"
      R"([false,1,2,3,1,0,0,0,0],[0,-1e3,2.5E2,-0,0.7071,0,0.7071,0,0]],"imu":[1,120,-340,560,-780,16384,-90]})",
      R"( { "h" : " R " , "t" : "pose" , "fsq" : [ [true,1,2,3,1,0,0,0,0] , [true,1,2,3,1,0,0,0,0],)"
      R"([true,1,2,3,1,0,0,0,0],[true,1,2,3,1,0,0,0,0],[true,1,2,3,1,0,0,0,0] ] , "ts" : 7 } )",
      R"({"t":"o","h":"r","ts":-0,"fsq":[[true,5,6,7,1,0,0,0,0],[true,5,6,7,1,0,0,0,0],)"
      R"([true,5,6,7,1,0,0,0,0],[true,5,6,7,1,0,0,0,0],[true,5,6,7,1,0,0,0,0]],"imu":[0,-32768,32767,0,0,0,0]})",
      // The IMU sample is refused (out of range, bad validity), the frame is not.
      R"({"t":"p","h":"r","ts":2,"fsq":[[true,5,6,7,1,0,0,0,0],[true,5,6,7,1,0,0,0,0],)"
      R"([true,5,6,7,1,0,0,0,0],[true,5,6,7,1,0,0,0,0],[true,5,6,7,1,0,0,0,0]],"imu":[1,32768,0,0,0,0,0]})",
      R"({"t":"p","h":"r","ts":3,"fsq":[[true,5,6,7,1,0,0,0,0],[true,5,6,7,1,0,0,0,0],)"
      R"([true,5,6,7,1,0,0,0,0],[true,5,6,7,1,0,0,0,0],[true,5,6,7,1,0,0,0,0]],"imu":[2,0,0,0,0,0,0]})",
      // Refused: the other side, a zero quaternion in the ring finger, four fingers.
      R"({"t":"p","h":"l","ts":4,"fsq":[[true,5,6,7,1,0,0,0,0],[true,5,6,7,1,0,0,0,0],)"
      R"([true,5,6,7,1,0,0,0,0],[true,5,6,7,1,0,0,0,0],[true,5,6,7,1,0,0,0,0]]})",
      R"({"t":"p","h":"r","ts":5,"fsq":[[true,9,9,9,1,0,0,0,0],[true,9,9,9,1,0,0,0,0],)"
      R"([true,9,9,9,1,0,0,0,0],[true,9,9,9,0,0,0,0,0],[true,9,9,9,1,0,0,0,0]]})",
      R"({"t":"p","h":"r","ts":6,"fsq":[[true,5,6,7,1,0,0,0,0],[true,5,6,7,1,0,0,0,0],)"
      R"([true,5,6,7,1,0,0,0,0],[true,5,6,7,1,0,0,0,0]]})",
      R"({"t":"x","h":"r","fsq":[]})",
      // After the refusals, a frame that holds and smooths from the history.
      R"({"t":"p","h":"r","ts":8,"fsq":[[false,5,6,7,1,0,0,0,0],[true,50,60,70,0,1,0,0,0],)"
      R"([true,5,6,7,1,0,0,0,0],[true,5,6,7,1,0,0,0,0],[true,5,6,7,1,0,0,0,0]]})",
  };
  // The two decoders share glove id and side, since the whole payloads are compared below.
  const GloveDecoder fast = GloveDecoder::create("glove", GloveSide::Right);
  const GloveDecoder full = GloveDecoder::create("glove", GloveSide::Right);
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    std::string widened = line;
    // The fast reader gives up on a key it does not know, which forces this copy through the JSON
    // reader. The key goes right after the first brace, which in one line follows a space.
    widened.insert(widened.find('{') + 1, R"("zz":0,)");
    const auto a = fast.decode_frame(line);
    const auto b = full.decode_frame(widened);
    ASSERT_EQ(a.has_value(), b.has_value());
    if (a) {
      // The accepted lines all carry a numeric "ts". Without one, each decoder would take the
      // current time, and the payloads could differ for that reason alone.
      EXPECT_EQ(a->payload, b->payload);
      EXPECT_EQ(a->imu.absent(), b->imu.absent());
      EXPECT_EQ(a->imu.sample() == nullptr, b->imu.sample() == nullptr);
      if (a->imu.sample() != nullptr) {
        EXPECT_EQ(*a->imu.sample(), *b->imu.sample());
      }
      ASSERT_EQ(a->imu.rejected() == nullptr, b->imu.rejected() == nullptr);
      if (a->imu.rejected() != nullptr) {
        EXPECT_EQ(a->imu.rejected()->reason, b->imu.rejected()->reason);
        EXPECT_EQ(json::to_compact(json::Value(a->imu.rejected()->fields)),
                  json::to_compact(json::Value(b->imu.rejected()->fields)));
      }
    } else {
      EXPECT_EQ(a.error().message, b.error().message);
      EXPECT_EQ(fast.last_failure_reason(), full.last_failure_reason());
      EXPECT_EQ(fields_text(fast), fields_text(full));
    }
  }
}

}  // namespace
}  // namespace movra
