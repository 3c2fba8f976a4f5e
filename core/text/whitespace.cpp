// The Unicode white-space table and the walks over UTF-8 text that use it.
#include "core/text/whitespace.hpp"

#include "core/text/utf8.hpp"

namespace movra {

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
  std::size_t at = 0;
  while (at < text.size()) {
    const text::Utf8Scalar s = text::decode_utf8(text, at);
    if (s.valid() && is_unicode_whitespace(s.code_point)) return true;
    at += s.valid() ? s.length : 1;
  }
  return false;
}

std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
  // One forward walk: white space can only be recognised from the start of
  // a sequence, so the end of the kept text is the end of the last scalar
  // that is not white space.
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const text::Utf8Scalar s = text::decode_utf8(text, at);
    const std::size_t length = s.valid() ? s.length : 1;
    if (!s.valid() || !is_unicode_whitespace(s.code_point)) {
      if (begin == text.size()) begin = at;
      end = at + length;
    }
    at += length;
  }
  if (begin >= end) return {};
  return text.substr(begin, end - begin);
}

}  // namespace movra
