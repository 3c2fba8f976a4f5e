/*
 * Compares digests with fixed known answers, then tries the hex check on one real digest and
 * altered copies of it. In the first test a single hasher serves two rounds, so the last assertion
 * relies on the finish before it.
 */
#include "core/digest/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace movra::digest {
namespace {

TEST(Sha256, KnownAnswersInOneCallAndInPieces) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A million 'a', fed in uneven pieces: the streaming form meets the one-call form.
  const std::string million(1'000'000, 'a');
  Sha256 hasher;
  for (std::size_t at = 0; at < million.size();) {
    // Pieces are 1, 2, 4 and so on up to 2048 bytes, then 3 at offset 4095; the minimum cuts the
    // last one to fit.
    const std::size_t n = std::min<std::size_t>(million.size() - at, 1 + at % 4093);
    hasher.update(std::string_view(million).substr(at, n));
    at += n;
  }
  EXPECT_EQ(hasher.finish_hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // finish() starts over.
  hasher.update("abc");
  EXPECT_EQ(hasher.finish_hex(), sha256_hex("abc"));
}

TEST(Sha256, HexDigestShape) {
  const std::string good = sha256_hex("x");
  EXPECT_TRUE(is_sha256_hex(good, true));
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(is_sha256_hex(upper, false));
  // Holds only because this digest contains letters, since upper-casing leaves digits alone.
  EXPECT_FALSE(is_sha256_hex(upper, true));
  EXPECT_FALSE(is_sha256_hex(good.substr(1), false));
  EXPECT_FALSE(is_sha256_hex(good + "0", false));
  // Still 64 characters long, so only the digit test can refuse it.
  EXPECT_FALSE(is_sha256_hex("g" + good.substr(1), false));
}

}  // namespace
}  // namespace movra::digest
