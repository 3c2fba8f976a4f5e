/*
 * Converts unsigned 128-bit integers to decimal text and back, and reads them from parsed JSON.
 * read_u128 takes values of up to 64 bits from the node itself; for a double it has SourceText
 * find the number's text by its end position and parses those digits.
 */
#include "core/json/u128.hpp"

#include <algorithm>

#include "core/json/writer.hpp"

namespace movra::json {

std::string u128_to_decimal(UInt128 value) {
  std::string out;
  append_u128(out, value);
  return out;
}

// Digits come off the low end first and are pushed out in reverse. 2^128 - 1 has 39 digits, so the
// buffer holds any value, and the do loop gives zero its single digit.
void append_u128(std::string& out, UInt128 value) {
  char digits[40];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<unsigned>(value % 10));
    value /= 10;
  } while (value != 0);
  while (n > 0) out.push_back(digits[--n]);
}

std::optional<UInt128> parse_u128_decimal(std::string_view digits) {
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  UInt128 value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<unsigned>(c - '0');
    // Tested before multiplying, since the arithmetic would wrap silently. For a last digit of 5
    // the limit is (2^128 - 1 - 5) / 10, which lets 2^128 - 1 through; a 6 lowers the limit by one
    // and refuses 2^128.
    if (value > (kUInt128Max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

SourceText::SourceText(std::string_view text) : text_(text) {
  line_starts_.push_back(0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') line_starts_.push_back(i + 1);
  }
}

std::string_view SourceText::number_at(const Position& end) const {
  if (end.line == 0 || end.line > line_starts_.size() || end.column == 0) return {};
  const std::size_t last = line_starts_[end.line - 1] + end.column - 1;
  if (last >= text_.size()) return {};
  // A number is a run of these bytes, and JSON never puts one of them
  // directly before a number (only ':', ',', '[' or white space).
  const auto in_number = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  std::size_t first = last + 1;
  while (first > 0 && in_number(text_[first - 1])) --first;
  return text_.substr(first, last + 1 - first);
}

Read<UInt128> read_u128(const Node& node, const SourceText& source) {
  const Value& v = node.value();
  // Must come before the next test, which also holds for unsigned values.
  if (v.is_number_unsigned()) return static_cast<UInt128>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::unexpected(node.invalid_value("u128"));
  if (!v.is_number_float()) return std::unexpected(node.invalid_type("u128"));
  // Beyond 64 bits the value is a double: go back to the digits.
  const auto end = node.end_position();
  const std::string_view text = end ? source.number_at(*end) : std::string_view{};
  const bool integral =
      !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!integral) return std::unexpected(node.invalid_type("u128"));
  const auto value = parse_u128_decimal(text);
  if (!value) return std::unexpected(node.invalid_value("u128"));
  return *value;
}

TextWriter& TextWriter::number_u128(UInt128 n) {
  before_value();
  append_u128(out_, n);
  return *this;
}

}  // namespace movra::json
