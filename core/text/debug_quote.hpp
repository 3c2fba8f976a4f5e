#pragma once
// The one debug-quoting form of outside texts. Keys, values, identifiers
// and device texts reach messages, console lines and C callers; written in
// this form, a NUL cannot cut a message short, a line feed cannot split one
// console line into two (or forge a second one), and an escape character
// cannot drive the terminal.

#include <string>
#include <string_view>

namespace movra {

// The text as a string literal: between double quotes, '"' and '\' preceded
// by a backslash, NUL, tab, carriage return and line feed as \0 \t \r \n,
// and every other character that is not printable as \u{hex} in lower-case
// hexadecimal without leading zeros: the other C0 controls, DEL, the C1
// controls (U+0085 is \u{85}) and the line and paragraph separators U+2028
// and U+2029. A byte that is not part of well-formed UTF-8 is written as \x
// and two hexadecimal digits. Printable text, UTF-8 included, is kept as it is.
[[nodiscard]] std::string debug_quoted(std::string_view text);

// The same escapes without the quotes and leaving '"' and '\' as they are:
// for texts that are printed as they stand (console lines, messages that
// show a key unquoted). A text without unprintable characters comes back
// unchanged.
[[nodiscard]] std::string debug_escaped(std::string_view text);

// Whether debug_escaped would change the text.
[[nodiscard]] bool needs_debug_escape(std::string_view text) noexcept;

}  // namespace movra
