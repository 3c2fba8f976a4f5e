// Where faults are reported in multi-line texts, by the plain reader, the
// reader that keeps positions and the strict record reader, including a
// fault on the last line of a text of a megabyte.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "core/json/reader.hpp"
#include "core/json/record.hpp"

namespace movra::json {
namespace {

// The order fixes the field numbers that `read_item` tests: 0 is `id`, 1 is `count`.
constexpr std::array<FieldRule, 2> kFields = {{{"id", true}, {"count", false}}};
constexpr RecordShape kShape{"struct Item", kFields, UnknownMembers::Refuse, false,
                             "struct Item with 2 elements"};

struct Item {
  std::string id;
  std::uint32_t count = 0;
};

// An error from a field reader already carries its position, so the callback and the function pass
// it on unchanged. `count` keeps its default of 0 when the member is absent.
Read<Item> read_item(const Node& node) {
  Item item;
  auto r = read_record(node, kShape, [&](std::size_t field, const Node& n) -> Read<void> {
    if (field == 0) {
      auto v = read_string(n);
      if (!v) return std::unexpected(v.error());
      item.id = *v;
    } else {
      auto v = read_u32(n);
      if (!v) return std::unexpected(v.error());
      item.count = *v;
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return item;
}

// Nesting a record in a list makes each position pass through an element lookup and then a member
// lookup.
Read<std::vector<Item>> read_items(const Node& node) { return read_list(node, read_item); }

struct Case {
  std::string text;
  std::string message;
};

// Syntax faults come out the same from both readers.
TEST(Positions, SyntaxFaultsOnLaterLines) {
  const Case cases[] = {
      {"[\n  1,\n  2,\n  x\n]", "expected value at line 4 column 3"},
      {"{\n\"a\": 1,\n\"b\" 2}", "expected `:` at line 3 column 5"},
      {"[\n\"ab\ncd\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 3 column 0"},
      {"[\r\n1,\r\n2,]", "trailing comma at line 3 column 3"},
      {"\n\n[1,\n", "EOF while parsing a value at line 4 column 0"},
      {"[1,\n tru\n]", "expected ident at line 3 column 0"},
      {"{\"a\":\n 1}\n\n x", "trailing characters at line 4 column 2"},
  };
  for (const Case& c : cases) {
    auto plain = parse(c.text);
    ASSERT_FALSE(plain.has_value()) << c.text;
    EXPECT_EQ(plain.error().message(), c.message) << c.text;
    auto tracked = parse_with_locations(c.text);
    ASSERT_FALSE(tracked.has_value()) << c.text;
    EXPECT_EQ(tracked.error().message(), c.message) << c.text;
  }
}

// Typed faults stand on the last byte of the value (or key) concerned.
TEST(Positions, TypedFaultsOnLaterLines) {
  // In the first case the third line has two spaces, and the `1` of `-1` is its 25th byte. Columns
  // count bytes, not characters: the three characters in the sixth case's `id` take six bytes,
  // which puts the end of `true` at column 31 rather than 28.
  const Case cases[] = {
      {"[\n  {\"id\": \"a\"},\n  {\"id\": \"b\", \"count\": -1}\n]",
       "invalid value: integer `-1`, expected u32 at line 3 column 25"},
      {"[\n  {\"id\": \"a\",\n   \"count\": \"many\"}]",
       "invalid type: string \"many\", expected u32 at line 3 column 18"},
      {"[{\"id\": \"a\"},\n {\"id\": \"b\",\n  \"cont\": 1}]",
       "unknown field `cont`, expected `id` or `count` at line 3 column 8"},
      {"[{\"id\": \"a\",\n  \"id\": \"b\"}]", "duplicate field `id` at line 2 column 6"},
      {"[\n {\"count\": 1\n }\n]", "missing field `id` at line 3 column 2"},
      {"[\n {\"id\": \"\xC2\x85\x7f\xE2\x80\xA8\", \"count\": true}]",
       "invalid type: boolean `true`, expected u32 at line 2 column 31"},
      {"[\n {\"id\": 5}]", "invalid type: integer `5`, expected a string at line 2 column 9"},
      {"[\n {\"id\": \"\xC2\x85\x7f\xE2\x80\xA8\", \"count\": \"\xC2\x85\x7f\xE2\x80\xA8\"}]",
       "invalid type: string \"\\u{85}\\u{7f}\\u{2028}\", expected u32 at line 2 column 35"},
  };
  for (const Case& c : cases) {
    auto r = read_text(c.text, read_items);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

// A megabyte of records over many lines, with the fault in the last one:
// the position counts every line before it.
TEST(Positions, FaultOnTheLastLineOfAMegabyte) {
  std::string body = "[\n";
  // Counts finished lines, starting with the one that holds only the bracket.
  std::size_t lines = 1;
  // Each record line is 30 bytes, so the loop adds 34953 of them and stops slightly past the
  // megabyte.
  while (body.size() < 1024 * 1024) {
    body += "  {\"id\": \"item\", \"count\": 7},\n";
    ++lines;
  }
  // The body ends in a newline, so the faulty record stands on the line after the finished ones:
  // 34954 + 1 = 34955.
  const std::string line_no = std::to_string(lines + 1);

  // Reading the same body with a good last record shows that the failures below come from their
  // last line alone.
  auto ok = read_text(body + "  {\"id\": \"last\"}\n]", read_items);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->back().id, "last");

  auto typed = read_text(body + "  {\"id\": \"last\", \"count\": 1.5}]", read_items);
  ASSERT_FALSE(typed.has_value());
  EXPECT_EQ(typed.error().message(),
            "invalid type: floating point `1.5`, expected u32 at line " + line_no + " column 29");

  // With the comma left out, the parser stops at the opening quote of `"count"`, byte 17 of the
  // line.
  const std::string broken = body + "  {\"id\": \"last\" \"count\": 1}]";
  auto syntax = read_text(broken, read_items);
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().message(), "expected `,` or `}` at line " + line_no + " column 17");
  EXPECT_EQ(parse(broken).error().message(), syntax.error().message());
}

}  // namespace
}  // namespace movra::json
