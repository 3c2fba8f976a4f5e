/*
 * Checks that unsigned 128-bit integers are read and written without rounding, and that other
 * numbers and types are refused with an exact message. The cases sit around 2^64, where the parsed
 * value becomes a double and the digits must come from the text, and around the top of the 128-bit
 * range.
 */
#include "core/json/u128.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"

namespace movra::json {
namespace {

// The text must be an array with at least one element, since items[0] is taken unchecked. The
// source is built over the very text being parsed, because node positions count into it.
Read<UInt128> read_text_u128(std::string_view text) {
  const SourceText source(text);
  return read_text(text, [&](const Node& root) -> Read<UInt128> {
    const Array& items = root->get_ref<const Array&>();
    return read_u128(root.element(0, items[0]), source);
  });
}

TEST(JsonU128, ReadsEveryIntegerExactly) {
  const UInt128 two64 = static_cast<UInt128>(1) << 64;
  struct Case {
    std::string_view text;
    UInt128 value;
  };
  const Case cases[] = {
      {"[0]", 0},
      {"[18446744073709551615]", two64 - 1},
      {"[18446744073709551616]", two64},
      {"[\n  18446744073709551617\n]", two64 + 1},
      {"[340282366920938463463374607431768211455]", kUInt128Max},
  };
  for (const auto& c : cases) {
    const auto read = read_text_u128(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().message();
    EXPECT_TRUE(*read == c.value) << c.text;
    // Cuts the expected digits from the case's own text, from the first digit to the last, which
    // drops brackets and line breaks. This works because each text holds a single number.
    EXPECT_EQ(u128_to_decimal(*read),
              c.text.substr(c.text.find_first_of("0123456789"),
                            c.text.find_last_of("0123456789") - c.text.find_first_of("0123456789") + 1));
  }
}

TEST(JsonU128, RefusesWhatIsNoUnsigned128BitInteger) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // The column is that of the value's last byte: 39 digits after the bracket end at column 40.
  // 2^128 is all digits and so an invalid value, while 1e30 is a whole number but not written as
  // one, which makes it an invalid type.
  const Case cases[] = {
      {"[340282366920938463463374607431768211456]",
       "invalid value: floating point `3.402823669209385e38`, expected u128 at line 1 column 40"},
      {"[-1]", "invalid value: integer `-1`, expected u128 at line 1 column 3"},
      {"[1.5]", "invalid type: floating point `1.5`, expected u128 at line 1 column 4"},
      {"[1e30]", "invalid type: floating point `1e30`, expected u128 at line 1 column 5"},
      {"[-100000000000000000000]", "invalid type: floating point `-1e20`, expected u128 at line 1 column 23"},
      {"[\"1\"]", "invalid type: string \"1\", expected u128 at line 1 column 4"},
  };
  for (const auto& c : cases) {
    const auto read = read_text_u128(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message(), c.message);
  }
}

TEST(JsonU128, DecimalTextAndWriter) {
  EXPECT_FALSE(parse_u128_decimal(""));
  EXPECT_FALSE(parse_u128_decimal("01"));
  EXPECT_FALSE(parse_u128_decimal("+1"));
  EXPECT_TRUE(parse_u128_decimal("0") == UInt128{0});
  TextWriter w;
  w.begin_array().number_u128(kUInt128Max).number_u128(7).end_array();
  EXPECT_EQ(w.text(), "[340282366920938463463374607431768211455,7]");
}

}  // namespace
}  // namespace movra::json
