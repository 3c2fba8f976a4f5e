// The checks of a configured target: reserved name, identity, algorithm ids.

#include "core/ids/target_check.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace movra {
namespace {

// Runs is_package_identifier and validate_target_parts over tables of inputs and expected
// outcomes. The first table covers the rule for a single id, where the first byte is held to a
// narrower set than the rest. The second covers the order of the target tests, using rows that
// break several rules at once to pin down which failure is reported.
TEST(PackageIdentifier, AsciiLetterOrDigitThenLettersDigitsDashDotUnderscore) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"hand-retarget_v1.2", true},
      {"9x", true},
      {"a", true},
      {"Z.-_", true},
      {"", false},
      {"-x", false},
      {".x", false},
      {"_x", false},
      {"a b", false},
      {"h\xC3\xA5nd", false},
      {"x/y", false},
      {"a\tb", false},
      {"a+b", false},
      {"\xC3\xA5", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_package_identifier(c.text), c.valid) << '"' << c.text << '"';
  }
}

// A name of nullopt is passed on as a null pointer, and a failure of nullopt means that the parts
// are accepted.
struct ValidateCase {
  std::optional<std::string> name;
  std::vector<std::string> algorithm_ids;
  std::optional<std::string> failure;
};

const std::string bad_algorithm = "target algorithm id must be a non-empty ASCII package identifier";

TEST(ValidateTargetParts, FirstFailingTestInOrder) {
  // The reserved name is matched with its case, so "Skeleton" is an ordinary name and passes.
  const std::vector<ValidateCase> cases = {
      {std::nullopt, {}, std::nullopt},
      {std::nullopt, {"hand-retarget_v1.2", "9x"}, std::nullopt},
      {"Skeleton", {}, std::nullopt},
      {"left-main", {"retarget"}, std::nullopt},
      // The reserved name comes before both other tests.
      {"skeleton", {"-x"}, "reserved target name skeleton"},
      {"skeleton", {}, "reserved target name skeleton"},
      // The identity comes before the algorithm ids.
      {"a.b", {"-x"}, "invalid target identifier: invalid identifier segment: a.b"},
      {"left.hand", {}, "invalid target identifier: invalid identifier segment: left.hand"},
      {"~", {}, "invalid target identifier: invalid identifier segment: ~"},
      {"", {}, "invalid target identifier: invalid identifier segment: "},
      // Only one failure for several bad ids.
      {std::nullopt, {"ok", "", "-x"}, bad_algorithm},
      {std::nullopt, {"h\xC3\xA5nd"}, bad_algorithm},
  };
  // Type and side are valid throughout, so a failure can come only from the name or the algorithm
  // ids.
  const TargetType hand = *TargetType::create("hand");
  const std::optional<Side> left = *Side::create("left");
  for (const ValidateCase& c : cases) {
    SCOPED_TRACE(c.name.value_or("<no name>"));
    const std::string* name = c.name ? &*c.name : nullptr;
    EXPECT_EQ(validate_target_parts(name, hand, left, c.algorithm_ids), c.failure);
    // The same row must give the same outcome without a side, as an absent side is valid too.
    EXPECT_EQ(validate_target_parts(name, hand, std::nullopt, c.algorithm_ids), c.failure);
  }
}

}  // namespace
}  // namespace movra
