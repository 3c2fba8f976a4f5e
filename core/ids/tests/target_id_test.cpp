// TargetId: building, the canonical text and parsing it back.

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/ids/ids.hpp"
#include "platform/invariant.hpp"

namespace movra {
namespace {

// Checks that a TargetId goes from its parts to the canonical text and back without loss, and that
// a refusal names the right piece. One table drives create and parses each accepted text again;
// another feeds parse directly. The remaining tests cover from_parts, which throws where create
// returns an error, and the value behaviour. The two helpers dereference the result of create
// unchecked, so they may only be given texts that their kind accepts.
TargetType type(const char* text) { return *TargetType::create(text); }
Side side(const char* text) { return *Side::create(text); }

struct CreateCase {
  std::optional<std::string> name;
  std::optional<std::string> side;
  // The canonical text, or the refused segment when `refused` is set.
  std::string expected;
  bool refused = false;
};

TEST(TargetIdCreate, CanonicalTextOrRefusedName) {
  // Only a part that is exactly "~" clashes with the mark for absence, so "x~" and "~~" are kept,
  // while the name "~" is refused because it would read back as no name.
  const std::vector<CreateCase> cases = {
      {std::nullopt, "left", "hand.~.left"},
      {"skeleton", "right", "hand.skeleton.right"},
      {std::nullopt, std::nullopt, "hand.~.~"},
      {"x~", "~~", "hand.x~.~~"},
      {"~", "left", "~", true},
      {"a.b", std::nullopt, "a.b", true},
      {"", std::nullopt, "", true},
      {"a b", std::nullopt, "a b", true},
      {"a/b", std::nullopt, "a/b", true},
      {"a\xE3\x80\x80", std::nullopt, "a\xE3\x80\x80", true},
  };
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(c.expected);
    const std::optional<Side> s = c.side ? std::optional<Side>(side(c.side->c_str())) : std::nullopt;
    const auto id = TargetId::create(type("hand"), c.name, s);
    if (c.refused) {
      ASSERT_FALSE(id);
      // The error holds the name alone: for "a.b" the segment is "a.b", not "hand.a.b.~".
      EXPECT_EQ(id.error().segment, c.expected);
      continue;
    }
    ASSERT_TRUE(id);
    EXPECT_EQ(id->text(), c.expected);
    EXPECT_EQ(id->target_type(), type("hand"));
    EXPECT_EQ(id->name(), c.name);
    EXPECT_EQ(id->side(), s);
    // The canonical text parses back into the same record.
    EXPECT_EQ(TargetId::parse(id->text()), *id);
  }
}

struct ParseCase {
  std::string text;
  std::optional<std::string> refused_segment;  // nullopt: accepted
};

TEST(TargetIdParse, FirstRefusedPieceOrWholeText) {
  // "hand.left" has two parts and "hand.a.b.c" has four, so the whole text is reported. With three
  // parts the check runs from left to right: "a b.c d.e f" reports "a b", and "hand.c d.e f"
  // reports "c d". Two dots alone make three empty parts, and the empty type is reported.
  const std::vector<ParseCase> cases = {
      {"hand.~.~", std::nullopt},
      {"hand.skeleton.right", std::nullopt},
      {"~hand.x~.~~", std::nullopt},
      {"hand.left", "hand.left"},
      {"hand.a.b.c", "hand.a.b.c"},
      {"", ""},
      {"hand", "hand"},
      {"..", ""},
      {"hand..left", ""},
      {"hand.left.", ""},
      {"~.a.b", "~"},
      {".a.b", ""},
      {"a b.c d.e f", "a b"},
      {"hand.c d.e f", "c d"},
      {"hand.~.e f", "e f"},
      {"hand.a/b.left", "a/b"},
      {"h/and.~.~", "h/and"},
      {"hand.~.\xC2\xA0", "\xC2\xA0"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE("text: \"" + c.text + "\"");
    const auto id = TargetId::parse(c.text);
    if (c.refused_segment) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().segment, *c.refused_segment);
    } else {
      ASSERT_TRUE(id);
      EXPECT_EQ(id->text(), c.text);
    }
  }
}

// A "~" in the type's place is no mark for absence; the table above has "~.a.b" refused for it.
TEST(TargetIdParse, TildeMeansAbsentOnlyForNameAndSide) {
  const TargetId id = *TargetId::parse("hand.~.~");
  EXPECT_EQ(id, *TargetId::create(type("hand"), std::nullopt, std::nullopt));
  EXPECT_FALSE(id.name().has_value());
  EXPECT_FALSE(id.side().has_value());

  const TargetId named = *TargetId::parse("hand.skeleton.right");
  EXPECT_EQ(named.target_type().text(), "hand");
  // Comparing the optional itself also fails when it is empty, so has_value needs no test of its
  // own.
  EXPECT_EQ(named.name(), "skeleton");
  EXPECT_EQ(named.side(), side("right"));
}

TEST(TargetIdFromParts, ValidInputsOrInvariantFailure) {
  EXPECT_EQ(TargetId::from_parts(type("hand"), "skeleton", side("left")).text(), "hand.skeleton.left");
  try {
    (void)TargetId::from_parts(type("hand"), "a.b", std::nullopt);
    // Reached only when from_parts does not throw.
    FAIL() << "expected an invariant failure";
  } catch (const InvariantFailure& e) {
    EXPECT_STREQ(e.what(), "target id inputs must be valid");
  }
}

TEST(TargetIdValue, EqualityHashAndDisplay) {
  const TargetId left = *TargetId::parse("hand.~.left");
  const TargetId right = *TargetId::parse("hand.~.right");
  EXPECT_EQ(left, *TargetId::create(type("hand"), std::nullopt, side("left")));
  EXPECT_NE(left, right);
  // Type and side match here, so the name alone must make the difference.
  EXPECT_NE(left, *TargetId::parse("hand.x.left"));
  // Both texts start with "hand.~.", so "left" against "right" decides the order.
  EXPECT_LT(left, right);

  // The third element is parsed separately but equals left, so the set keeps two.
  std::unordered_set<TargetId> set{left, right, *TargetId::parse("hand.~.left")};
  EXPECT_EQ(set.size(), 2U);

  std::ostringstream os;
  os << left;
  EXPECT_EQ(os.str(), "hand.~.left");
}

}  // namespace
}  // namespace movra
