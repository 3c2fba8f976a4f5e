/*
 * Checks version parsing, normalisation and ordering through the public interface of
 * Pep440Version. One table pairs spellings with their normal forms, one lists texts that parse
 * must refuse, and a third holds versions in ascending order whose neighbours are compared both
 * ways. The order tests build their operands with a helper that reports a text it cannot parse and
 * carries on.
 */
#include "core/version/pep440.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace movra::version {
namespace {

Pep440Version v(std::string_view text) {
  auto parsed = Pep440Version::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed parse is recorded
  // above and version 0 stands in; dereferencing the empty optional would be undefined.
  return parsed ? *parsed : *Pep440Version::parse("0");
}

TEST(Pep440, AcceptsTheStandardsSpellingsAndNormalisesThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.2.3", "1.2.3"},
      {"1.2.3rc1", "1.2.3rc1"},
      {"1!2.0", "1!2.0"},
      {"1.0.post1", "1.0.post1"},
      {"1.0-1", "1.0.post1"},
      {"1.0.dev0", "1.0.dev0"},
      {"1.0+local.7", "1.0+local.7"},
      {"v1.0", "1.0"},
      {"1.0RC1", "1.0rc1"},
      {"1.0-alpha.2", "1.0a2"},
      {"1.0_beta", "1.0b0"},
      {"1.0c3", "1.0rc3"},
      {"1.0pre4", "1.0rc4"},
      {"1.0.preview-5", "1.0rc5"},
      {"1.0-r", "1.0.post0"},
      {"1.0rev2", "1.0.post2"},
      {"1.0a1-2", "1.0a1.post2"},
      {"1.0-dev", "1.0.dev0"},
      {"01.002", "1.2"},
      {"0!1.0", "1.0"},
      {" 2.0\n", "2.0"},
      {"1.0+Ubuntu-1_02", "1.0+ubuntu.1.2"},
      {"V1.0A1.POST2.DEV3", "1.0a1.post2.dev3"},
      {"123456789012345678901234567890.1", "123456789012345678901234567890.1"},
  };
  for (const auto& [text, normal] : cases) {
    auto parsed = Pep440Version::parse(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(parsed->normalized(), normal) << text;
    // The stored text keeps what normalisation drops: " 2.0\n" must come back with its space and
    // line break.
    EXPECT_EQ(parsed->text(), text);
  }
}

TEST(Pep440, RefusesWhatIsNoVersion) {
  for (std::string_view text : {"",        " ",
                                "latest",  "1.0+",
                                "1..0",    "1.0.",
                                ".1",      "v",
                                "1.0-",    "1.0+a..b",
                                "1.0+a b", "1!",
                                "!1",      "1.0.post1.post2",
                                "1.0a1a2", "1.0dev1.post1",
                                "1.0 a1",  "vv1",
                                "1.0+_x",  "1.0.x",
                                "1,0"}) {
    // "1.0." fails because the release loop steps back to the last dot and leaves it unread;
    // "1.0dev1.post1" fails because the post part is tried before the dev part.
    EXPECT_FALSE(Pep440Version::parse(text).has_value()) << '"' << text << '"';
  }
}

TEST(Pep440, OrdersAsTheStandardDoes) {
  const std::vector<std::string_view> ascending = {"1.0.dev0",    "1.0a1.dev1",
                                                   "1.0a1",       "1.0a1.post1.dev1",
                                                   "1.0a1.post1", "1.0b2",
                                                   "1.0rc1",      "1.0",
                                                   "1.0+abc",     "1.0+abc.5",
                                                   "1.0+5",       "1.0.post1.dev0",
                                                   "1.0.post1",   "1.0.post1+local",
                                                   "1.1.dev1",    "1.1",
                                                   "2.0",         "1!0.1"};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(v(ascending[i]), v(ascending[i + 1])) << ascending[i] << " < " << ascending[i + 1];
    // The swapped operands take the other side of each branch in operator<=>, such as the zero
    // padding of the shorter release.
    EXPECT_GT(v(ascending[i + 1]), v(ascending[i]));
  }
  EXPECT_EQ(v("1.0"), v("1.0.0"));
  EXPECT_EQ(v("1.0"), v("v1.0.0.0"));
  EXPECT_EQ(v("1.0RC1"), v("1.0-c1"));
  EXPECT_EQ(v("1.0-1"), v("1.0.post1"));
  // "+0" is a label with one numeric part, so it ranks above no label even though its number is
  // zero.
  EXPECT_NE(v("1.0"), v("1.0+0"));
  // Compared as text, 9 would follow 10; the shorter digit string is the smaller number.
  EXPECT_LT(v("9.0"), v("10.0"));
  EXPECT_LT(v("1.0+9"), v("1.0+10"));
}

}  // namespace
}  // namespace movra::version
