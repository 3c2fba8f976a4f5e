/*
 * Checks where first_utf8_error places the first fault and how many bytes it counts, with no
 * length when the text ends inside a sequence that could still be completed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/text/utf8.hpp"

namespace movra::text {
namespace {

TEST(Utf8Error, GivesTheMaximalSubpartOfTheFirstFault) {
  struct Case {
    std::string bytes;
    std::size_t index;
    std::optional<std::size_t> length;  // none: cut off by the end
  };
  // In E2 82 41 the first two bytes fit, so the length is 2; A0 can never follow ED, so ED A0
  // gives 1.
  const Case cases[] = {
      {"\xF0\x9F\x41", 0, 2},   {"\xED\xA0\x80", 0, 1},
      {"\xC0\x80", 0, 1},       {"\xE2\x82", 0, std::nullopt},
      {"ab\xE0\x80\xAF", 2, 1}, {"\xF4\x90\x80\x80", 0, 1},
      {"\xF5", 0, 1},           {"\x80", 0, 1},
      {"ok\xE2\x82\x41", 2, 2}, {"\xF0\x9F\x99", 0, std::nullopt},
      {"\xED\xA0", 0, 1},       {"\xC3\xA9\xFF", 2, 1},
  };
  for (const Case& c : cases) {
    const auto e = first_utf8_error(c.bytes);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->index, c.index);
    EXPECT_EQ(e->error_length, c.length);
  }
  EXPECT_FALSE(first_utf8_error("plain \xC3\xA9 \xF0\x9F\x99\x82").has_value());
}

}  // namespace
}  // namespace movra::text
