// The one UTF-8 decoder, the white-space trim, the debug-quoting form and the
// ASCII byte classes.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/text/ascii_case.hpp"
#include "core/text/debug_quote.hpp"
#include "core/text/utf8.hpp"
#include "core/text/whitespace.hpp"

namespace movra {
namespace {

using text::Utf8Fault;

TEST(Utf8Decoder, AcceptsShortestFormsAndRefusesTheRest) {
  struct Case {
    std::string_view bytes;
    Utf8Fault fault;
    std::size_t length;
    char32_t code_point;
  };
  const Case cases[] = {
      {"a", Utf8Fault::None, 1, U'a'},
      {"\xC2\x80", Utf8Fault::None, 2, 0x80},
      {"\xDF\xBF", Utf8Fault::None, 2, 0x7FF},
      {"\xE0\xA0\x80", Utf8Fault::None, 3, 0x800},
      {"\xED\x9F\xBF", Utf8Fault::None, 3, 0xD7FF},
      {"\xEE\x80\x80", Utf8Fault::None, 3, 0xE000},
      {"\xEF\xBF\xBF", Utf8Fault::None, 3, 0xFFFF},
      {"\xF0\x90\x80\x80", Utf8Fault::None, 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", Utf8Fault::None, 4, 0x10FFFF},
      {"\xC0\xA0", Utf8Fault::Invalid, 1, 0},  // overlong, lead byte that cannot start a scalar
      {"\xC1\xBF", Utf8Fault::Invalid, 1, 0},
      {"\xE0\x80\xA0", Utf8Fault::Invalid, 3, 0},      // overlong U+0020 in three bytes
      {"\xF0\x8F\xBF\xBF", Utf8Fault::Invalid, 4, 0},  // overlong U+FFFF in four bytes
      {"\xED\xA0\x80", Utf8Fault::Invalid, 3, 0},      // surrogate U+D800
      {"\xED\xBF\xBF", Utf8Fault::Invalid, 3, 0},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", Utf8Fault::Invalid, 4, 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", Utf8Fault::Invalid, 1, 0},
      {"\xFF", Utf8Fault::Invalid, 1, 0},
      {"\x80", Utf8Fault::Invalid, 1, 0},              // a continuation byte alone
      {"\xE2\x28\xA1", Utf8Fault::Invalid, 1, 0},      // bad second byte: the lead alone is judged
      {"\xF0\x9F\x98\x28", Utf8Fault::Invalid, 3, 0},  // bad fourth byte
      {"\xE2\x82", Utf8Fault::Incomplete, 2, 0},       // cut short by the end
      {"\xF0\x9F\x98", Utf8Fault::Incomplete, 3, 0},
      {"\xC2", Utf8Fault::Incomplete, 1, 0},
  };
  for (const Case& c : cases) {
    const text::Utf8Scalar s = text::decode_utf8(c.bytes, 0);
    const std::string shown = testing::PrintToString(std::string(c.bytes));
    EXPECT_EQ(s.fault, c.fault) << shown;
    EXPECT_EQ(s.length, c.length) << shown;
    if (c.fault == Utf8Fault::None) {
      EXPECT_EQ(s.code_point, c.code_point) << shown;
    }
  }
  // A view cut inside a sequence never reads the bytes beyond it.
  const std::string full = "a\xE2\x82\xAC";
  EXPECT_EQ(text::decode_utf8(std::string_view(full).substr(0, 3), 1).fault, Utf8Fault::Incomplete);
  EXPECT_EQ(text::first_utf8_fault(std::string_view(full).substr(0, 3)), 1U);
  EXPECT_EQ(text::first_utf8_fault(full), full.size());
}

TEST(Utf8Decoder, EncodesWhatItDecodes) {
  for (char32_t cp :
       {U'\0', U'a', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xD7FF},
        char32_t{0xE000}, char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string bytes;
    text::append_utf8(bytes, cp);
    const text::Utf8Scalar s = text::decode_utf8(bytes, 0);
    EXPECT_TRUE(s.valid());
    EXPECT_EQ(s.code_point, cp);
    EXPECT_EQ(s.length, bytes.size());
  }
}

TEST(Utf8Decoder, LossyFormReplacesEachIllFormedSequence) {
  EXPECT_EQ(text::utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(text::utf8_lossy("a\xFF"
                             "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(text::utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");        // cut short at the end
  EXPECT_EQ(text::utf8_lossy("\xED\xA0\x80x"), "\xEF\xBF\xBDx");  // a surrogate
}

TEST(Whitespace, TrimKeepsMalformedBytes) {
  EXPECT_EQ(trim_unicode_whitespace(" \xE3\x80\x80 glove\xC2\xA0"), "glove");
  EXPECT_EQ(trim_unicode_whitespace("\xC2\x85\xE2\x80\xA8"), "");
  EXPECT_EQ(trim_unicode_whitespace(" \xC0\xA0 "), "\xC0\xA0");  // an overlong space is no space
  EXPECT_EQ(trim_unicode_whitespace(" \xE2\x80\x8B "), "\xE2\x80\x8B");
  EXPECT_EQ(trim_unicode_whitespace(""), "");
}

// Every byte against the members each class names: the bytes next to a
// range's ends ('/', ':', '@', 'G', '`', 'g') and the bytes above 0x7F, which
// a signed char or a locale could let in, belong to none.
TEST(AsciiClasses, EachClassHoldsExactlyItsBytes) {
  constexpr std::string_view kDigits = "0123456789";
  constexpr std::string_view kLowerHex = "0123456789abcdef";
  constexpr std::string_view kHex = "0123456789abcdefABCDEF";
  constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  constexpr std::string_view kJsonSpace = " \t\n\r";
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto in = [](std::string_view set, char c) { return set.find(c) != std::string_view::npos; };
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    SCOPED_TRACE(byte);
    EXPECT_EQ(text::is_ascii_digit(c), in(kDigits, c));
    EXPECT_EQ(text::is_ascii_lower_hex_digit(c), in(kLowerHex, c));
    EXPECT_EQ(text::is_ascii_hex_digit(c), in(kHex, c));
    EXPECT_EQ(text::is_ascii_letter(c), in(kLetters, c));
    EXPECT_EQ(text::is_ascii_alnum(c), in(kDigits, c) || in(kLetters, c));
    EXPECT_EQ(text::is_json_whitespace(c), in(kJsonSpace, c));
    EXPECT_EQ(text::is_ascii_space(c), in(kSpace, c));
  }
}

// The identifiers a device or a package reports: C0, DEL and C1 controls
// are refused wherever they stand, and so is a byte that is not UTF-8;
// printable text, UTF-8 included, passes.
TEST(ReportedTexts, ControlCharactersAndFaultsAreRefused) {
  struct Case {
    std::string_view text;
    bool controls;
    bool clean;
  };
  const Case cases[] = {
      {"r_index_flex", false, true},
      {"Daumen\xc3\xbc \xe2\x80\xa8", false, true},  // U+2028 is no control
      {"\xc2\xa0", false, true},                     // U+00A0 follows the C1 block
      {std::string_view("a\0b", 3), true, false},
      {"a\x1b[2J", true, false},
      {"a\x7f", true, false},
      {"a\xc2\x80", true, false},
      {"a\xc2\x9b"
       "31m",
       true, false},
      {"\xc2\x9d"
       "0;x\xc2\x9c",
       true, false},
      {"a\xff", false, false},
      {"a\xc2", false, false},  // ends inside a sequence
      {"\x9b"
       "31m",
       false, false},                  // a lone C1 byte is no UTF-8
      {"\xed\xa0\x80", false, false},  // a surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_quoted(c.text));
    EXPECT_EQ(text::contains_control_character(c.text), c.controls);
    EXPECT_EQ(text::is_clean_reported_text(c.text), c.clean);
  }
  for (char32_t cp = 0; cp < 0x200; ++cp) {
    EXPECT_EQ(text::is_control_character(cp), cp < 0x20 || (cp >= 0x7f && cp < 0xa0))
        << static_cast<unsigned>(cp);
  }
}

// Only the ends go, and only the six ASCII spaces: a no-break space (its
// UTF-8 bytes) or a space inside the text stays.
TEST(AsciiClasses, TrimCutsAsciiSpaceAtTheEndsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"\v1.0 rc\f", "1.0 rc"},
      {"a", "a"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
      {std::string_view("\0 x", 3), std::string_view("\0 x", 3)},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(text::trim_ascii_space(text), trimmed) << text;
}

TEST(DebugQuote, QuotedAndEscapedForms) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
    std::string_view escaped;
  };
  const Case cases[] = {
      {"usb", R"("usb")", "usb"},
      {"", R"("")", ""},
      {R"(a"b\c)", R"("a\"b\\c")", R"(a"b\c)"},
      {std::string_view("\0\t\r\n", 4), R"("\0\t\r\n")", R"(\0\t\r\n)"},
      {"\x01\x1b[2J\x7f", R"("\u{1}\u{1b}[2J\u{7f}")", R"(\u{1}\u{1b}[2J\u{7f})"},
      {"\xC2\x85\xC2\x9F", R"("\u{85}\u{9f}")", R"(\u{85}\u{9f})"},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u{2028}b\u{2029}")", R"(a\u{2028}b\u{2029})"},
      {"h\xC3\xA4nd \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xA0",
       "\"h\xC3\xA4nd \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xA0\"",
       "h\xC3\xA4nd \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xA0"},
      {"\x9b"
       "2J\xC0\xA0\xED\xA0\x80",
       R"("\x9b2J\xc0\xa0\xed\xa0\x80")", R"(\x9b2J\xc0\xa0\xed\xa0\x80)"},
  };
  for (const Case& c : cases) {
    const std::string shown = testing::PrintToString(std::string(c.text));
    EXPECT_EQ(debug_quoted(c.text), c.quoted) << shown;
    EXPECT_EQ(debug_escaped(c.text), c.escaped) << shown;
    EXPECT_EQ(needs_debug_escape(c.text), c.escaped != c.text) << shown;
  }
}

TEST(DebugQuote, BoundedFormsQuoteAHeadAndTheLength) {
  const std::string exact(kQuotedTextLimit, 'a');
  EXPECT_EQ(bounded_head(exact), exact);
  EXPECT_EQ(bounded_rest(exact), "");
  EXPECT_EQ(bounded_quoted(exact), debug_quoted(exact));
  // A multi-byte character across the limit is left out whole.
  const std::string wide = std::string(63, 'c') + "\xC3\xA9" + std::string(100, 'c');
  EXPECT_EQ(bounded_head(wide), std::string(63, 'c'));
  EXPECT_EQ(bounded_rest(wide), "\xE2\x80\xA6 (165 bytes)");
  // The head is escaped, so a control character stays visible and bounded.
  const std::string huge = "\n" + std::string(1 << 20, 'k');
  EXPECT_EQ(bounded_quoted(huge), "\"\\n" + std::string(63, 'k') + "\"\xE2\x80\xA6 (1048577 bytes)");
  EXPECT_EQ(bounded_escaped(huge), "\\n" + std::string(63, 'k') + "\xE2\x80\xA6 (1048577 bytes)");
}

// A path is shown whole up to the limit (the folder that failed is at its
// end), a longer one by both ends; texts that share a long beginning stay
// apart.
TEST(DebugQuote, BoundedEndsKeepAPathWholeOrBothItsEnds) {
  const std::string home = "/" + std::string(200, 'h');
  EXPECT_EQ(bounded_ends_escaped(home), home);
  const std::string whole(kWholeTextLimit, 'w');
  EXPECT_EQ(bounded_ends_escaped(whole), whole);
  const std::string store = "/" + std::string(300, 'h') + "/glove/algorithms";
  EXPECT_EQ(bounded_ends_escaped(store), "/" + std::string(63, 'h') + "\xE2\x80\xA6" + std::string(47, 'h') +
                                             "/glove/algorithms (318 bytes)");
  EXPECT_NE(bounded_ends_escaped(std::string(300, 'p') + "1"),
            bounded_ends_escaped(std::string(300, 'p') + "2"));
  // Neither end cuts a UTF-8 sequence, and both are escaped.
  const std::string wide =
      std::string(63, 'a') + "\xC3\xA9" + std::string(300, 'b') + "\xC3\xA9\x1b" + std::string(62, 'c');
  EXPECT_EQ(bounded_ends_escaped(wide),
            std::string(63, 'a') + "\xE2\x80\xA6" + "\\u{1b}" + std::string(62, 'c') + " (430 bytes)");
}

}  // namespace
}  // namespace movra
