// The identifier text rules and the whitespace test they share.

#include "core/ids/text_rules.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace movra {

namespace {

bool has_char(std::string_view text, char c) noexcept { return text.find(c) != std::string_view::npos; }

// Takes the text by value so that the rejected string is moved whole into the error.
std::expected<std::string, InvalidIdentifier> refuse(std::string text) {
  return std::unexpected(InvalidIdentifier{std::move(text)});
}

}  // namespace

std::string InvalidIdentifier::message() const {
  return "invalid identifier segment: " + bounded_escaped(segment);
}

std::string InvalidIdentifier::debug() const {
  return "InvalidIdentifier { segment: " + debug_quoted(segment) + " }";
}

std::expected<std::string, InvalidIdentifier> parse_identifier_segment(std::string text) {
  // One failed test is enough to refuse; the tests read `text` before either return moves it away.
  if (text.empty() || has_char(text, '/') || contains_unicode_whitespace(text)) {
    return refuse(std::move(text));
  }
  return text;
}

std::expected<std::string, InvalidIdentifier> parse_target_segment(std::string text) {
  // "~" is refused only as the whole text, so "~a" passes, while a single '.' anywhere refuses:
  // "a.b" passes parse_identifier_segment but not this rule.
  if (text.empty() || text == "~" || has_char(text, '.') || has_char(text, '/') ||
      contains_unicode_whitespace(text)) {
    return refuse(std::move(text));
  }
  return text;
}

std::expected<std::string, InvalidIdentifier> parse_name_token(std::string text) {
  if (text.empty() || contains_unicode_whitespace(text)) {
    return refuse(std::move(text));
  }
  return text;
}

}  // namespace movra
