// Provider ids: trimmed of Unicode white space at both ends, never blank.

#include "core/registry/provider_id.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace movra {
namespace {

struct TrimCase {
  const char* given;
  const char* expected;
};

TEST(ProviderIdTest, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  const TrimCase cases[] = {
      {"glove", "glove"},
      {"  glove.serial\t\n", "glove.serial"},
      {"\u00A0glove\u3000", "glove"},                        // no-break space, ideographic space
      {"\u2028\u0085algorithms\u205F\u1680", "algorithms"},  // line separator, NEL, math space, ogham
      {"\v\f\r glove \r\f\v", "glove"},
      {" my module ", "my module"},                // inner white space stays
      {"\u200Bglove\uFEFF", "\u200Bglove\uFEFF"},  // not White_Space: kept
      {" \xC2 ", "\xC2"},                          // a cut-off sequence is text, not white space
      {"\xC0\xA0x", "\xC0\xA0x"},                  // an overlong space is not a space
  };
  for (const auto& c : cases) {
    auto id = ProviderId::create(c.given);
    ASSERT_TRUE(id.has_value()) << c.given;
    EXPECT_EQ(id->text(), c.expected) << c.given;
  }
}

TEST(ProviderIdTest, RefusesBlankTextKeepingItUntrimmed) {
  for (const char* blank : {"", " ", "\t\n", "\u3000\u00A0 ", "\u2029"}) {
    auto id = ProviderId::create(blank);
    ASSERT_FALSE(id.has_value()) << blank;
    EXPECT_EQ(id.error().text, blank);
  }
  EXPECT_EQ(ProviderId::create(" \t").error().diagnostic(), "InvalidProviderId(\" \\t\")");
}

TEST(ProviderIdTest, ComparesAndDisplaysAsItsText) {
  const auto a = ProviderId::create(" glove ").value();
  const auto b = ProviderId::create("glove").value();
  const auto c = ProviderId::create("glove.serial").value();
  EXPECT_EQ(a, b);
  EXPECT_LT(b, c);
  EXPECT_NE(ProviderId::create("Glove").value(), b);
  std::ostringstream out;
  out << a;
  EXPECT_EQ(out.str(), "glove");
}

}  // namespace
}  // namespace movra
