#pragma once

// The identifier rule of package ids and ABI families: texts that name
// folders, leases and symbols, so nothing but ASCII letters, digits and three
// separators, and never a separator first (no hidden or relative names).

#include <string_view>

namespace movra::text {

// Not empty; the first byte an ASCII letter or digit; every further byte an
// ASCII letter, digit, '-', '.' or '_'.
[[nodiscard]] constexpr bool is_ascii_identifier(std::string_view text) noexcept {
  const auto alnum = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  if (text.empty() || !alnum(text[0])) return false;
  for (const char c : text.substr(1)) {
    if (!alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

}  // namespace movra::text
