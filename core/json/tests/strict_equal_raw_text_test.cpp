/*
 * Pins down the source slice that parsed locations give for a member, an element or the root, and
 * the rules by which strict_equal tells values apart. The raw text cases walk from the root to a
 * location and cut the slice from the same text that was parsed. The equality cases build values
 * directly or through the parser, so that number kind, signedness, member order and float corner
 * cases can each be set alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "core/json/reader.hpp"
#include "core/json/value.hpp"

namespace movra::json {
namespace {

TEST(RawText, GivesTheBytesOfOneMemberValueAsWritten) {
  const std::string text = R"({"a": [1, 2] , "b":1, "c" : {"x": "y\n"}, "d":-1.50e3})";
  auto doc = parse_with_locations(text);
  ASSERT_TRUE(doc.has_value());
  const Locations& at = *doc->locations;
  // The slice ends with the closing bracket; the blank before the comma is left out.
  EXPECT_EQ(at.raw_text(text, at.member(Locations::kRoot, "a")), "[1, 2]");
  EXPECT_EQ(at.raw_text(text, at.member(Locations::kRoot, "b")), "1");
  EXPECT_EQ(at.raw_text(text, at.member(Locations::kRoot, "c")), R"({"x": "y\n"})");
  EXPECT_EQ(at.raw_text(text, at.member(at.member(Locations::kRoot, "c"), "x")), R"("y\n")");
  EXPECT_EQ(at.raw_text(text, at.member(Locations::kRoot, "d")), "-1.50e3");
  EXPECT_EQ(at.raw_text(text, at.element(at.member(Locations::kRoot, "a"), 1)), "2");
  EXPECT_EQ(at.raw_text(text, Locations::kRoot), text);
  // Looking up an absent member gives a location whose text is empty, so no check is needed in
  // between.
  EXPECT_EQ(at.raw_text(text, at.member(Locations::kRoot, "missing")), "");
}

TEST(RawText, RepeatedKeyGivesTheKeptValue) {
  // Blanks around the root stay out of its slice, while those inside it are kept.
  const std::string text = "\n {\"a\":1,\n\"a\":  true }  ";
  auto doc = parse_with_locations(text);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->locations->raw_text(text, doc->locations->member(Locations::kRoot, "a")), "true");
  EXPECT_EQ(doc->locations->raw_text(text, Locations::kRoot), "{\"a\":1,\n\"a\":  true }");
}

TEST(StrictEqual, TellsIntegersFromFloatsAtEveryDepth) {
  // Dereferences the result unchecked, so only well-formed literals may be passed.
  const auto parsed = [](std::string_view t) { return *parse(t); };
  EXPECT_TRUE(Value(1) == Value(1.0));  // the hazard strict_equal exists for
  EXPECT_FALSE(strict_equal(Value(1), Value(1.0)));
  EXPECT_FALSE(strict_equal(parsed(R"({"a":[1]})"), parsed(R"({"a":[1.0]})")));
  EXPECT_TRUE(
      strict_equal(parsed(R"({"a":[1,{"b":null}],"c":"x"})"), parsed(R"({"c":"x","a":[1,{"b":null}]})")));
  EXPECT_FALSE(strict_equal(parsed(R"({"a":1})"), parsed(R"({"b":1})")));
  EXPECT_FALSE(strict_equal(parsed(R"({"a":1})"), parsed(R"({"a":1,"b":1})")));
  EXPECT_FALSE(strict_equal(parsed("[1,2]"), parsed("[2,1]")));
  EXPECT_FALSE(strict_equal(Value("1"), Value(1)));
  EXPECT_FALSE(strict_equal(Value(nullptr), Value(false)));
  // One integer held signed and unsigned.
  EXPECT_TRUE(strict_equal(Value(std::int64_t{5}), Value(std::uint64_t{5})));
  EXPECT_TRUE(strict_equal(Value(std::int64_t{-5}), Value(std::int64_t{-5})));
  // -1 and 2^64 - 1 have the same 64 bits, so comparing after a plain conversion would call them
  // equal. The next pair, 2^63 and -2^63, is the same trap.
  EXPECT_FALSE(strict_equal(Value(std::int64_t{-1}), Value(std::numeric_limits<std::uint64_t>::max())));
  EXPECT_FALSE(strict_equal(Value(std::uint64_t{1} << 63), Value(std::numeric_limits<std::int64_t>::min())));
  // Floats: the sign of zero counts, NaN equals NaN.
  EXPECT_FALSE(strict_equal(Value(-0.0), Value(0.0)));
  EXPECT_TRUE(strict_equal(Value(std::nan("")), Value(std::nan(""))));
  EXPECT_TRUE(strict_equal(Value(5.0), Value(5.0)));
}

}  // namespace
}  // namespace movra::json
