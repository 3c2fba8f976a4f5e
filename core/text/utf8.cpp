// The one UTF-8 decoder and encoder.
#include "core/text/utf8.hpp"

#include <cstring>

namespace movra::text {

// Decodes, scans and encodes UTF-8 around one decoder that judges a single sequence and reports
// its value, length and fault. The control-character scan, the fault finder and the lossy copy
// walk the text by calling it in a loop, advancing by what it reports. The error report runs the
// fault finder first, then reads the bytes at that index again to measure the ill-formed part. The
// encoder works the other way and supplies the replacement character to the lossy copy.
Utf8Scalar decode_utf8(std::string_view text, std::size_t at) noexcept {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char lead = b[at];
  if (lead < 0x80) return {lead, 1, Utf8Fault::None};
  std::size_t length = 0;
  char32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000;
  } else {
    // C0 and C1 could only start overlong forms; F5 and above only values
    // beyond U+10FFFF.
    return {0, 1, Utf8Fault::Invalid};
  }
  // The shift leaves the lead byte's payload bits. For E2 82 AC the length is 3, the mask 0xFF >>
  // 4 = 0x0F and the start value 0x2; the next bytes make it 0x82 and then 0x20AC.
  char32_t value = lead & (0xFFU >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) {
    if (at + k >= text.size()) return {0, text.size() - at, Utf8Fault::Incomplete};
    const unsigned char next = b[at + k];
    if ((next & 0xC0U) != 0x80U) return {0, k, Utf8Fault::Invalid};
    value = (value << 6U) | (next & 0x3FU);
  }
  // These faults show only in the finished value: E0 80 80 gives 0, below 0x800, and ED A0 80
  // gives the surrogate 0xD800.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return {0, length, Utf8Fault::Invalid};
  }
  return {value, length, Utf8Fault::None};
}

bool contains_control_character(std::string_view text) noexcept {
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Scalar s = decode_utf8(text, at);
    if (s.valid() && is_control_character(s.code_point)) return true;
    at += s.valid() ? s.length : 1;
  }
  return false;
}

std::size_t first_utf8_fault(std::string_view text) noexcept {
  std::size_t at = 0;
  while (at < text.size()) {
    // ASCII runs are the common case and need no decoding: eight bytes at a
    // time while no byte has its top bit set.
    while (at + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + at, sizeof word);
      // The mask holds the top bit of each byte, so the machine's byte order does not matter.
      if ((word & 0x8080808080808080ULL) != 0) break;
      at += 8;
    }
    if (at == text.size()) break;
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    const Utf8Scalar s = decode_utf8(text, at);
    if (!s.valid()) return at;
    at += s.length;
  }
  return text.size();
}

// Bounds the second byte by the lead, where decode_utf8 checks the range only after the whole
// sequence. ED A0 80 therefore has length 3 there but an error length of 1 here.
std::optional<Utf8Error> first_utf8_error(std::string_view text) noexcept {
  const std::size_t at = first_utf8_fault(text);
  if (at == text.size()) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char lead = b[at];
  std::size_t length = 0;
  // The range the second byte must fall in keeps out overlong forms,
  // surrogates and values above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return Utf8Error{at, 1};
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (at + k >= text.size()) return Utf8Error{at, std::nullopt};
    const unsigned char next = b[at + k];
    const bool fits = k == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
    if (!fits) return Utf8Error{at, k};
  }
  return Utf8Error{at, length};  // unreachable: the decoder found a fault here
}

// Each continuation byte carries six bits, the lead byte the rest: U+FFFD becomes EF BF BD.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Scalar s = decode_utf8(text, at);
    if (s.valid()) {
      out.append(text.substr(at, s.length));
    } else {
      append_utf8(out, U'\uFFFD');
    }
    // A fault's length is at least 1 too, so the walk always advances. F0 9F 41 gives one U+FFFD,
    // then "A".
    at += s.length;
  }
  return out;
}

}  // namespace movra::text
