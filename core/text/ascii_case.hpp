#pragma once

// ASCII letters, digits and letter case: the one folding the wire words, file
// extensions, version texts and console answers compare under (only A to Z
// change, so a byte of a UTF-8 sequence never does, whatever the locale), and
// the byte classes the identifier, path, hex-digit and white-space rules
// test, locale-free unlike <cctype>.

#include <cstddef>
#include <string>
#include <string_view>

namespace movra::text {

[[nodiscard]] constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
[[nodiscard]] constexpr bool is_ascii_letter(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
[[nodiscard]] constexpr bool is_ascii_alnum(char c) noexcept {
  return is_ascii_digit(c) || is_ascii_letter(c);
}
// 0 to 9 and a to f: the form of the digests and tokens the SDK writes.
[[nodiscard]] constexpr bool is_ascii_lower_hex_digit(char c) noexcept {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f');
}
// 0 to 9, a to f and A to F.
[[nodiscard]] constexpr bool is_ascii_hex_digit(char c) noexcept {
  return is_ascii_lower_hex_digit(c) || (c >= 'A' && c <= 'F');
}

// Space, tab, line feed and carriage return: the white space JSON allows
// between tokens, and nothing else (a vertical tab or form feed there is a
// fault the reader reports).
[[nodiscard]] constexpr bool is_json_whitespace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
// Those and vertical tab and form feed: isspace() of the "C" locale.
[[nodiscard]] constexpr bool is_ascii_space(char c) noexcept {
  return is_json_whitespace(c) || c == '\v' || c == '\f';
}
// `text` without ASCII space (is_ascii_space) at either end.
[[nodiscard]] constexpr std::string_view trim_ascii_space(std::string_view text) noexcept {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

[[nodiscard]] constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A copy of `text` with A to Z lowered.
[[nodiscard]] inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Equal once both sides are lowered.
[[nodiscard]] constexpr bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace movra::text
