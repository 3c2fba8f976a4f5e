// The identifier kinds: which rule each applies, their errors and their value
// behaviour.

#include <gtest/gtest.h>

#include <concepts>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "core/ids/ids.hpp"

namespace movra {
namespace {

// A kind can only come out of its rule, and kinds never mix.
static_assert(!std::is_constructible_v<SourceId, std::string>);
// With no default constructor, a TargetType cannot come into being without a checked text.
static_assert(!std::is_default_constructible_v<TargetType>);
// Each kind derives from its own TextIdentifier<Kind>, so the defaulted operator== of one kind
// does not accept another, although both hold a string.
static_assert(!std::equality_comparable_with<SourceId, TargetType>);
static_assert(!std::equality_comparable_with<DeviceType, ConnectionType>);

// One text with the outcome expected from five kinds. DomainScopeId is tested apart, because its
// error has no message() for verdict to call.
struct KindCase {
  std::string text;
  // Accepted or the message of the refusal, per kind.
  std::string source_id;
  std::string target_type;
  std::string side;
  std::string device_type;
  std::string connection_type;
};

// This marker must differ from every refusal; those keep a fixed prefix even when the refused text
// is empty.
constexpr const char* kOk = "";

// The rows separate the rules. Dots pass for SourceId but not for TargetType and Side, and "/" is
// refused by SourceId too while DeviceType and ConnectionType take it. The last two rows set
// U+3000, which counts as whitespace, against U+200B, which does not.
const std::vector<KindCase> kind_cases = {
    {"glove.left-1.~", kOk, "invalid target type: glove.left-1.~", "invalid side: glove.left-1.~", kOk, kOk},
    {"glove.x/usb", "invalid identifier segment: glove.x/usb", "invalid target type: glove.x/usb",
     "invalid side: glove.x/usb", kOk, kOk},
    {"", "invalid identifier segment: ", "invalid target type: ", "invalid side: ", "invalid device type: ",
     "invalid connection type: "},
    {"a b", "invalid identifier segment: a b", "invalid target type: a b", "invalid side: a b",
     "invalid device type: a b", "invalid connection type: a b"},
    {"~", kOk, "invalid target type: ~", "invalid side: ~", kOk, kOk},
    {"~hand", kOk, kOk, kOk, kOk, kOk},
    {"hand.x", kOk, "invalid target type: hand.x", "invalid side: hand.x", kOk, kOk},
    {"left", kOk, kOk, kOk, kOk, kOk},
    {"x\xE3\x80\x80", "invalid identifier segment: x\xE3\x80\x80", "invalid target type: x\xE3\x80\x80",
     "invalid side: x\xE3\x80\x80", "invalid device type: x\xE3\x80\x80",
     "invalid connection type: x\xE3\x80\x80"},
    {"x\xE2\x80\x8B", kOk, kOk, kOk, kOk, kOk},
};

// Turns the result of Kind::create into one string that can be compared with a table column. An
// accepted text must also come back unchanged; a mismatch is recorded without stopping, so the
// caller still gets its verdict.
template <class Kind>
std::string verdict(const std::string& text) {
  auto value = Kind::create(text);
  if (!value) {
    return value.error().message();
  }
  EXPECT_EQ(value->text(), text);
  return kOk;
}

TEST(IdentifierKinds, EachKindAppliesItsRule) {
  for (const KindCase& c : kind_cases) {
    // Puts the row's text into each failure below, including one raised inside verdict.
    SCOPED_TRACE("text: \"" + c.text + "\"");
    EXPECT_EQ(verdict<SourceId>(c.text), c.source_id);
    EXPECT_EQ(verdict<TargetType>(c.text), c.target_type);
    EXPECT_EQ(verdict<Side>(c.text), c.side);
    EXPECT_EQ(verdict<DeviceType>(c.text), c.device_type);
    EXPECT_EQ(verdict<ConnectionType>(c.text), c.connection_type);
  }
}

TEST(IdentifierKinds, ErrorsHoldTheRefusedText) {
  // Every kind has its own error type, so the comparison checks the type at compile time and the
  // text at run time.
  EXPECT_EQ(SourceId::create("a/b").error(), InvalidIdentifier{"a/b"});
  EXPECT_EQ(TargetType::create("~").error(), InvalidTargetType{"~"});
  EXPECT_EQ(Side::create("a b").error(), InvalidSide{"a b"});
  EXPECT_EQ(DeviceType::create("").error(), InvalidDeviceType{""});
  EXPECT_EQ(ConnectionType::create("u sb").error(), InvalidConnectionType{"u sb"});
}

TEST(IdentifierKinds, ConnectionTypeErrorDebugForm) {
  EXPECT_EQ(InvalidConnectionType{"usb"}.debug(), R"(InvalidConnectionType("usb"))");
  EXPECT_EQ(InvalidConnectionType{""}.debug(), R"(InvalidConnectionType(""))");
  EXPECT_EQ(InvalidConnectionType{"a \"b\"\\"}.debug(), R"(InvalidConnectionType("a \"b\"\\"))");
  // The input holds one tab byte, while the raw literal expects two characters, a backslash and a
  // t.
  EXPECT_EQ(InvalidConnectionType{"a\tb"}.debug(), R"(InvalidConnectionType("a\tb"))");
}

TEST(DomainScopeIdKind, EmptyAndInvalidAreDistinct) {
  EXPECT_EQ(DomainScopeId::create("glove")->text(), "glove");
  // Dots, slashes and "~" all pass, since this kind refuses only empty texts and whitespace.
  EXPECT_EQ(DomainScopeId::create("glove.x/y~")->text(), "glove.x/y~");

  const auto empty = DomainScopeId::create("");
  // Must be fatal: calling error() on an accepted value is undefined.
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, DomainScopeIdError::Kind::Empty);
  EXPECT_EQ(empty.error(), DomainScopeIdError::empty());
  EXPECT_EQ(empty.error().debug(), "Empty");

  const auto invalid = DomainScopeId::create("a b");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, DomainScopeIdError::Kind::Invalid);
  EXPECT_EQ(invalid.error().text, "a b");
  EXPECT_EQ(invalid.error().debug(), R"(Invalid("a b"))");

  // U+00A0 takes two bytes in UTF-8 and is the whole text here, yet the result is Invalid and not
  // Empty.
  EXPECT_EQ(DomainScopeId::create("\xC2\xA0").error(), DomainScopeIdError::invalid("\xC2\xA0"));
}

TEST(IdentifierKinds, CompareHashAndDisplayAsText) {
  const SourceId a = *SourceId::create("glove.a");
  const SourceId a2 = *SourceId::create(std::string("glove.a"));
  const SourceId b = *SourceId::create("glove.b");
  EXPECT_EQ(a, a2);
  EXPECT_NE(a, b);
  EXPECT_LT(a, b);
  EXPECT_EQ(a <=> b, std::strong_ordering::less);

  // a2 equals a and hashes the same, so three insertions leave two elements.
  std::unordered_set<SourceId> set{a, a2, b};
  EXPECT_EQ(set.size(), 2U);
  EXPECT_EQ(std::hash<SourceId>{}(a), std::hash<std::string>{}("glove.a"));

  std::map<DeviceType, int> by_type;
  // "glove" goes in first, but the map orders by text, so "dongle" comes out at the front.
  by_type[*DeviceType::create("glove")] = 1;
  by_type[*DeviceType::create("dongle")] = 2;
  EXPECT_EQ(by_type.begin()->first.text(), "dongle");

  std::ostringstream os;
  os << a << '|' << *TargetType::create("hand") << '|' << *Side::create("left") << '|'
     << *ConnectionType::create("usb") << '|' << *DomainScopeId::create("glove");
  EXPECT_EQ(os.str(), "glove.a|hand|left|usb|glove");
}

}  // namespace
}  // namespace movra
