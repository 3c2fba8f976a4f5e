// The identifier text rules and the whitespace test they share.

#include "core/ids/text_rules.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace movra {

namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;
  bool valid;
};

bool is_continuation(unsigned char byte) noexcept { return (byte & 0xC0U) == 0x80U; }

// Decodes the scalar value that starts at `pos`. Anything that is not a
// well-formed, shortest-form sequence of a scalar value is reported as an
// invalid single byte, so a caller steps over it one byte at a time and never
// looks beyond the end of the text.
Decoded decode_at(std::string_view text, std::size_t pos) noexcept {
  const auto lead = static_cast<unsigned char>(text[pos]);
  const Decoded invalid{0, 1, false};
  if (lead < 0x80U) {
    return {lead, 1, true};
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0U) == 0xC0U) {
    length = 2;
    value = lead & 0x1FU;
    minimum = 0x80;
  } else if ((lead & 0xF0U) == 0xE0U) {
    length = 3;
    value = lead & 0x0FU;
    minimum = 0x800;
  } else if ((lead & 0xF8U) == 0xF0U) {
    length = 4;
    value = lead & 0x07U;
    minimum = 0x10000;
  } else {
    return invalid;
  }
  if (text.size() - pos < length) {
    return invalid;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[pos + i]);
    if (!is_continuation(byte)) {
      return invalid;
    }
    value = (value << 6U) | (byte & 0x3FU);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return invalid;
  }
  return {value, length, true};
}

bool has_char(std::string_view text, char c) noexcept { return text.find(c) != std::string_view::npos; }

std::expected<std::string, InvalidIdentifier> refuse(std::string text) {
  return std::unexpected(InvalidIdentifier{std::move(text)});
}

}  // namespace

std::string InvalidIdentifier::message() const { return "invalid identifier segment: " + segment; }

std::string InvalidIdentifier::debug() const {
  return "InvalidIdentifier { segment: " + debug_quoted(segment) + " }";
}

bool is_unicode_whitespace(char32_t cp) noexcept {
  switch (cp) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool contains_unicode_whitespace(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Decoded d = decode_at(text, pos);
    if (d.valid && is_unicode_whitespace(d.code_point)) {
      return true;
    }
    pos += d.length;
  }
  return false;
}

std::expected<std::string, InvalidIdentifier> parse_identifier_segment(std::string text) {
  if (text.empty() || has_char(text, '/') || contains_unicode_whitespace(text)) {
    return refuse(std::move(text));
  }
  return text;
}

std::expected<std::string, InvalidIdentifier> parse_target_segment(std::string text) {
  if (text.empty() || text == "~" || has_char(text, '.') || has_char(text, '/') ||
      contains_unicode_whitespace(text)) {
    return refuse(std::move(text));
  }
  return text;
}

std::expected<std::string, InvalidIdentifier> parse_name_token(std::string text) {
  if (text.empty() || contains_unicode_whitespace(text)) {
    return refuse(std::move(text));
  }
  return text;
}

std::string debug_quoted(std::string_view text) {
  static constexpr char hex_digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Decoded d = decode_at(text, pos);
    const char32_t cp = d.code_point;
    const bool control = d.valid && (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F));
    if (d.valid && cp == '"') {
      out += "\\\"";
    } else if (d.valid && cp == '\\') {
      out += "\\\\";
    } else if (control && cp == 0) {
      out += "\\0";
    } else if (control && cp == '\t') {
      out += "\\t";
    } else if (control && cp == '\r') {
      out += "\\r";
    } else if (control && cp == '\n') {
      out += "\\n";
    } else if (control) {
      out += "\\u{";
      if (cp >= 0x10) {
        out.push_back(hex_digits[(cp >> 4U) & 0xFU]);
      }
      out.push_back(hex_digits[cp & 0xFU]);
      out.push_back('}');
    } else {
      out.append(text.substr(pos, d.length));
    }
    pos += d.length;
  }
  out.push_back('"');
  return out;
}

}  // namespace movra
