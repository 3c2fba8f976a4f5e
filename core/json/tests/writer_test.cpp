#include "core/json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json/reader.hpp"

namespace movra::json {
namespace {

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
    if (std::isfinite(c.value)) {
      auto back = parse(c.shortest);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(back->get<double>(), c.value) << c.shortest;
    }
  }
}

TEST(Writer, EscapesOnlyWhatJsonNeeds) {
  std::string out;
  append_string(out, std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f é", 17));
  EXPECT_EQ(out, "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é\"");
}

TEST(Writer, CompactAndPrettyForms) {
  auto v = parse(R"({"b":[1,-2,3.5,{}],"a":{"x":null,"y":[]},"c":"s"})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(to_compact(*v), R"({"a":{"x":null,"y":[]},"b":[1,-2,3.5,{}],"c":"s"})");
  EXPECT_EQ(to_pretty(*v),
            "{\n  \"a\": {\n    \"x\": null,\n    \"y\": []\n  },\n  \"b\": [\n    1,\n    -2,\n"
            "    3.5,\n    {}\n  ],\n  \"c\": \"s\"\n}");
  EXPECT_EQ(to_pretty(Value::array()), "[]");
  EXPECT_EQ(to_pretty(Value::object()), "{}");
}

TEST(Writer, TextWriterKeepsFieldOrder) {
  TextWriter w;
  w.begin_object().key("z").number(std::uint64_t{1}).key("a").begin_array().number(2.0).null().end_array();
  w.key("m").value(*parse(R"({"k":true,"e":{}})")).end_object();
  EXPECT_EQ(w.text(), R"({"z":1,"a":[2.0,null],"m":{"e":{},"k":true}})");

  TextWriter p(TextWriter::Layout::Pretty);
  p.begin_object().key("b").begin_object().end_object().key("a").begin_array().string("x").end_array();
  p.key("c").value(*parse(R"({"k":[1]})")).end_object();
  EXPECT_EQ(p.text(),
            "{\n  \"b\": {},\n  \"a\": [\n    \"x\"\n  ],\n  \"c\": {\n    \"k\": [\n      1\n    ]\n  }\n}");
}

TEST(Writer, RoundTripsThroughReader) {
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
  EXPECT_EQ(to_canonical(*v).value(), "{\"\":{},\"a\":\"é/\x7f\",\"b\":[1,-2,1.5,100.0,1e+16]}");
  EXPECT_EQ(to_canonical(Value(std::nan(""))).value(), "null");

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
