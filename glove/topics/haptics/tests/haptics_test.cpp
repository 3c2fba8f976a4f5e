// The haptics record: its JSON forms, the reader's shapes and refusals, and
// the order in which unknown fingers and out-of-range strengths are judged.
#include "glove/topics/haptics/haptics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/json/reader.hpp"
#include "platform/invariant.hpp"

namespace movra {
namespace {

// Gives the streamed form as text, so tests can compare write_json's output byte for byte,
// including the order of its keys.
std::string text_of(const Haptics& haptics) {
  json::TextWriter out;
  haptics.write_json(out);
  return out.take();
}

// A refused text is recorded as a non-fatal failure, with the reader's message, and an empty
// record is returned so the caller can go on. Where the expected record is itself empty, that
// recorded failure is the sole sign of a refusal, since the fallback compares equal to it.
Haptics read_ok(std::string_view text) {
  auto read = Haptics::from_json_text(text);
  EXPECT_TRUE(read) << text << ": " << (read ? "" : read.error());
  return read ? std::move(*read) : Haptics{};
}

// An owning copy, because the case tables hold std::string messages and a string_view does not
// convert to one implicitly.
const std::string kRange(kGloveHapticsStrengthOutOfRange);

// The input names thumb before index, so the expected text can match only if the order comes from
// the map's keys and not from the input.
TEST(Haptics, DecodesAndWritesBackInKeyOrder) {
  const Haptics haptics = read_ok(R"({"strengths":{"thumb":100,"index":0}})");
  EXPECT_EQ(haptics.strengths, (HapticsStrengths{{"index", 0}, {"thumb", 100}}));
  EXPECT_EQ(text_of(haptics), R"({"strengths":{"index":0,"thumb":100}})");

  const json::Value value = haptics.to_json_value();
  EXPECT_EQ(json::to_compact(value), R"({"strengths":{"index":0,"thumb":100}})");
  // A strength has to stay an integer in memory too: the reader refuses a floating point number
  // even when it is whole, as 50.0 is.
  EXPECT_TRUE(value["strengths"]["thumb"].is_number_integer());
  // Comparing the expected with a plain record is true only when it holds a value and that value
  // is equal, so a refusal fails here as well.
  EXPECT_EQ(Haptics::from_json_value(value), haptics);
  EXPECT_EQ(Haptics::type_name(), "movra_sdk_glove::topics::haptics::Haptics");
}

// Each finger has its own strength, so a swapped pair would show. Pinky comes before ring because
// the order is that of the name's bytes, not of the hand.
TEST(Haptics, AllFiveFingersWriteInByteOrder) {
  const Haptics haptics = read_ok(R"({"strengths":{"thumb":1,"index":2,"middle":3,"ring":4,"pinky":5}})");
  EXPECT_EQ(text_of(haptics), R"({"strengths":{"index":2,"middle":3,"pinky":5,"ring":4,"thumb":1}})");
}

TEST(Haptics, EmptyStrengthsNameNoFinger) {
  const Haptics haptics = read_ok(R"({"strengths":{}})");
  EXPECT_TRUE(haptics.strengths.empty());
  EXPECT_EQ(text_of(haptics), R"({"strengths":{}})");
  EXPECT_EQ(json::to_compact(haptics.to_json_value()), R"({"strengths":{}})");
}

// In the array form the single element is the finger map itself, without a "strengths" key around
// it. Unknown members are skipped whatever their value, nested ones included.
TEST(Haptics, AcceptedShapes) {
  struct Case {
    std::string_view text;
    HapticsStrengths expected;
  };
  const Case cases[] = {
      {R"({"other":[1,{"x":null}],"strengths":{"ring":3},"zzz":"ignored"})", {{"ring", 3}}},
      {R"([{"pinky":7}])", {{"pinky", 7}}},
      {" [ {\"pinky\" : 7 } ] ", {{"pinky", 7}}},
      {R"({"strengths":{"middle":0,"ring":100}})", {{"middle", 0}, {"ring", 100}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_ok(c.text).strengths, c.expected) << c.text;
}

// Positions count from 1 and name the last byte of the token at fault: in the case with thumb
// given twice, the second name spans columns 25 to 31, hence column 31. For trailing characters it
// is the first surplus byte. A number is quoted as it was read, not as written, so 5e1 appears as
// 50.0 and -0 as the floating point -0.0.
TEST(Haptics, Refusals) {
  struct Case {
    std::string_view text;
    std::string message;
  };
  const Case cases[] = {
      // Finger names and the range.
      {R"({"strengths":{"Thumb":1}})", "unknown glove haptics finger: Thumb"},
      {R"({"strengths":{"thumb":101}})", kRange},
      {R"({"strengths":{"thumb":-1}})", kRange},
      {R"({"strengths":{"thumb":2147483647}})", kRange},
      {R"({"strengths":{"thumb":-2147483648}})", kRange},
      // An unknown finger is reported before any strength is judged, even
      // one earlier in key order.
      {R"({"strengths":{"x":200}})", "unknown glove haptics finger: x"},
      {R"({"strengths":{"thumb":200,"zz":1}})", "unknown glove haptics finger: zz"},
      // A finger given twice is refused like a field given twice, before
      // the names are judged.
      {R"({"strengths":{"thumb":1,"thumb":2}})", "duplicate field `thumb` at line 1 column 31"},
      {R"({"strengths":{"Thumb":1,"Thumb":2}})", "duplicate field `Thumb` at line 1 column 31"},
      // Reader faults win over both.
      {R"({"strengths":{"Thumb":1,"thumb":1.5}})",
       "invalid type: floating point `1.5`, expected i32 at line 1 column 35"},
      {R"({"strengths":{"thumb":50.0}})",
       "invalid type: floating point `50.0`, expected i32 at line 1 column 26"},
      {R"({"strengths":{"thumb":5e1}})",
       "invalid type: floating point `50.0`, expected i32 at line 1 column 25"},
      {R"({"strengths":{"thumb":-0}})",
       "invalid type: floating point `-0.0`, expected i32 at line 1 column 24"},
      {R"({"strengths":{"thumb":"1"}})", "invalid type: string \"1\", expected i32 at line 1 column 25"},
      {R"({"strengths":{"thumb":true}})", "invalid type: boolean `true`, expected i32 at line 1 column 26"},
      {R"({"strengths":{"thumb":null}})", "invalid type: null, expected i32 at line 1 column 26"},
      {R"({"strengths":{"thumb":2147483648}})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 32"},
      {R"({"strengths":{"thumb":-2147483649}})",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 33"},
      {R"({"strengths":[1]})", "invalid type: sequence, expected a map at line 1 column 16"},
      // The record's shape.
      {"{}", "missing field `strengths` at line 1 column 2"},
      {R"({"other":1})", "missing field `strengths` at line 1 column 11"},
      {R"({"strengths":{},"strengths":{}})", "duplicate field `strengths` at line 1 column 27"},
      {"[]", "invalid length 0, expected struct Haptics with 1 element at line 1 column 2"},
      {R"([{"thumb":1},{}])", "trailing characters at line 1 column 14"},
      {"[\n  {},\n  5\n]", "trailing characters at line 3 column 3"},
      {R"([{"thumb":1.5},{}])", "invalid type: floating point `1.5`, expected i32 at line 1 column 13"},
      {"5", "invalid type: integer `5`, expected struct Haptics at line 1 column 1"},
      {R"("strengths")", "invalid type: string \"strengths\", expected struct Haptics at line 1 column 11"},
      {"null", "invalid type: null, expected struct Haptics at line 1 column 4"},
      // Not JSON at all.
      {R"({"strengths":{}} x)", "trailing characters at line 1 column 18"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    const auto read = Haptics::from_json_text(c.text);
    // Has to be fatal: error() may be read only when the expected holds no value. The first text
    // wrongly accepted therefore ends the test, and later cases do not run.
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.message) << c.text;
  }
  // A huge unknown name is quoted by its head and its length only.
  const std::string huge(std::size_t{1} << 20, 'x');
  const auto read = Haptics::from_json_text(R"({"strengths":{")" + huge + R"(":1}})");
  ASSERT_FALSE(read);
  // The head is 64 bytes, followed by the UTF-8 bytes of an ellipsis; the count is that of the
  // whole name, 1 << 20 = 1048576.
  EXPECT_EQ(read.error(),
            "unknown glove haptics finger: " + std::string(64, 'x') + "\xE2\x80\xA6 (1048576 bytes)");
}

// The messages match those for JSON text up to the " at line ... column ..." ending, which a value
// already in memory cannot supply.
TEST(Haptics, ValueReaderGivesTheSameTextsWithoutPositions) {
  struct Case {
    std::string_view text;
    std::string message;
  };
  const Case cases[] = {
      {R"([{"thumb":1},{}])", "trailing characters"},
      {"{}", "missing field `strengths`"},
      {R"({"strengths":{"thumb":1.5}})", "invalid type: floating point `1.5`, expected i32"},
      {R"({"strengths":{"Index":1}})", "unknown glove haptics finger: Index"},
      {R"({"strengths":{"index":101}})", kRange},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.text);
    // Each text here must be well-formed JSON, because the refusal under test has to come from the
    // record's reader and not from parsing.
    ASSERT_TRUE(value) << c.text;
    const auto read = Haptics::from_json_value(*value);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.message) << c.text;
  }
  // An in-memory signed value above the range of i32 is still a value fault.
  json::Value big = json::Value::object();
  // One more than the largest i32, 2147483647. The cast comes before the shift because shifting a
  // 32-bit int would give a negative number instead.
  big["strengths"]["thumb"] = static_cast<std::int64_t>(1) << 31;
  EXPECT_EQ(Haptics::from_json_value(big).error(), "invalid value: integer `2147483648`, expected i32");
}

TEST(HapticsFromFingerStrengths, ChecksTheRangeAndKeysByCanonicalName) {
  using Pairs = std::vector<std::pair<std::size_t, std::int32_t>>;
  // Indices 0, 4 and 2 are thumb, pinky and middle. Strengths 100 and 0 show that both ends of the
  // range are allowed.
  const Pairs bounds{{0, 100}, {4, 0}, {2, 50}};
  EXPECT_EQ(Haptics::from_finger_strengths(bounds)->strengths,
            (HapticsStrengths{{"middle", 50}, {"pinky", 0}, {"thumb", 100}}));

  // The first fault fails the whole call: nothing partly built comes back.
  const Pairs out_of_range{{0, 5}, {1, 101}, {3, 7}};
  EXPECT_EQ(Haptics::from_finger_strengths(out_of_range).error(), kRange);
  const Pairs negative{{3, -1}};
  EXPECT_EQ(Haptics::from_finger_strengths(negative).error(), kRange);

  // Unlike the JSON reader, which refuses a repeated finger, this call lets the later strength
  // replace the earlier one.
  const Pairs repeated{{1, 10}, {1, 20}};
  EXPECT_EQ(Haptics::from_finger_strengths(repeated)->strengths, (HapticsStrengths{{"index", 20}}));
  EXPECT_TRUE(Haptics::from_finger_strengths({})->strengths.empty());

  // Index 5 is the first past pinky, and its strength is within range, so only the index can cause
  // the throw. A broken precondition is an exception, not an error value.
  const Pairs no_finger{{5, 10}};
  EXPECT_THROW((void)Haptics::from_finger_strengths(no_finger), InvariantFailure);
}

}  // namespace
}  // namespace movra
