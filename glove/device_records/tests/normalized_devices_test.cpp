// The listing of glove entries that target source selection reads.
#include "glove/device_records/normalized_devices.hpp"

#include <gtest/gtest.h>

#include "core/json/reader.hpp"

namespace movra {
namespace {

// Runs JSON texts through the parser into normalized_glove_devices and checks either the listing
// or the refusal text. This helper turns an array text into values; a text that does not parse
// records a failure and yields an empty list, so a missing result is never dereferenced. The first
// test covers which entries are kept, the second how a bad entry ends the call.
std::vector<json::Value> devices(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? parsed->get<std::vector<json::Value>>() : std::vector<json::Value>{};
}

// Six entries go in and two come out. The capitalised "Glove" shows that the match is case
// sensitive, and the bare 5 that an entry need not be an object.
TEST(NormalizedGloveDevices, OnlyEntriesOfTypeGloveWithTheirNameAndOmitFlag) {
  auto listed = normalized_glove_devices(devices(R"([
    {"type": "robot", "source": "robot.a"},
    {"type": "Glove", "source": "glove.b.left"},
    5,
    {"source": "glove.c.left"},
    {"type": "glove", "source": "glove.L1.left", "name": "L1", "omit": true},
    {"type": "glove", "source": "glove.~.right", "name": 5, "omit": 1}
  ])"));
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2U);
  EXPECT_EQ((*listed)[0].source.id().text(), "glove.L1.left");
  EXPECT_EQ((*listed)[0].name, "L1");
  EXPECT_TRUE((*listed)[0].omit);
  EXPECT_EQ((*listed)[1].source.side(), GloveSide::Right);
  EXPECT_FALSE((*listed)[1].name);
  EXPECT_FALSE((*listed)[1].omit);
}

TEST(NormalizedGloveDevices, FirstBadGloveEntryStopsTheListing) {
  struct Case {
    const char* entries;
    const char* error;
  };
  // In the first case a good glove precedes the bad one, yet the call still returns only the
  // error.
  const Case cases[] = {
      {R"([{"type": "glove", "source": "glove.a.left"}, {"type": "glove"}])",
       "normalized glove device requires source"},
      {R"([{"type": "glove", "source": 7}])", "normalized glove device requires source"},
      {R"([{"type": "glove", "source": "glove.a b.left"}])", "invalid identifier segment: glove.a b.left"},
      {R"([{"type": "glove", "source": "glove/a.left"}])", "invalid identifier segment: glove/a.left"},
      {R"([{"type": "glove", "source": ""}])", "invalid identifier segment: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries);
    auto listed = normalized_glove_devices(devices(c.entries));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), c.error);
  }
  // A text that is an identifier but not a glove source gives the glove
  // source's own refusal.
  auto wrong_form = normalized_glove_devices(devices(R"([{"type": "glove", "source": "robot.a"}])"));
  // The exact wording is left open, so the glove source's text can change without breaking this
  // test.
  ASSERT_FALSE(wrong_form);
  EXPECT_FALSE(wrong_form.error().empty());
  EXPECT_NE(wrong_form.error(), kNormalizedGloveRequiresSource);
}

}  // namespace
}  // namespace movra
