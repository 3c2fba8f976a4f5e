/*
 * Holds the writer's output byte for byte against slow, plain reference versions and against fixed
 * texts. Floats are compared with reference_double over a large set of hard values, and strings
 * with reference_string for every byte at many places. Writing token by token must give the same
 * text as writing a whole value, in both layouts and both float styles. The other tests fix
 * layout, member order, the round trip through the reader and what the canonical form refuses.
 */
#include "core/json/writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.hpp"

namespace movra::json {
namespace {

// The float text the writer has always produced, written the plain way:
// the library's shortest scientific digits, laid out again.
std::string reference_double(double value, FloatStyle style) {
  // JSON has no number for infinity or NaN, so both become null, and a NaN's sign is lost.
  if (!std::isfinite(value)) return "null";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // The longest shortest-form text, such as -2.2250738585072014e-308, has 24 characters, so
  // to_chars always has room here and its error code is not looked at.
  char sci[40];
  const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  std::string out;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  // Collects the significant digits without the point: 1.001125e+03 gives 1001125, and the
  // exponent alone then decides where the point goes.
  std::string digits;
  for (; p != res.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits += *p;
  }
  int exp = 0;
  // from_chars takes a leading minus but not a plus, while to_chars writes e+16, so the plus is
  // stepped over by hand.
  std::from_chars(p + 1 + (p[1] == '+'), res.ptr, exp);
  const int n = static_cast<int>(digits.size());
  // Exponents 0 to 15 are written without an exponent. 1001.125 has digits 1001125 and exponent 3,
  // so the point goes after four digits; 1e15 has one digit and gets 15 zeros and ".0", which
  // keeps it a float when read back.
  if (exp >= 0 && exp <= 15) {
    if (n <= exp + 1) return out + digits + std::string(exp + 1 - n, '0') + ".0";
    return out + digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  }
  // The point moves left by adding zeros: 1e-5 gets four of them and becomes 0.00001. 1e-6 is past
  // the limit and keeps its exponent.
  if (exp < 0 && exp >= -5) return out + "0." + std::string(-exp - 1, '0') + digits;
  out += digits[0];
  if (n > 1) out += "." + digits.substr(1);
  out += 'e';
  if (exp < 0) {
    out += '-';
  } else if (style == FloatStyle::Canonical) {
    // The two styles differ only here: 1e16 is written 1e16 in the shortest style and 1e+16 in the
    // canonical one. Negative exponents look the same in both.
    out += '+';
  }
  // Going through an int drops the padding of to_chars, so e-07 comes out as e-7.
  return out + std::to_string(exp < 0 ? -exp : exp);
}

double from_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// Doubles where float printing goes wrong: every power of ten a double can
// come near and its neighbours, both ends of every binary exponent (where
// the gap below a value halves), integers whose rounding interval ends on a
// shorter decimal, short decimals, and random doubles of every kind.
std::vector<double> awkward_doubles() {
  std::vector<double> values;
  // Adds the value and three doubles on each side of it. Steps below stop at zero and steps above
  // stop at infinity, so the ends of the range need no special case.
  const auto with_neighbours = [&values](double x) {
    double below = x;
    double above = x;
    for (int i = 0; i < 3; ++i) {
      below = std::nextafter(below, 0.0);
      above = std::nextafter(above, std::numeric_limits<double>::infinity());
      values.insert(values.end(), {below, above});
    }
    values.push_back(x);
  };
  // The range runs past both ends on purpose: 1e-325 reads as zero and 1e309 as infinity, so their
  // neighbours are the smallest and the largest doubles.
  for (int p = -325; p <= 309; ++p) with_neighbours(std::strtod(("1e" + std::to_string(p)).c_str(), nullptr));
  // The fixed seed gives the same random sequence on each run, so a mismatch can be reproduced.
  std::mt19937_64 random(20240611);
  // Goes through each biased exponent from 0, the subnormals, to 2046; 2047 would be infinity or
  // NaN.
  for (std::uint64_t biased = 0; biased < 2047; ++biased) {
    // Fractions 0, 1 and 2 are the low end of the exponent's range and 2^52 - 1 the high end. The
    // shift by 12 leaves 52 random bits, so the fraction cannot spill into the exponent.
    for (const std::uint64_t fraction : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2},
                                         (std::uint64_t{1} << 52) - 1, random() >> 12}) {
      values.push_back(from_bits(biased << 52 | fraction));
    }
  }
  // Each round adds five values, two million in all.
  for (int i = 0; i < 400000; ++i) {
    // Bit patterns of all magnitudes (and some non-finite ones) ...
    values.push_back(from_bits(random()));
    // ... magnitudes from 1e-37 to 1e23, where most numbers are ...
    values.push_back(from_bits((900 + random() % 200) << 52 | random() >> 12));
    // ... decimals of up to 17 digits ...
    const std::uint64_t digits = random() % 100000000000000000;
    // The divisor runs from 10^0 to 10^22, the largest power of ten that a double holds exactly.
    values.push_back(static_cast<double>(digits) / std::pow(10.0, static_cast<double>(random() % 23)));
    values.push_back(static_cast<double>(random() % 100000000) /
                     std::pow(10.0, static_cast<double>(random() % 23)));
    // ... and integers of 2^50 to 2^60, whose interval ends can be integers.
    values.push_back(static_cast<double>((random() >> 4) >> (random() % 10)));
  }
  return values;
}

TEST(Writer, DoublesMatchTheReferenceText) {
  const double lowest = std::numeric_limits<double>::lowest();
  std::vector<double> values = {
      0.0,
      -0.0,
      std::numeric_limits<double>::denorm_min(),
      -std::numeric_limits<double>::denorm_min(),
      std::numeric_limits<double>::min(),
      std::nextafter(std::numeric_limits<double>::min(), 0.0),
      std::numeric_limits<double>::max(),
      lowest,
      std::numeric_limits<double>::epsilon(),
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::quiet_NaN(),
      -std::numeric_limits<double>::quiet_NaN(),
      1.0,
      -1.0,
      0.1,
      0.1 + 0.2,
      1001.125,
      9007199254740992.0,   // 2^53
      9007199254740993.0,   // rounds to 2^53
      18014398509481988.0,  // an odd multiple of 4 whose interval ends on 18014398509481990, excluded
      72057594037928608.0,  // its interval starts on 72057594037928600, included
      1e23,
      5e-324,
      1.7976931348623157e308,
      2.2250738585072014e-308,
      0x1p-37,
      0x1p-38,
      0x1p56,
      0x1p57,
  };
  const std::vector<double> sweep = awkward_doubles();
  values.insert(values.end(), sweep.begin(), sweep.end());
  int mismatches = 0;
  for (const double value : values) {
    for (const FloatStyle style : {FloatStyle::Shortest, FloatStyle::Canonical}) {
      const std::string expected = reference_double(value, style);
      // Starting from "x" shows that append_double adds to the string and leaves what is there
      // alone.
      std::string appended = "x";
      append_double(appended, value, style);
      if (appended == "x" + expected && format_double(value, style) == expected) continue;
      ADD_FAILURE() << "bits " << std::bit_cast<std::uint64_t>(value) << ": " << appended.substr(1)
                    << " instead of " << expected;
      // Ends the test at the tenth mismatch, so that one broken rule does not flood the log with
      // millions of lines.
      ASSERT_LT(++mismatches, 10);
    }
  }
}

TEST(Writer, DoublesShortestWithFractionOrExponent) {
  struct Case {
    double value;
    const char* shortest;
    const char* canonical;
  } cases[] = {
      {3.0, "3.0", "3.0"},
      {1.5, "1.5", "1.5"},
      {-0.0, "-0.0", "-0.0"},
      {0.0, "0.0", "0.0"},
      {100.0, "100.0", "100.0"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {1e16, "1e16", "1e+16"},
      {0.00001, "0.00001", "0.00001"},
      {0.000001, "1e-6", "1e-6"},
      {123.456e-10, "1.23456e-8", "1.23456e-8"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {-2.5e300, "-2.5e300", "-2.5e+300"},
      {123456.789, "123456.789", "123456.789"},
      {std::numeric_limits<double>::infinity(), "null", "null"},
      {std::nan(""), "null", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(c.value), c.shortest);
    EXPECT_EQ(format_double(c.value, FloatStyle::Canonical), c.canonical);
    // Non-finite values are written as null, which cannot be read back as a number.
    if (std::isfinite(c.value)) {
      auto back = parse(c.shortest);
      ASSERT_TRUE(back.has_value());
      // This compares with ==, for which -0.0 and 0.0 are equal; the text checks above are what
      // hold the sign of zero.
      EXPECT_EQ(back->get<double>(), c.value) << c.shortest;
    }
  }
}

TEST(Writer, EscapesOnlyWhatJsonNeeds) {
  std::string out;
  // The length counts bytes: é takes two in UTF-8, which makes 17. The slash and 0x7f need no
  // escape and must come out unchanged.
  append_string(out, std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f é", 17));
  EXPECT_EQ(out, "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é\"");
}

// JSON's escapes as the writer has always written them, one byte at a time.
std::string reference_string(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for control
    // bytes below; the cast prevents that.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

TEST(Writer, StringsEscapeEveryControlByteAndPassTheRest) {
  // Includes the zero byte and bytes that are not valid UTF-8, which append_string passes on as
  // they are; only the canonical form refuses them.
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
  const std::string texts[] = {
      "",
      every_byte,
      std::string(1, '\0'),
      "\"",
      "\\",
      "\"quoted\" at both ends\\",
      "a long run without anything to escape, then one\n and another run of plain text",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 / \x7f",
      std::string(100, '\x1f') + std::string(100, 'x'),
  };
  for (const std::string& text : texts) {
    const std::string expected = reference_string(text);
    std::string appended = "x";
    append_string(appended, text);
    EXPECT_EQ(appended, "x" + expected);
    // Writing the text twice also checks that a comma goes between two strings, whatever they end
    // with.
    EXPECT_EQ(TextWriter().begin_array().string(text).string(text).end_array().text(),
              "[" + expected + "," + expected + "]");
    EXPECT_EQ(TextWriter().begin_object().key(text).null().end_object().text(), "{" + expected + ":null}");
    EXPECT_EQ(to_compact(Value::object({{text, text}})), "{" + expected + ":" + expected + "}");
  }
  // Every byte at every place of texts of 1 to 17 bytes, among bytes next
  // to the escaped ones. Each text ends its own allocation, so that a
  // sanitizer sees a read past it.
  int mismatches = 0;
  for (int c = 0; c < 256; ++c) {
    // '!' and '#' are the codes on either side of the quote, '[' and ']' those around the
    // backslash, and the space is the first code above the control bytes. The last two have the
    // top bit set, where signed and unsigned comparisons differ.
    for (const char neighbour : {'x', ' ', '!', '#', '[', ']', '\x80', '\xff'}) {
      for (std::size_t size = 1; size <= 17; ++size) {
        // Sizes 1 to 17 give 153 places, so the whole sweep tries 256 * 8 * 153 = 313344 texts.
        for (std::size_t at = 0; at < size; ++at) {
          std::string text(size, neighbour);
          text[at] = static_cast<char>(c);
          const auto exact = std::make_unique<char[]>(size);
          std::copy(text.begin(), text.end(), exact.get());
          std::string appended;
          append_string(appended, std::string_view(exact.get(), size));
          if (appended == reference_string(text)) continue;
          ADD_FAILURE() << "byte " << c << " at " << at << " of " << size << " among '" << neighbour
                        << "': " << appended;
          ASSERT_LT(++mismatches, 10);
        }
      }
    }
  }
}

// Writes `v` token by token, as a record's write_json does; arrays of floats
// (and empty ones) with number_array.
void write_tokens(TextWriter& w, const Value& v) {
  switch (v.type()) {
    case Value::value_t::object:
      w.begin_object();
      for (const auto& [k, member] : v.get_ref<const Object&>()) {
        w.key(k);
        write_tokens(w, member);
      }
      w.end_object();
      break;
    case Value::value_t::array:
      // all_of also holds when there are no elements, so an empty array takes this path. One
      // integer among the floats sends the array down the general path, which keeps it an integer.
      if (std::all_of(v.begin(), v.end(), [](const Value& e) { return e.is_number_float(); })) {
        std::vector<double> numbers;
        for (const auto& element : v) numbers.push_back(element.get<double>());
        w.number_array(numbers);
        break;
      }
      w.begin_array();
      for (const auto& element : v.get_ref<const Array&>()) write_tokens(w, element);
      w.end_array();
      break;
    // Unsigned values need their own case: 18446744073709551615 does not fit a signed 64-bit
    // integer.
    case Value::value_t::number_unsigned:
      w.number(v.get<std::uint64_t>());
      break;
    case Value::value_t::number_integer:
      w.number(v.get<std::int64_t>());
      break;
    case Value::value_t::number_float:
      w.number(v.get<double>());
      break;
    case Value::value_t::string:
      w.string(v.get_ref<const std::string&>());
      break;
    case Value::value_t::boolean:
      w.boolean(v.get<bool>());
      break;
    // Parsed documents leave only null for this case.
    default:
      w.null();
  }
}

TEST(Writer, TextWriterTokensLayOutAsTheValueForms) {
  const char* documents[] = {
      "[]",
      "{}",
      "-0.0",
      R"("s")",
      "[[[]],[{}],{},[[1,[2,{}]],[]]]",
      R"({"a":{"b":{"c":{"d":[true,false,null]}}},"e":[],"f":{},"g":[{"h":[{}]}]})",
      R"([18446744073709551615,-9223372036854775808,0,-1,1e300,-2.5e-300,0.5,1e16])",
      R"({"a":[1,2,3],"b":[[4],[5,[6,[7]]]],"c":{"x":"\n","y":"\u0001"}})",
      R"([[0.5,-0.0,1e-7],{"p":[1.5],"q":[[],[2.5,3.5]]},[1e16,0.25]])",
  };
  for (const char* document : documents) {
    const auto parsed = parse(document);
    ASSERT_TRUE(parsed.has_value()) << document << ": " << parsed.error().message();
    const Value& v = *parsed;
    for (const auto layout : {TextWriter::Layout::Compact, TextWriter::Layout::Pretty}) {
      for (const auto floats : {FloatStyle::Shortest, FloatStyle::Canonical}) {
        // The same value is written three ways: by the free function, token by token, and by
        // value() in one call. All three must agree to the byte.
        const std::string expected =
            layout == TextWriter::Layout::Compact ? to_compact(v, floats) : to_pretty(v, floats);
        TextWriter tokens(layout, floats);
        write_tokens(tokens, v);
        EXPECT_EQ(tokens.text(), expected) << document;
        TextWriter whole(layout, floats);
        whole.value(v);
        EXPECT_EQ(whole.text(), expected) << document;
      }
    }
  }
}

TEST(Writer, CompactAndPrettyForms) {
  auto v = parse(R"({"b":[1,-2,3.5,{}],"a":{"x":null,"y":[]},"c":"s"})");
  ASSERT_TRUE(v.has_value());
  // Members come out sorted by key, not in the order of the text, so "a" precedes "b" here.
  EXPECT_EQ(to_compact(*v), R"({"a":{"x":null,"y":[]},"b":[1,-2,3.5,{}],"c":"s"})");
  // Empty arrays and objects stay on one line even in the pretty layout.
  EXPECT_EQ(to_pretty(*v),
            "{\n  \"a\": {\n    \"x\": null,\n    \"y\": []\n  },\n  \"b\": [\n    1,\n    -2,\n"
            "    3.5,\n    {}\n  ],\n  \"c\": \"s\"\n}");
  EXPECT_EQ(to_pretty(Value::array()), "[]");
  EXPECT_EQ(to_pretty(Value::object()), "{}");
}

TEST(Writer, TextWriterKeepsFieldOrder) {
  TextWriter w;
  // Keys written by hand keep the order of the calls, so "z" stays before "a". The object passed
  // to value() below is sorted by its own keys, which puts "e" before "k".
  w.begin_object().key("z").number(std::uint64_t{1}).key("a").begin_array().number(2.0).null().end_array();
  w.key("m").value(*parse(R"({"k":true,"e":{}})")).end_object();
  EXPECT_EQ(w.text(), R"({"z":1,"a":[2.0,null],"m":{"e":{},"k":true}})");

  TextWriter p(TextWriter::Layout::Pretty);
  p.begin_object().key("b").begin_object().end_object().key("a").begin_array().string("x").end_array();
  // A whole value written inside an open object continues at that object's depth, so "k" is
  // indented by four spaces.
  p.key("c").value(*parse(R"({"k":[1]})")).end_object();
  EXPECT_EQ(p.text(),
            "{\n  \"b\": {},\n  \"a\": [\n    \"x\"\n  ],\n  \"c\": {\n    \"k\": [\n      1\n    ]\n  }\n}");
}

TEST(Writer, RoundTripsThroughReader) {
  // Holds the largest unsigned and the smallest signed 64-bit integer, which would lose digits if
  // they passed through a double, and a zero character, which must not end the string.
  const char* text =
      R"({"a":[true,false,null,18446744073709551615,-9223372036854775808,1e-7,"\u0000é"],"b":{}})";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  auto again = parse(to_compact(*v));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(to_compact(*again), to_compact(*v));
  EXPECT_EQ(to_compact(*v),
            R"({"a":[true,false,null,18446744073709551615,-9223372036854775808,1e-7,"\u0000é"],"b":{}})");
}

TEST(Writer, CanonicalTextIsCompactSortedAndRefusesWhatNoReaderGives) {
  auto v = parse(R"({"b":[1,-2,1.50,1E2,1e16],"a":"\u00e9\/\u007f","":{}})");
  ASSERT_TRUE(v.has_value());
  // Spelling is made uniform: 1.50 loses its zero, 1E2 becomes 100.0 and stays a float, and the
  // escapes for é, the slash and 0x7f become plain bytes. The empty key sorts first.
  EXPECT_EQ(to_canonical(*v).value(), "{\"\":{},\"a\":\"é/\x7f\",\"b\":[1,-2,1.5,100.0,1e+16]}");
  EXPECT_EQ(to_canonical(Value(std::nan(""))).value(), "null");

  // 0xff can never begin a UTF-8 sequence and is invalid, while 0xc3 begins one of two bytes and
  // is incomplete at the end of the text. The second case has its fault in a key and the third
  // lies inside an array, so neither place is passed over.
  const struct {
    Value value;
    const char* error;
  } refused[] = {
      {Value(std::string("a\xff")),
       "canonical JSON holds a string that is not UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {Value::object({{std::string("k\xc3"), 1}}),
       "canonical JSON holds a string that is not UTF-8: incomplete utf-8 byte sequence from index 1"},
      {Value::array({1, Value::binary({1, 2})}), "canonical JSON cannot hold a binary or discarded value"},
  };
  for (const auto& c : refused) EXPECT_EQ(to_canonical(c.value).error(), c.error);
}

}  // namespace
}  // namespace movra::json
