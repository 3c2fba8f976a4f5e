#pragma once

// The identifier rule of package ids and ABI families: texts that name
// folders, leases and symbols, so nothing but ASCII letters, digits and three
// separators, and never a separator first (no hidden or relative names).

#include <string_view>

#include "core/text/ascii_case.hpp"

namespace movra::text {

// Not empty; the first byte an ASCII letter or digit; every further byte an
// ASCII letter, digit, '-', '.' or '_'.
[[nodiscard]] constexpr bool is_ascii_identifier(std::string_view text) noexcept {
  if (text.empty() || !is_ascii_alnum(text[0])) return false;
  for (const char c : text.substr(1)) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

}  // namespace movra::text
