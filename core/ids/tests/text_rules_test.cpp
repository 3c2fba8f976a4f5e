// The three text rules, the whitespace set they share and the quoting used by
// diagnostic forms.

#include "core/ids/text_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace movra {
namespace {

struct RuleCase {
  std::string text;
  bool identifier_segment;
  bool target_segment;
  bool name_token;
};

// One row per text, with the verdict of each rule.
const std::vector<RuleCase> rule_cases = {
    {"glove.left-1.~", true, false, true},
    {"a/b", false, false, true},
    {"glove.x/usb", false, false, true},
    {"", false, false, false},
    {"a b", false, false, false},
    {" ", false, false, false},
    {"a\tb", false, false, false},
    {"line\n", false, false, false},
    {"~", true, false, true},
    {"~~", true, true, true},
    {"x~", true, true, true},
    {"~hand", true, true, true},
    {".", true, false, true},
    {"/", false, false, true},
    {"HAND", true, true, true},
    {"9", true, true, true},
    {"h\xC3\xA4nd", true, true, true},  // U+00E4, a letter
    {"a\u00A0b", false, false, false},  // no-break space
    {"a\u3000b", false, false, false},  // ideographic space
    {"\u0085", false, false, false},    // next line
    {"a\u200Bb", true, true, true},     // zero width space
    {"a\uFEFFb", true, true, true},     // byte order mark
    {"a!@#$%^&*()-_=+,;:'\"[]{}", true, true, true},
};

TEST(TextRules, VerdictTable) {
  for (const RuleCase& c : rule_cases) {
    SCOPED_TRACE("text: \"" + c.text + "\"");
    const auto id = parse_identifier_segment(c.text);
    const auto target = parse_target_segment(c.text);
    const auto name = parse_name_token(c.text);
    EXPECT_EQ(id.has_value(), c.identifier_segment);
    EXPECT_EQ(target.has_value(), c.target_segment);
    EXPECT_EQ(name.has_value(), c.name_token);
    // Accepted texts come back unchanged; refusals carry the whole text.
    for (const auto* r : {&id, &target, &name}) {
      EXPECT_EQ(r->has_value() ? r->value() : r->error().segment, c.text);
    }
  }
}

TEST(TextRules, RefusalMessagesCarryTheWholeText) {
  EXPECT_EQ(parse_identifier_segment("a/b").error().message(), "invalid identifier segment: a/b");
  EXPECT_EQ(parse_identifier_segment("").error().message(), "invalid identifier segment: ");
  EXPECT_EQ(parse_identifier_segment("a b").error().message(), "invalid identifier segment: a b");
  EXPECT_EQ(parse_identifier_segment("a\"b").error().debug(), R"(InvalidIdentifier { segment: "a\"b" })");
}

// Every whitespace code point, encoded in UTF-8.
const std::vector<std::pair<char32_t, std::string>> whitespace_points = {
    {0x0009, "\x09"},         {0x000A, "\x0A"},         {0x000B, "\x0B"},         {0x000C, "\x0C"},
    {0x000D, "\x0D"},         {0x0020, "\x20"},         {0x0085, "\xC2\x85"},     {0x00A0, "\xC2\xA0"},
    {0x1680, "\xE1\x9A\x80"}, {0x2000, "\xE2\x80\x80"}, {0x2001, "\xE2\x80\x81"}, {0x2002, "\xE2\x80\x82"},
    {0x2003, "\xE2\x80\x83"}, {0x2004, "\xE2\x80\x84"}, {0x2005, "\xE2\x80\x85"}, {0x2006, "\xE2\x80\x86"},
    {0x2007, "\xE2\x80\x87"}, {0x2008, "\xE2\x80\x88"}, {0x2009, "\xE2\x80\x89"}, {0x200A, "\xE2\x80\x8A"},
    {0x2028, "\xE2\x80\xA8"}, {0x2029, "\xE2\x80\xA9"}, {0x202F, "\xE2\x80\xAF"}, {0x205F, "\xE2\x81\x9F"},
    {0x3000, "\xE3\x80\x80"},
};

TEST(Whitespace, ExactlyTheTwentyFiveCodePoints) {
  std::vector<char32_t> found;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (is_unicode_whitespace(cp)) {
      found.push_back(cp);
    }
  }
  ASSERT_EQ(found.size(), 25U);
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i], whitespace_points[i].first);
  }
}

TEST(Whitespace, DecodesEveryEncodedCodePoint) {
  for (const auto& [cp, utf8] : whitespace_points) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    EXPECT_TRUE(contains_unicode_whitespace(utf8));
    EXPECT_TRUE(contains_unicode_whitespace("x" + utf8 + "y"));
    EXPECT_FALSE(parse_name_token("x" + utf8).has_value());
  }
  // Neighbours that share lead bytes with whitespace are not whitespace.
  for (const std::string text : {"\xC2\x84", "\xC2\xA1", "\xE2\x80\x8B", "\xE2\x80\xA7", "\xE2\x81\xA0",
                                 "\xE3\x80\x81", "\xE1\x9A\x81", "\xF0\x9F\x98\x80"}) {
    EXPECT_FALSE(contains_unicode_whitespace(text)) << text;
  }
}

TEST(Whitespace, MalformedBytesCountAsNonWhitespaceScalars) {
  struct Case {
    std::string_view text;
    bool whitespace;
  };
  const std::vector<Case> cases = {
      {std::string_view("\xE3\x80", 2), false},      // truncated U+3000
      {std::string_view("\xC2", 1), false},          // lone lead byte at the end
      {std::string_view("\xF0\x9F\x98", 3), false},  // truncated 4-byte sequence
      {"\xC0\xA0", false},                           // overlong U+0020
      {"\xE0\x80\xA0", false},                       // overlong U+0020, three bytes
      {"\x80\x85", false},                           // stray continuation bytes
      {"\xFF\xFE", false},                           // bytes that never start a sequence
      {"\xED\xA0\x80", false},                       // encoded surrogate
      {"\xC2 ", true},                               // a real space after a broken lead byte
      {"\xE3\x80\xE3\x80\x80", true},                // recovery resumes at the next lead byte
      {"\x80 ", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(contains_unicode_whitespace(c.text), c.whitespace)
        << testing::PrintToString(std::string(c.text));
  }
  // A view that cuts a whitespace sequence short must not see the bytes beyond it.
  const std::string full = "a\xE3\x80\x80";
  EXPECT_FALSE(contains_unicode_whitespace(std::string_view(full).substr(0, 3)));
  EXPECT_TRUE(contains_unicode_whitespace(full));
}

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(debug_quoted(""), R"("")");
  EXPECT_EQ(debug_quoted("usb"), R"("usb")");
  EXPECT_EQ(debug_quoted("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(debug_quoted(std::string("\0\t\r\n", 4)), R"("\0\t\r\n")");
  EXPECT_EQ(debug_quoted("\x01\x1B\x7F"), R"("\u{1}\u{1b}\u{7f}")");
  EXPECT_EQ(debug_quoted("\xC2\x85"), R"("\u{85}")");
  EXPECT_EQ(debug_quoted("h\xC3\xA4nd'"), "\"h\xC3\xA4nd'\"");
}

}  // namespace
}  // namespace movra
