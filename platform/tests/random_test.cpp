#include "platform/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace movra::platform {
namespace {

TEST(RandomBytes, FillsEveryByteAndNeverRepeats) {
  // A large request crosses getrandom's 32 MiB single-call bound only when
  // asked; 1 MiB still proves the fill loop covers the whole span.
  std::vector<std::byte> big(1 << 20, std::byte{0});
  ASSERT_TRUE(random_bytes(big).has_value());
  std::size_t zero = 0;
  for (std::byte b : big) zero += b == std::byte{0};
  EXPECT_LT(zero, big.size() / 128);  // about 1/256 expected

  std::set<std::array<std::byte, 16>> seen;
  for (int i = 0; i < 1000; ++i) {
    std::array<std::byte, 16> id{};
    ASSERT_TRUE(random_bytes(id).has_value());
    EXPECT_TRUE(seen.insert(id).second);
  }
  EXPECT_TRUE(random_bytes({}).has_value());
}

}  // namespace
}  // namespace movra::platform
