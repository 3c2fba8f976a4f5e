#pragma once
// The one UTF-8 decoder of the SDK. Every reader of outside text (the JSON
// reader, identifiers, provider ids, normalization, the C interface's text
// checks) steps through bytes with it, so they all agree on what is well
// formed: shortest forms of scalar values only, no surrogates, nothing above
// U+10FFFF, and never a read past the end of the text.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace movra::text {

enum class Utf8Fault : std::uint8_t {
  None,        // a well-formed scalar value
  Invalid,     // a byte that cannot start or continue the sequence, or a value out of rule
  Incomplete,  // the text ends inside a sequence whose bytes so far were well formed
};

struct Utf8Scalar {
  char32_t code_point = 0;  // meaningful only without a fault
  // The scalar's bytes; for an Invalid sequence the bytes it was judged on
  // (1 for a bad lead byte, the well-formed prefix for a bad continuation
  // byte, the whole sequence for an overlong form, a surrogate or a value
  // above U+10FFFF); for an Incomplete one the bytes left.
  std::size_t length = 1;
  Utf8Fault fault = Utf8Fault::None;

  [[nodiscard]] bool valid() const noexcept { return fault == Utf8Fault::None; }
};

// Decodes the scalar that starts at byte `at` (< text.size()). A caller that
// steps over a fault moves on by one byte, so recovery resumes at the next
// byte that can start a sequence.
[[nodiscard]] Utf8Scalar decode_utf8(std::string_view text, std::size_t at) noexcept;

// Byte index of the first fault, or text.size() when the text is well formed.
[[nodiscard]] std::size_t first_utf8_fault(std::string_view text) noexcept;

[[nodiscard]] inline bool is_valid_utf8(std::string_view text) noexcept {
  return first_utf8_fault(text) == text.size();
}

// C0 (U+0000 to U+001F), DEL (U+007F) and C1 (U+0080 to U+009F): the
// characters a terminal may take as commands.
[[nodiscard]] constexpr bool is_control_character(char32_t code_point) noexcept {
  return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

// Whether a well-formed part of `text` holds a control character (a C1
// control is two bytes, C2 80 to C2 9F).
[[nodiscard]] bool contains_control_character(std::string_view text) noexcept;

// The rule of the identifiers that a device or a package reports about
// itself (a serial number, a capture stage id, a joint name): they name
// things on terminals, in file names and in JSON, so they are well-formed
// UTF-8 without control characters.
[[nodiscard]] inline bool is_clean_reported_text(std::string_view text) noexcept {
  return is_valid_utf8(text) && !contains_control_character(text);
}

// The text with every ill-formed sequence (as decode_utf8 judges it)
// replaced by U+FFFD, for showing outside bytes such as a path in a message.
[[nodiscard]] std::string utf8_lossy(std::string_view text);
// A path's bytes as utf8_lossy shows them: how a message names a file.
[[nodiscard]] inline std::string path_shown(const std::filesystem::path& path) {
  return utf8_lossy(path.native());
}
// The first fault of a text as the standard's error reports describe it:
// where the ill-formed sequence starts and the length of its maximal subpart
// (the longest prefix that could begin a well-formed sequence: 1 for a
// surrogate "ED A0 80" or an overlong "C0 80", 2 for "F0 9F 41"), or no
// length when the text ends inside a sequence that could still have been
// well formed ("E2 82").
struct Utf8Error {
  std::size_t index = 0;
  std::optional<std::size_t> error_length;
};
[[nodiscard]] std::optional<Utf8Error> first_utf8_error(std::string_view text) noexcept;

// Appends the UTF-8 form of a scalar value (the caller checked it is one).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace movra::text
