#pragma once

// Unsigned 128-bit integers in JSON texts, read and written exactly. The
// value type holds integers up to 64 bits and turns larger ones into
// doubles, which would round a stored timestamp; so a 128-bit field is read
// back from the text it was parsed from, never through the double.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.hpp"
#include "core/json/value.hpp"

namespace movra::json {

__extension__ typedef unsigned __int128 UInt128;

inline constexpr UInt128 kUInt128Max = ~static_cast<UInt128>(0);

// Plain decimal digits, no sign.
std::string u128_to_decimal(UInt128 value);
void append_u128(std::string& out, UInt128 value);

// Digits only, no leading zero unless the text is "0", at most 2^128 - 1.
std::optional<UInt128> parse_u128_decimal(std::string_view digits);

// The source text of values parsed with locations: finds where a value's
// text starts from the position of its last byte. Build once per text (one
// pass over its line breaks); the text must outlive it.
class SourceText {
 public:
  explicit SourceText(std::string_view text);
  // The text of the number whose last byte stands at `end`; empty when
  // `end` is not inside the text.
  std::string_view number_at(const Position& end) const;

 private:
  std::string_view text_;
  std::vector<std::size_t> line_starts_;
};

// A JSON integer from 0 to 2^128 - 1, read from the text `node` was
// parsed from: "u128" in the errors, as read_u64 words them; a negative
// or fractional number is of the wrong type, a larger integer out of range.
// A node not read from a text can only hold a 64-bit value.
Read<UInt128> read_u128(const Node& node, const SourceText& source);

}  // namespace movra::json
