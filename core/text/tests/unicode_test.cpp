#include "core/text/unicode.hpp"

#include <gtest/gtest.h>

namespace movra::text {
namespace {

TEST(Unicode, NfcComposesAndCaseFoldIsFull) {
  EXPECT_EQ(nfc("e\xCC\x81"), "\xC3\xA9");  // e + U+0301 -> U+00E9
  EXPECT_EQ(nfc("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(nfc("a/b"), "a/b");
  EXPECT_EQ(nfc("x\xff"), "x\xEF\xBF\xBD");      // ill-formed bytes become U+FFFD
  EXPECT_EQ(case_fold("ABC\xC3\x9F"), "abcss");  // U+00DF folds to "ss"
  EXPECT_EQ(case_fold("I"), "i");                // no Turkic dotless i
}

}  // namespace
}  // namespace movra::text
