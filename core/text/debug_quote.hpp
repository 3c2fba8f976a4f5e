#pragma once
// The one debug-quoting form of outside texts. Keys, values, identifiers
// and device texts reach messages, console lines and C callers; written in
// this form, a NUL cannot cut a message short, a line feed cannot split one
// console line into two (or forge a second one), and an escape character
// cannot drive the terminal.

#include <cstddef>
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

// How much of an outside text (a configuration key, an argument, a device's
// or a native library's text) a message quotes. A refusal of a huge value
// must not copy it whole into the message: the message is kept as the last
// error, copied into every diagnostic and retained with them.
inline constexpr std::size_t kQuotedTextLimit = 64;

// The part of `text` a message quotes: all of it up to the limit, else its
// first bytes up to the limit, never ending inside a UTF-8 sequence.
[[nodiscard]] std::string_view bounded_head(std::string_view text) noexcept;

// What follows the quoted head: nothing when the head is the whole text,
// else "…" and the text's length, "… (1048576 bytes)".
[[nodiscard]] std::string bounded_rest(std::string_view text);

// The forms a message embeds an outside text in: debug_quoted and
// debug_escaped of its bounded head, then its bounded rest. Every message
// that carries a text from outside writes it through one of these (or, where
// its words show the text bare, through bounded_head and bounded_rest).
[[nodiscard]] std::string bounded_quoted(std::string_view text);
[[nodiscard]] std::string bounded_escaped(std::string_view text);

// How much of a path a message shows whole: an ordinary data home with the
// store folder below it fits, so a refusal names the folder that failed.
// The same form keeps apart texts that share a long beginning, such as
// installed package ids listed as candidates.
inline constexpr std::size_t kWholeTextLimit = 256;
// How much of each end of a longer text it shows.
inline constexpr std::size_t kShownEndLimit = 64;

// debug_escaped of all of `text` up to kWholeTextLimit bytes; past that, of
// its first and of its last kShownEndLimit bytes (never cutting a UTF-8
// sequence) around "…", then its length: "/home/…/glove/algorithms (300 bytes)".
[[nodiscard]] std::string bounded_ends_escaped(std::string_view text);

}  // namespace movra
