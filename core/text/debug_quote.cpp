// The debug-quoting form: one walk over the text with the one UTF-8 decoder.
#include "core/text/debug_quote.hpp"

#include "core/text/utf8.hpp"

namespace movra {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The line and paragraph separators are not control characters, so they are named separately.
bool is_unprintable(char32_t cp) noexcept {
  return text::is_control_character(cp) || cp == 0x2028 || cp == 0x2029;
}

void append_code_point_escape(std::string& out, char32_t cp) {
  out += "\\u{";
  bool started = false;
  // Six hex digits, highest first, are enough for U+10FFFF. Zeros are skipped until a digit has
  // been written: U+2028 yields 0, 0, 2, 0, 2, 8 and prints 2028. The shift == 0 test keeps at
  // least one digit.
  for (int shift = 20; shift >= 0; shift -= 4) {
    const unsigned digit = (static_cast<unsigned>(cp) >> shift) & 0xFU;
    if (digit != 0 || started || shift == 0) {
      out.push_back(kHexDigits[digit]);
      started = true;
    }
  }
  out.push_back('}');
}

void append_escaped(std::string& out, std::string_view text, bool quoted) {
  std::size_t at = 0;
  while (at < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x20 && byte < 0x7F) {
      if (quoted && (byte == '"' || byte == '\\')) out.push_back('\\');
      out.push_back(static_cast<char>(byte));
      ++at;
      continue;
    }
    const text::Utf8Scalar s = text::decode_utf8(text, at);
    // Escapes one byte whatever length the decoder gives, then decodes again from the next. ED A0
    // 80 thus becomes \xed\xa0\x80, as A0 and 80 each fail alone.
    if (!s.valid()) {
      out += "\\x";
      out.push_back(kHexDigits[byte >> 4U]);
      out.push_back(kHexDigits[byte & 0xFU]);
      ++at;
      continue;
    }
    switch (s.code_point) {
      case 0:
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (is_unprintable(s.code_point)) {
          append_code_point_escape(out, s.code_point);
        } else {
          out.append(text.substr(at, s.length));
        }
    }
    at += s.length;
  }
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  append_escaped(out, text, true);
  out.push_back('"');
  return out;
}

std::string debug_escaped(std::string_view text) {
  if (!needs_debug_escape(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  append_escaped(out, text, false);
  return out;
}

// Must accept exactly what append_escaped copies unchanged when quoted is false, because
// debug_escaped returns the text as it is when this says false.
bool needs_debug_escape(std::string_view text) noexcept {
  std::size_t at = 0;
  while (at < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x20 && byte < 0x7F) {
      ++at;
      continue;
    }
    const text::Utf8Scalar s = text::decode_utf8(text, at);
    if (!s.valid() || is_unprintable(s.code_point)) return true;
    at += s.length;
  }
  return false;
}

std::string_view bounded_head(std::string_view text) noexcept {
  if (text.size() <= kQuotedTextLimit) return text;
  // text[end] is the first byte left out, and it exists because the text is longer than the limit.
  // With a two-byte character at 63 and 64, text[64] is a continuation byte, so end drops to 63.
  std::size_t end = kQuotedTextLimit;
  // Back off continuation bytes, so a multi-byte character is kept whole or left out.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) --end;
  return text.substr(0, end);
}

std::string bounded_rest(std::string_view text) {
  if (text.size() <= kQuotedTextLimit) return {};
  // The size is that of the whole text, not of the part left out.
  return "\xE2\x80\xA6 (" + std::to_string(text.size()) + " bytes)";
}

std::string bounded_ends_escaped(std::string_view text) {
  if (text.size() <= kWholeTextLimit) return debug_escaped(text);
  std::size_t head = kShownEndLimit;
  while (head > 0 && (static_cast<unsigned char>(text[head]) & 0xC0U) == 0x80U) --head;
  // The tail moves forward where the head moves back, so neither end exceeds its limit. In 430
  // bytes it starts at 366, or 367 if 366 holds a continuation byte. The ends cannot overlap, as
  // the text is longer than both together.
  std::size_t tail = text.size() - kShownEndLimit;
  while (tail < text.size() && (static_cast<unsigned char>(text[tail]) & 0xC0U) == 0x80U) ++tail;
  return debug_escaped(text.substr(0, head)) + "\xE2\x80\xA6" + debug_escaped(text.substr(tail)) + " (" +
         std::to_string(text.size()) + " bytes)";
}

std::string bounded_quoted(std::string_view text) {
  // Cutting before escaping keeps every escape whole; the limit counts source bytes, so the output
  // can be longer.
  return debug_quoted(bounded_head(text)) + bounded_rest(text);
}

std::string bounded_escaped(std::string_view text) {
  return debug_escaped(bounded_head(text)) + bounded_rest(text);
}

}  // namespace movra
