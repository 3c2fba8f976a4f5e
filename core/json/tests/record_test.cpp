/*
 * Exercises the record reader through a small record with one required and one optional field,
 * read from both objects and arrays. Most texts go through `read_text`, which parses them with
 * locations and hands the root node to `read_pose` or to a single field reader. The tests compare
 * error kinds and exact messages, including positions, and check that long input is cut short when
 * quoted. One test starts from a value built in code, where errors have no position to report.
 */
#include "core/json/record.hpp"

#include <gtest/gtest.h>

#include <array>

namespace movra::json {
namespace {

struct Pose {
  std::vector<double> position;
  std::optional<double> time;
};

// The order serves twice: it gives the indexes that the callback in `read_pose` tests, and it is
// the order of elements in the array form.
constexpr FieldRule kPoseFields[] = {{"position", true}, {"time", false}};
constexpr RecordShape kPoseShape{"struct Pose", kPoseFields, UnknownMembers::Refuse, true,
                                 "struct Pose with 2 elements"};

Read<Pose> read_pose(const Node& node) {
  Pose p;
  auto r = read_record(node, kPoseShape, [&](std::size_t i, const Node& v) -> Read<void> {
    if (i == 0) {
      auto a = read_f64_array(v, 3);
      if (!a) return std::unexpected(a.error());
      p.position = *a;
    } else {
      // A null `time` and an absent one end the same way: null is read as an empty optional, and
      // an absent member never reaches the callback.
      auto t = read_optional(v, read_f64);
      if (!t) return std::unexpected(t.error());
      p.time = *t;
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return p;
}

TEST(RecordReader, ReadsObjectAndArrayForms) {
  // `time` is written first to show that members are matched by key, not by their place in the
  // text.
  auto a = read_text(R"({"time": null, "position": [1, 2.5, -3]})", read_pose);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->position, (std::vector<double>{1, 2.5, -3}));
  EXPECT_FALSE(a->time.has_value());
  auto b = read_text(R"([[0,0,0], 4])", read_pose);
  ASSERT_TRUE(b.has_value());
  // Comparing the optional with 4.0 also fails when it is empty, so no separate check is needed.
  EXPECT_EQ(b->time, 4.0);
}

TEST(RecordReader, FaultsCarryTheirWordsAndPositions) {
  struct Case {
    const char* text;
    ReadErrorKind kind;
    const char* message;
  } cases[] = {
      {R"({"time": 1})", ReadErrorKind::MissingField, "missing field `position` at line 1 column 11"},
      {R"({"position": [1,2,3], "wrist": 1})", ReadErrorKind::UnknownField,
       "unknown field `wrist`, expected `position` or `time` at line 1 column 29"},
      {R"({"position": [1,2,3], "position": [1,2,3]})", ReadErrorKind::DuplicateField,
       "duplicate field `position` at line 1 column 32"},
      {R"({"position": [1,2]})", ReadErrorKind::InvalidLength,
       "invalid length 2, expected an array of length 3 at line 1 column 18"},
      {R"({"position": [1,2,"x"]})", ReadErrorKind::InvalidType,
       "invalid type: string \"x\", expected f64 at line 1 column 21"},
      {R"("pose")", ReadErrorKind::InvalidType,
       "invalid type: string \"pose\", expected struct Pose at line 1 column 6"},
      {R"([])", ReadErrorKind::InvalidLength,
       "invalid length 0, expected struct Pose with 2 elements at line 1 column 2"},
      {R"([[1,2,3],1,2])", ReadErrorKind::InvalidLength,
       "invalid length 3, expected fewer elements in array at line 1 column 13"},
      {R"({"position": [1,2,3]} x)", ReadErrorKind::Syntax, "trailing characters at line 1 column 23"},
  };
  for (const auto& c : cases) {
    auto r = read_text(c.text, read_pose);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

// A refusal quotes at most the first 64 bytes of a found string or key and
// names its length, so a huge value does not make a huge message; a text of
// 64 bytes or fewer reads as it always did.
TEST(RecordReader, RefusalsQuoteTheHeadOfLongTexts) {
  // Two to the power 20 is 1048576, the byte count that the messages are searched for below.
  const std::string huge(std::size_t{1} << 20, 'a');
  const std::string exact(64, 'b');
  constexpr std::array<std::string_view, 2> names{"confirm", "retry"};
  const auto pose = [](const std::string& text) { return read_text(text, read_pose); };
  const auto variant = [&](const std::string& text) {
    return read_text(text, [&](const Node& n) { return read_variant(n, names, "enum Kind"); });
  };
  const std::string q = "\"";
  struct Case {
    std::string message;
    std::string expected;  // empty: a huge text, judged by the rules below
  };
  // The messages are made while the table is built, so each text here must be refused. In the
  // first case with `exact`, the string opens at column 19, its 64 letters fill columns 20 to 83
  // and the closing quote is column 84.
  const Case cases[] = {
      {pose(R"({"position": [1,2,")" + huge + q + "]}").error().message(), {}},
      {pose(R"({"position": [1,2,3], ")" + huge + q + ": 1}").error().message(), {}},
      {pose(q + huge + q).error().message(), {}},
      {variant(q + huge + q).error().message(), {}},
      {variant("{" + q + huge + q + ": null}").error().message(), {}},
      {pose(R"({"position": [1,2,")" + exact + q + "]}").error().message(),
       "invalid type: string " + q + exact + q + ", expected f64 at line 1 column 84"},
      {pose(R"({"position": [1,2,3], ")" + exact + q + ": 1}").error().message(),
       "unknown field `" + exact + "`, expected `position` or `time` at line 1 column 88"},
      {variant(R"("skip")").error().message(),
       "unknown variant `skip`, expected `confirm` or `retry` at line 1 column 6"},
  };
  for (const auto& c : cases) {
    if (!c.expected.empty()) {
      EXPECT_EQ(c.message, c.expected);
      continue;
    }
    // The bound leaves room for the 64 quoted bytes, the length note, the expectation and the
    // position, but not for the huge text.
    EXPECT_LT(c.message.size(), 200u) << c.message.substr(0, 300);
    // The three escaped bytes are the UTF-8 form of the ellipsis that marks the cut.
    EXPECT_NE(c.message.find("\xE2\x80\xA6 (1048576 bytes)"), std::string::npos) << c.message;
    EXPECT_NE(c.message.find(std::string(64, 'a')), std::string::npos) << c.message;
    // Together with the check above, this pins the quoted head at exactly 64 letters: 64 in a row
    // are found, 65 are not.
    EXPECT_EQ(c.message.find(std::string(65, 'a')), std::string::npos) << c.message;
  }
}

TEST(RecordReader, ValuesWithoutTextHaveNoPosition) {
  Value v = {{"position", {1, 2}}};
  // The node is made from a bare value and has no locations, so the message ends without a line
  // and column. `v` must outlive it, since the node holds only a pointer.
  auto r = read_pose(Node(v));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid length 2, expected an array of length 3");
}

TEST(RecordReader, ScalarsAndVariants) {
  auto u32 = [](const char* text) { return read_text(text, read_u32); };
  // 4294967295 is the largest u32; the next number up is still an integer, so it is refused for
  // its value and not for its type.
  EXPECT_EQ(*u32("4294967295"), 4294967295u);
  EXPECT_EQ(u32("4294967296").error().message(),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(u32("-1").error().kind, ReadErrorKind::InvalidValue);
  EXPECT_EQ(u32("10.0").error().message(),
            "invalid type: floating point `10.0`, expected u32 at line 1 column 4");
  EXPECT_EQ(u32("1e1").error().kind, ReadErrorKind::InvalidType);
  // `text` is compared instead of `message()` where the position is not the point of the check.
  EXPECT_EQ(read_text("null", read_bool).error().text, "invalid type: null, expected a boolean");

  constexpr std::array<std::string_view, 4> names{"confirm", "retry", "skip", "cancel"};
  auto variant = [&](const char* text) {
    return read_text(text, [&](const Node& n) { return read_variant(n, names, "enum Kind"); });
  };
  EXPECT_EQ(*variant(R"("skip")"), 2u);
  EXPECT_EQ(*variant(R"({"retry": null})"), 1u);
  // Four names bring out the `one of` form of the list, and the capital letter shows that matching
  // respects case.
  EXPECT_EQ(variant(R"("Confirm")").error().text,
            "unknown variant `Confirm`, expected one of `confirm`, `retry`, `skip`, `cancel`");
  EXPECT_EQ(variant("3").error().text, "invalid type: integer `3`, expected enum Kind");
  EXPECT_EQ(variant("{}").error().text, "invalid value: map, expected map with a single key");
  EXPECT_EQ(variant(R"({"skip": null, "retry": null})").error().text,
            "invalid value: map, expected map with a single key");
  // The object has one key, as required, but its value is not null, so the error describes the
  // value `1` and not the map.
  EXPECT_EQ(variant(R"({"skip": 1})").error().text, "invalid type: integer `1`, expected unit variant");
}

}  // namespace
}  // namespace movra::json
