#pragma once
// The one Unicode white-space table: the 25 code points of the White_Space
// property. Identifiers, provider ids, configuration keys and the C
// interface's text checks all refuse or trim by it.

#include <string_view>

namespace movra {

// True for U+0009 to U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. U+200B and U+FEFF are
// not among them.
[[nodiscard]] bool is_unicode_whitespace(char32_t code_point) noexcept;

// Decodes the UTF-8 text into scalar values and tests each one. Malformed
// input never reads past the end: a byte that does not start a well-formed
// sequence counts as one non-whitespace scalar.
[[nodiscard]] bool contains_unicode_whitespace(std::string_view text) noexcept;

// The text without Unicode white space at either end. Malformed bytes count
// as non-whitespace scalars, so trimming never cuts into them.
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

}  // namespace movra
