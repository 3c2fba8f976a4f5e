/*
 * Exercises the version 4 and version 7 generators on freshly drawn random bytes, so the checks
 * cover layout, digits and distinctness; only the version 7 timestamp is compared with an exact
 * value.
 */
#include "core/ids/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace movra::ids {
namespace {

TEST(Uuid, Version4IdsAreDistinctLowerHexWithVersionAndVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 10'000; ++i) {
    auto id = random_uuid_hex();
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(id->size(), 32u);
    for (char c : *id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *id;
    EXPECT_EQ((*id)[12], '4');
    EXPECT_NE(std::string("89ab").find((*id)[16]), std::string::npos) << *id;
    EXPECT_TRUE(seen.insert(*id).second);
  }
}

TEST(Uuid, Version7CarriesItsMillisecondsVersionAndVariant) {
  auto id = new_uuid7(0x0123456789abULL);
  ASSERT_TRUE(id.has_value());
  const std::string text = id->hyphenated();
  ASSERT_EQ(text.size(), 36u);
  // The 48-bit time fills the first 12 hex digits, which take 13 characters with the hyphen.
  EXPECT_EQ(text.substr(0, 13), "01234567-89ab");
  EXPECT_EQ(text[14], '7');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
  EXPECT_EQ(text[8], '-');
  EXPECT_EQ(text[23], '-');
  std::string bare = text;
  std::erase(bare, '-');
  EXPECT_EQ(id->hex(), bare);
  // Same millisecond again, so only the random bits can tell the two ids apart.
  auto other = new_uuid7(0x0123456789abULL);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->hex(), id->hex());
}

}  // namespace
}  // namespace movra::ids
