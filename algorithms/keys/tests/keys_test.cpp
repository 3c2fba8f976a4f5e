// The joining rule and the two progress key builders.
#include "algorithms/keys/keys.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>
#include <vector>

namespace movra::algorithms {
namespace {

TEST(DataKeyTest, JoinsOrReportsTheFirstRefusedSegment) {
  struct Case {
    std::vector<std::string_view> segments;
    std::expected<std::string, InvalidDataKey> expected;
  };
  // The two refusing orders pin down that the first bad segment wins: "a", "", "b/c" reports the
  // empty one, while "a", "b/c", "" reports "b/c". An empty list is no refusal and joins to an
  // empty text.
  const std::vector<Case> cases = {
      {{"a", "", "b/c"}, std::unexpected(InvalidDataKey{""})},
      {{"a", "b/c", ""}, std::unexpected(InvalidDataKey{"b/c"})},
      {{"/"}, std::unexpected(InvalidDataKey{"/"})},
      {{"~", "...", "a b", "\xc3\xa9"}, "~/.../a b/\xc3\xa9"},
      {{"one"}, "one"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    // The first segment labels a failing case; the empty list has none, so it must not be indexed.
    EXPECT_EQ(data_key(c.segments), c.expected) << (c.segments.empty() ? "" : c.segments[0]);
  }
  // The quote is escaped and the slash is not.
  EXPECT_EQ(InvalidDataKey{"b/\"c"}.debug(), R"(InvalidDataKey { segment: "b/\"c" })");
  EXPECT_EQ(InvalidDataKey{""}.debug(), R"(InvalidDataKey { segment: "" })");
}

TEST(ProgressKeysTest, CaptureAndCalibrationKeysCarryTheirIdentifiers) {
  // Dots inside both identifiers do not split or alter their segment.
  const SourceId source = SourceId::create("glove.main.left").value();
  const TargetId target = TargetId::parse("hand.~.left").value();
  EXPECT_EQ(capture_progress_key(source), "glove/glove.main.left/capture/progress");
  EXPECT_EQ(calibration_state_key(source, target), "route/glove.main.left/to/hand.~.left/calibration/state");
}

}  // namespace
}  // namespace movra::algorithms
