#pragma once
// The three text rules that every identifier kind is validated by, once, at
// construction. They keep out exactly what would break the forms identifiers
// end up in: the topic key separator "/", the target separator ".", the
// absent-part marker "~", and whitespace.

#include <expected>
#include <string>
#include <string_view>

namespace movra {

// The refusal of a text rule, and the error of SourceId and TargetId: a copy of
// the whole refused segment.
struct InvalidIdentifier {
  std::string segment;

  // "invalid identifier segment: {segment}"
  [[nodiscard]] std::string message() const;
  // InvalidIdentifier { segment: "..." }
  [[nodiscard]] std::string debug() const;

  bool operator==(const InvalidIdentifier&) const = default;
};

// True for the 25 code points of the Unicode White_Space property. U+200B and
// U+FEFF are not among them.
[[nodiscard]] bool is_unicode_whitespace(char32_t code_point) noexcept;

// Decodes the UTF-8 text into scalar values and tests each one. Malformed
// input never reads past the end: a byte that does not start a well-formed
// sequence counts as one non-whitespace scalar.
[[nodiscard]] bool contains_unicode_whitespace(std::string_view text) noexcept;

// Not empty, no "/", no whitespace. Used by SourceId.
[[nodiscard]] std::expected<std::string, InvalidIdentifier> parse_identifier_segment(std::string text);

// Not empty, not exactly "~", no ".", no "/", no whitespace. Used by
// TargetType, Side and the name part of a TargetId.
[[nodiscard]] std::expected<std::string, InvalidIdentifier> parse_target_segment(std::string text);

// Not empty, no whitespace ("." and "/" are allowed). Used by DeviceType,
// ConnectionType and DomainScopeId.
[[nodiscard]] std::expected<std::string, InvalidIdentifier> parse_name_token(std::string text);

// The diagnostic form of a text: between double quotes, with '"' and '\'
// escaped, NUL, tab, CR and LF as \0 \t \r \n, and other control characters
// as \u{hex}. Error values use it in their debug() forms.
[[nodiscard]] std::string debug_quoted(std::string_view text);

}  // namespace movra
