/*
 * Checks the JSON parser from both sides: which texts it refuses, with what words and at what
 * position, and what values it builds from the texts it accepts. A parameterized table feeds
 * faulty texts to `parse` and compares the whole message. The other tests look at how numbers are
 * stored, how deep containers may nest, how strings are decoded and how objects treat repeated
 * keys. The last test uses `parse_with_locations` and queries the recorded positions that typed
 * record errors are built from.
 */
#include "core/json/reader.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json/writer.hpp"

namespace movra::json {
namespace {

struct FaultCase {
  std::string text;
  std::string message;
};

class ReaderFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ReaderFaults, DescribesFaultAndPosition) {
  const auto& c = GetParam();
  auto r = parse(c.text);
  ASSERT_FALSE(r.has_value()) << c.text;
  EXPECT_EQ(r.error().message(), c.message) << c.text;
}

// A fault usually stands on the byte that could not be accepted, such as the `v` in `trve` at
// column 3. When the input ends too early, the position is that of the last byte read, so an empty
// text gives column 0. A malformed UTF-8 sequence is reported at its first byte, and a bad
// surrogate escape at its last hex digit.
INSTANTIATE_TEST_SUITE_P(
    Table, ReaderFaults,
    ::testing::Values(
        FaultCase{"", "EOF while parsing a value at line 1 column 0"},
        FaultCase{"   \n ", "EOF while parsing a value at line 2 column 1"},
        FaultCase{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        FaultCase{"{} x", "trailing characters at line 1 column 4"},
        FaultCase{"[1,]", "trailing comma at line 1 column 4"},
        FaultCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        FaultCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        FaultCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        FaultCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        FaultCase{"{1:2}", "key must be a string at line 1 column 2"},
        FaultCase{"[", "EOF while parsing a list at line 1 column 1"},
        FaultCase{"{", "EOF while parsing an object at line 1 column 1"},
        FaultCase{"[1,", "EOF while parsing a value at line 1 column 3"},
        FaultCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        FaultCase{"tru", "EOF while parsing a value at line 1 column 3"},
        FaultCase{"trve", "expected ident at line 1 column 3"},
        FaultCase{"\"\\x\"", "invalid escape at line 1 column 3"},
        FaultCase{"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        FaultCase{"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        FaultCase{"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
        FaultCase{"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        FaultCase{"01", "invalid number at line 1 column 2"},
        FaultCase{"-x", "invalid number at line 1 column 2"},
        FaultCase{"1.", "EOF while parsing a value at line 1 column 2"},
        FaultCase{"1.e5", "invalid number at line 1 column 3"},
        FaultCase{"1e", "invalid number at line 1 column 2"},
        FaultCase{"1e400", "number out of range at line 1 column 5"},
        FaultCase{"\"a\x01\"",
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        FaultCase{"\"\xC3\x28\"", "invalid unicode code point at line 1 column 2"},
        FaultCase{"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
        FaultCase{"{\n  \"a\": [1,\n    2,,\n]}", "expected value at line 3 column 7"}));

// The stored kind matters because the typed field readers choose by it. Integers that fit 64 bits
// stay exact; one step beyond either end, as with 18446744073709551616, they become floats. A
// fraction or exponent makes a float even when the value is whole, and `-0` is a float because an
// integer could not keep its sign.
TEST(Reader, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    Value::value_t kind;
  } cases[] = {
      {"0", Value::value_t::number_unsigned},
      {"18446744073709551615", Value::value_t::number_unsigned},
      {"18446744073709551616", Value::value_t::number_float},
      {"-1", Value::value_t::number_integer},
      {"-9223372036854775808", Value::value_t::number_integer},
      {"-9223372036854775809", Value::value_t::number_float},
      {"-0", Value::value_t::number_float},
      {"10.0", Value::value_t::number_float},
      {"1e1", Value::value_t::number_float},
      {"1e-400", Value::value_t::number_float},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->type(), c.kind) << c.text;
  }
  // The kind alone would not show that the digits survived, so the two extreme integers are also
  // read back.
  EXPECT_EQ(parse("18446744073709551615")->get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_EQ(parse("-9223372036854775808")->get<std::int64_t>(), INT64_MIN);
  // The sign bit is tested because -0.0 compares equal to 0.0.
  EXPECT_TRUE(std::signbit(parse("-0")->get<double>()));
  // A number too small for a double becomes zero, whereas `1e400` in the fault table is refused as
  // too large.
  EXPECT_EQ(parse("1e-400")->get<double>(), 0.0);
}

// The limit counts containers open at once, so 127 brackets parse and the 128th is refused at its
// own column, before any closing bracket is reached.
TEST(Reader, NestingLimitIs127OpenContainers) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok).has_value());
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  auto r = parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "recursion limit exceeded at line 1 column 128");
}

TEST(Reader, StringsDecodeEscapesAndKeepUtf8) {
  auto v = parse(R"(["\"\\\/\b\f\n\r\t", "\u0061\u00e9\ud83d\ude00", "é€😀"])");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)[0].get<std::string>(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ((*v)[1].get<std::string>(), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ((*v)[2].get<std::string>(), "é€😀");
}

TEST(Reader, RepeatedKeyKeepsLastValueAndObjectsSortByBytes) {
  auto v = parse(R"({"b": 1, "a": 2, "B": 3, "é": 4, "ab": 5, "b": 6})");
  ASSERT_TRUE(v.has_value());
  // The second `b` replaces 1 with 6. Byte order puts `B` (0x42) before `a` (0x61), and `é` last
  // because its first byte is 0xC3.
  EXPECT_EQ(to_compact(*v), R"({"B":3,"a":2,"ab":5,"b":6,"é":4})");
}

TEST(Reader, LocationsPointAtValuesKeysAndDuplicates) {
  auto doc = parse_with_locations("{\"a\": [1, 22],\n \"b\": true, \"a\": null}");
  ASSERT_TRUE(doc.has_value());
  // The reference points into `doc`, which must stay alive for the lookups below.
  const Locations& at = *doc->locations;
  const Position* end_b = at.value_end(at.member(Locations::kRoot, "b"));
  ASSERT_NE(end_b, nullptr);
  // On the second line a space and `"b": ` fill columns 1 to 6, so `true` ends at column 10.
  EXPECT_EQ(*end_b, (Position{2, 10}));
  const Position* dup = at.duplicate_key(Locations::kRoot, "a");
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(*dup, (Position{2, 15}));
  EXPECT_EQ(at.duplicate_key(Locations::kRoot, "b"), nullptr);
  // The last occurrence gives the member its value and its key position.
  EXPECT_EQ(*at.value_end(at.member(Locations::kRoot, "a")), (Position{2, 21}));
  EXPECT_EQ(*at.key_end(Locations::kRoot, "a"), (Position{2, 15}));
  // An unknown key gives `kNone`, and asking for the end of `kNone` gives null. `Node` relies on
  // this pair to produce an error without a position instead of failing.
  EXPECT_EQ(at.member(Locations::kRoot, "c"), Locations::kNone);
  EXPECT_EQ(at.value_end(Locations::kNone), nullptr);
  EXPECT_TRUE(doc->value["a"].is_null());
}

}  // namespace
}  // namespace movra::json
