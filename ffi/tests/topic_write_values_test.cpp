// The values written to "glove.input" and "glove.capture.action": good
// values read back, bad ones fail with the reader's exact description, and
// no input crashes the reader.

#include "ffi/api/topic_write_values.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace movra::ffi {
namespace {

// 48 bytes long, and the columns expected in the bad-frame cases count on it. In a frame holding
// only a thumb, 9 bytes come before the pose, so the closing brace is column 9 + 48 + 1 = 58.
const std::string kPose = R"({"position":[1,2,3],"quaternion_xyzw":[0,0,0,1]})";

// A frame with the five fingers and whatever `tail` adds inside the object.
std::string frame(const std::string& tail = "") {
  // tail needs its own leading comma. It starts at column 286, so a second "thumb" key, 8 bytes
  // with the comma, ends at column 293.
  return R"({"thumb":)" + kPose + R"(,"index":)" + kPose + R"(,"middle":)" + kPose + R"(,"ring":)" + kPose +
         R"(,"pinky":)" + kPose + tail + "}";
}

ExternalGloveNodePoseWire pose(double offset) {
  return {{offset, offset + 1, offset + 2}, {0.0, 0.0, 0.5, 0.5}};
}

// A frame reads from an object or from an array with the time as its sixth element. The time may
// be left out, and null counts as left out. White space around the value is allowed, and a whole
// number such as 7 reads as 7.0.
TEST(TopicWriteValues, GoodFramesReadBack) {
  const ExternalGloveNodePoseWire p{{1, 2, 3}, {0, 0, 0, 1}};
  const ExternalGloveFrameWire untimed{p, p, p, p, p, std::nullopt};
  struct Case {
    std::string text;
    ExternalGloveFrameWire expected;
  };
  const std::string pose_array = "[[1,2,3],[0,0,0,1]]";
  const std::string five =
      pose_array + "," + pose_array + "," + pose_array + "," + pose_array + "," + pose_array;
  const std::vector<Case> cases = {
      {frame(), untimed},
      {" \t\r\n" + frame(R"(,"timestamp_sec":null)") + "\n ", untimed},
      {frame(R"(,"timestamp_sec":12.5)"), {p, p, p, p, p, 12.5}},
      {"[" + five + "]", untimed},
      {"[" + five + ",7]", {p, p, p, p, p, 7.0}},
  };
  for (const Case& c : cases) {
    auto read = parse_glove_input_value(c.text);
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().message();
    EXPECT_EQ(*read, c.expected) << c.text;
  }

  // Each finger lands in its own place.
  const std::string distinct = R"({"pinky":{"position":[4,5,6],"quaternion_xyzw":[0,0,0.5,0.5]},)"
                               R"("thumb":{"position":[0,1,2],"quaternion_xyzw":[0,0,0.5,0.5]},)"
                               R"("index":[[1,2,3],[0,0,0.5,0.5]],"middle":[[2,3,4],[0,0,0.5,0.5]],)"
                               R"("ring":{"quaternion_xyzw":[0,0,0.5,0.5],"position":[3,4,5]}})";
  // The text lists the fingers as pinky, thumb, index, middle, ring and mixes object and array
  // poses, while pose(0) to pose(4) are expected from thumb to pinky. The cases above use one pose
  // for all fingers, so they could not show two fingers swapped.
  auto read = read_external_glove_frame(distinct);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, (ExternalGloveFrameWire{pose(0), pose(1), pose(2), pose(3), pose(4), std::nullopt}));
}

// An action is either a bare name or an object with the name as key and null as its value. The
// array form runs action, request_id, stage_id. A null id and an absent one both read as nullopt,
// and reading does not ask whether the action has the id it needs: {"action":"cancel"} is accepted
// here.
TEST(TopicWriteValues, GoodCaptureActionsReadBack) {
  using K = CaptureActionKind;
  struct Case {
    std::string text;
    CaptureAction expected;
  };
  const std::vector<Case> cases = {
      {R"({"action":"confirm","request_id":"7"})", {K::Confirm, "7", std::nullopt}},
      {R"({"action":{"skip":null},"request_id":"r","stage_id":null})", {K::Skip, "r", std::nullopt}},
      {R"({"stage_id":"open","action":"retry"})", {K::Retry, std::nullopt, "open"}},
      {R"(["cancel","r9",null])", {K::Cancel, "r9", std::nullopt}},
      {R"( {"action":"cancel"} )", {K::Cancel, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    auto read = parse_capture_action_value(c.text);
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().message();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

// The column is that of the last byte read when the fault shows. A wrong length is placed at the
// array's closing bracket: 21 bytes come before [1,2] in the first length case, so its bracket is
// column 26. A missing field is placed at the object's closing brace, an unknown or duplicate one
// at the closing quote of its key, and a wrong type at the end of the value.
TEST(TopicWriteValues, BadFramesFailWithTheReadersDescription) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string pose_array = "[[1,2,3],[0,0,0,1]]";
  const std::vector<Case> cases = {
      {frame(R"(,"wrist":)" + kPose),
       "unknown field `wrist`, expected one of `thumb`, `index`, `middle`, `ring`, `pinky`, `timestamp_sec` "
       "at line 1 column 293"},
      {R"({"thumb":{"position":[1,2],"quaternion_xyzw":[0,0,0,1]}})",
       "invalid length 2, expected an array of length 3 at line 1 column 26"},
      {R"({"thumb":{"position":[1,2,3],"quaternion_xyzw":[0,0,1]}})",
       "invalid length 3, expected an array of length 4 at line 1 column 54"},
      {R"({"thumb":)" + kPose + "}", "missing field `index` at line 1 column 58"},
      {R"({"thumb":{"position":[1,2,3]}})", "missing field `quaternion_xyzw` at line 1 column 29"},
      {frame(R"(,"thumb":)" + kPose), "duplicate field `thumb` at line 1 column 293"},
      {frame(R"(,"timestamp_sec":"now")"), "invalid type: string \"now\", expected f64 at line 1 column 307"},
      {R"({"thumb":{"position":[1,"2",3],"quaternion_xyzw":[0,0,0,1]}})",
       "invalid type: string \"2\", expected f64 at line 1 column 27"},
      {"[" + pose_array + "," + pose_array + "]",
       "invalid length 2, expected struct ExternalGloveFrameWire with 6 elements at line 1 column 41"},
      {"[" + pose_array + "," + pose_array + "," + pose_array + "," + pose_array + "," + pose_array + ",1,2]",
       "invalid length 7, expected fewer elements in array at line 1 column 105"},
      {"[[[1,2,3]]]",
       "invalid length 1, expected struct ExternalGloveNodePoseWire with 2 elements at line 1 column 10"},
      {"\"frame\"",
       "invalid type: string \"frame\", expected struct ExternalGloveFrameWire at line 1 column 7"},
      {frame() + " x", "trailing characters at line 1 column 288"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto read = parse_glove_input_value(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().message(), "invalid external glove frame: " + c.message) << c.text;
    EXPECT_EQ(read.error().status(), 1);
  }
}

// Unknown and duplicate fields are refused at the key, before their value is looked at: "note"
// ends at column 40. An array must have all three elements, nulls included, so two are too few and
// a fourth is one too many.
TEST(TopicWriteValues, BadCaptureActionsFailWithTheReadersDescription) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"action":"skip","request_id":"7","note":"x"})",
       "unknown field `note`, expected one of `action`, `request_id`, `stage_id` at line 1 column 40"},
      {R"({"action":"Confirm"})",
       "unknown variant `Confirm`, expected one of `confirm`, `retry`, `skip`, `cancel` at line 1 column 19"},
      {R"({"request_id":"7"})", "missing field `action` at line 1 column 18"},
      {R"({"action":"skip","action":"cancel"})", "duplicate field `action` at line 1 column 25"},
      {R"(["confirm","7"])",
       "invalid length 2, expected struct CaptureAction with 3 elements at line 1 column 15"},
      {R"(["confirm","7",null,null])",
       "invalid length 4, expected fewer elements in array at line 1 column 25"},
      {R"({"action":"retry","stage_id":3})",
       "invalid type: integer `3`, expected a string at line 1 column 30"},
      {R"({"action":1})", "invalid type: integer `1`, expected enum CaptureActionKind at line 1 column 11"},
      {"true", "invalid type: boolean `true`, expected struct CaptureAction at line 1 column 4"},
      {R"({"action":"skip"}{})", "trailing characters at line 1 column 18"},
  };
  for (const Case& c : cases) {
    auto read = parse_capture_action_value(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().message(), "invalid capture action: " + c.message) << c.text;
    EXPECT_EQ(read.error().status(), 1);
  }
}

// Each name must survive the trip to a kind and back, and capitals are not folded. The message has
// no line and column, as no JSON text is being read here.
TEST(TopicWriteValues, ActionNamesAreExact) {
  for (std::string_view n : {"confirm", "retry", "skip", "cancel"}) {
    auto kind = algorithms::capture_action_kind_from_name(n);
    ASSERT_TRUE(kind.has_value()) << n;
    EXPECT_EQ(algorithms::name(*kind), n);
  }
  auto refused = algorithms::capture_action_kind_from_name("CANCEL");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "unknown variant `CANCEL`, expected one of `confirm`, `retry`, `skip`, `cancel`");
}

// Retry needs stage_id, the other three need request_id. The id an action does not use is ignored
// even when blank, as in the last case. White space matters only to the blank test: " open " comes
// back with its spaces.
TEST(TopicWriteValues, EachActionNeedsItsOwnNonBlankId) {
  using K = CaptureActionKind;
  struct Case {
    CaptureAction action;
    std::optional<std::string> argument;  // none: refused
    const char* field;
  };
  const std::vector<Case> cases = {
      {{K::Retry, "r1", std::nullopt}, std::nullopt, "stage_id"},
      {{K::Retry, std::nullopt, " open "}, " open ", ""},
      {{K::Confirm, "   ", "open"}, std::nullopt, "request_id"},
      // U+3000 IDEOGRAPHIC SPACE is white space too.
      {{K::Skip, "\xE3\x80\x80\t", std::nullopt}, std::nullopt, "request_id"},
      {{K::Cancel, std::nullopt, "open"}, std::nullopt, "request_id"},
      {{K::Skip, "7", "   "}, "7", ""},
  };
  for (const Case& c : cases) {
    auto argument = capture_action_argument(c.action);
    if (c.argument) {
      ASSERT_TRUE(argument.has_value()) << *c.argument;
      EXPECT_EQ(*argument, *c.argument);
    } else {
      ASSERT_FALSE(argument.has_value()) << c.field;
      EXPECT_EQ(argument.error().message(), std::string("capture action ") + c.field + " must be non-empty");
      EXPECT_EQ(argument.error().status(), 1);
    }
  }
}

// Random bytes and mutations of good values: every input either reads or
// fails with a message, and nothing crashes (run under the sanitizers).
TEST(TopicWriteValuesFuzz, RandomAndMutatedInputs) {
  // A fixed seed makes the rounds repeat from run to run with the same standard library, so a
  // failing input can be met again.
  std::mt19937 rng(20261215);
  const std::vector<std::string> seeds = {
      frame(R"(,"timestamp_sec":1.5)"),
      "[[[1,2,3],[0,0,0,1]],[[1,2,3],[0,0,0,1]],[[1,2,3],[0,0,0,1]],[[1,2,3],[0,0,0,1]],[[1,2,3],[0,0,0,1]]]",
      R"({"action":{"retry":null},"request_id":null,"stage_id":"open"})",
      R"(["skip","7",null])",
  };
  const std::string alphabet = "{}[]\":,0123456789.eE+-truefalsnl \\u\t\n";
  // Drawn as int, since the standard does not allow uniform_int_distribution over char types.
  auto byte = [&] { return static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng)); };
  // An index from 0 to n - 1. n must be at least 1: with 0 the upper bound would wrap around to
  // the largest size_t.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  auto check = [](const std::string& text) {
    auto f = parse_glove_input_value(text);
    if (!f) {
      EXPECT_FALSE(f.error().message().empty());
    }
    auto a = parse_capture_action_value(text);
    if (!a) {
      EXPECT_FALSE(a.error().message().empty());
    }
    if (a) (void)capture_action_argument(*a);
  };
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    // Of each eight rounds, the first is random bytes, the fifth is random characters from the
    // JSON alphabet, and the other six edit a seed; over 4000 rounds that is 500, 500 and 3000.
    if (round % 4 == 0) {
      const std::size_t length = pick(64);
      for (std::size_t i = 0; i < length; ++i)
        text += round % 8 == 0 ? byte() : alphabet[pick(alphabet.size())];
    } else {
      text = seeds[pick(seeds.size())];
      const std::size_t edits = 1 + pick(4);
      // An erase or a cut can leave nothing, and pick(0) is not allowed, so the edits stop there.
      for (std::size_t e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = pick(text.size());
        switch (pick(4)) {
          case 0:
            text[at] = byte();
            break;
          case 1:
            text.insert(at, 1, alphabet[pick(alphabet.size())]);
            break;
          case 2:
            text.erase(at, 1 + pick(8));
            break;
          default:
            text.resize(at);
            break;
        }
      }
    }
    check(text);
  }
  // Nesting far past the reader's limit.
  check(std::string(10000, '['));
  // The brackets balance here, so the depth sits inside a finger's value instead of running off
  // the end of the text.
  check(R"({"thumb":)" + std::string(200, '[') + std::string(200, ']') + "}");
}

}  // namespace
}  // namespace movra::ffi
