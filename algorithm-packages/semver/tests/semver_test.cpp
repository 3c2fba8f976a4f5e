/*
 * Pins down which version texts parse, how faults are worded and how versions sort. Tables of
 * accepted and refused texts drive parse_semver and is_canonical_semver together, a third table
 * holds the exact message of read_semver, and an ascending list is compared pair by pair. A last
 * test covers the exception for a text that does not parse.
 */
#include "algorithm-packages/semver/semver.hpp"

#include <gtest/gtest.h>

#include "platform/invariant.hpp"

namespace movra::packages {
namespace {

TEST(SemVer, ParsesAndPrintsExactly) {
  // Covers the edges of the grammar: the largest 64-bit core, a lone "-" as identifier, "0a",
  // which starts with a zero but is not numeric, build "001" with its zeros kept, and a numeric
  // pre-release too long for 64 bits.
  const std::string_view accepted[] = {
      "0.0.0",
      "1.2.3",
      "18446744073709551615.0.0",
      "1.0.0-0",
      "1.0.0-alpha.1",
      "1.0.0-x-y.-.0a",
      "1.0.0+001.build-7",
      "1.0.0-rc.1+sha.5114f85",
      "1.0.0-99999999999999999999999999",
  };
  for (const auto text : accepted) {
    const auto v = parse_semver(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(v->to_string(), text);
    EXPECT_TRUE(is_canonical_semver(text)) << text;
  }
  // The round trip above would not notice parts stored in the wrong field, so the split is checked
  // field by field.
  const auto v = parse_semver("2.10.3-rc.1+b.2");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 2u);
  EXPECT_EQ(v->minor, 10u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"b", "2"}));
}

TEST(SemVer, RefusesEverythingElse) {
  // Most entries are one step from an accepted text, such as 18446744073709551616, one above the
  // largest core, or "rc.01" beside "rc.1".
  const std::string_view refused[] = {
      "",
      "1.0",
      "1",
      "1.0.0.0",
      "01.0.0",
      "1.01.0",
      "1.0.01",
      "v1.0.0",
      " 1.0.0",
      "1.0.0 ",
      "1.0.0-",
      "1.0.0+",
      "1.0.0-a..b",
      "1.0.0-01",
      "1.0.0-a.",
      "1.0.0+a..b",
      "1.0.0-a_b",
      "1.0.0-é",
      "-1.0.0",
      "+1.0.0",
      "1..0",
      "1.0.0-+b",
      "18446744073709551616.0.0",
      "1.0.0+b+c",
      "1.0.0-rc.01",
  };
  for (const auto text : refused) {
    EXPECT_FALSE(parse_semver(text)) << '"' << text << '"';
    EXPECT_FALSE(is_canonical_semver(text)) << text;
  }
}

TEST(SemVer, NamesTheFirstFault) {
  // The wording is compared in full, so a change to a message in the scanner has to be made here
  // too. For the two-byte character C3 A9 the message names the first byte, where scanning stops.
  const struct {
    std::string_view text;
    std::string_view fault;
  } cases[] = {
      {"", "empty string, expected a semver version"},
      {"01.2.3", "invalid leading zero in major version number"},
      {"1.02.3", "invalid leading zero in minor version number"},
      {"1", "unexpected end of input after major version number"},
      {"1.2", "unexpected end of input after minor version number"},
      {"1.2.", "unexpected end of input while parsing patch version number"},
      {"v1.0.0", "unexpected character 'v' while parsing major version number"},
      {"1.0.0 ", "unexpected character byte 0x20 after patch version number"},
      {"1.0.0.0", "unexpected character '.' after patch version number"},
      {"1..0", "unexpected character '.' while parsing minor version number"},
      {"18446744073709551616.0.0", "value of major version number exceeds 18446744073709551615"},
      {"1.0.0-", "empty identifier segment in pre-release identifier"},
      {"1.0.0-a..b", "empty identifier segment in pre-release identifier"},
      {"1.0.0-+b", "empty identifier segment in pre-release identifier"},
      {"1.0.0-rc.01", "invalid leading zero in pre-release identifier"},
      {"1.0.0-a_b", "unexpected character '_' in pre-release identifier"},
      {"1.0.0-\xC3\xA9", "unexpected character byte 0xc3 in pre-release identifier"},
      {"1.0.0+", "empty identifier segment in build metadata"},
      {"1.0.0+b+c", "unexpected character '+' in build metadata"},
  };
  for (const auto& c : cases) {
    const auto v = read_semver(c.text);
    // Must stop the test on a parsed value, because error() may not be called on an expected that
    // holds one.
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error(), c.fault) << c.text;
  }
  EXPECT_EQ(read_semver("1.2.3-rc.1+build.5")->to_string(), "1.2.3-rc.1+build.5");
}

TEST(SemVer, StoreOrderIsPrecedenceThenBytes) {
  // Each text sorts strictly before the next.
  const std::string_view ascending[] = {
      "1.0.0-2",
      "1.0.0-10",
      "1.0.0-99999999999999999999",
      "1.0.0-100000000000000000000",
      "1.0.0-a",
      "1.0.0-a.1",
      "1.0.0-a.b",
      "1.0.0-b",
      "1.0.0",
      "1.0.0+a",
      "1.0.0+b",
      "1.9.9",
      "2.0.0-rc.1",
      "2.0.0",
      "2.0.1",
      "2.1.0",
      "10.0.0",
  };
  // The list puts the shorter of two numbers beyond 64 bits first, and 10.0.0 after 2.1.0, which a
  // plain text sort would get wrong.
  for (std::size_t i = 0; i < std::size(ascending); ++i) {
    EXPECT_EQ(compare_package_versions(ascending[i], ascending[i]), std::strong_ordering::equal);
    // Starting at i + 1 meets each pair once, 136 pairs for the 17 texts. The reverse comparison
    // below shows that swapping the arguments flips the result.
    for (std::size_t j = i + 1; j < std::size(ascending); ++j) {
      EXPECT_EQ(compare_package_versions(ascending[i], ascending[j]), std::strong_ordering::less)
          << ascending[i] << " < " << ascending[j];
      EXPECT_EQ(compare_package_versions(ascending[j], ascending[i]), std::strong_ordering::greater);
    }
  }
  // Build metadata takes no part in precedence.
  EXPECT_EQ(semver_precedence(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")),
            std::strong_ordering::equal);
}

// "1.0" lacks its patch number, so parsing fails and the comparison throws instead of returning an
// order.
TEST(SemVer, UnparsedVersionIsABrokenInvariant) {
  try {
    (void)compare_package_versions("1.0.0", "1.0");
    // Reached when nothing was thrown; without it the test would pass silently in that case.
    FAIL() << "no throw";
  } catch (const InvariantFailure& e) {
    EXPECT_STREQ(e.what(), "validated package version is canonical SemVer");
  }
}

}  // namespace
}  // namespace movra::packages
