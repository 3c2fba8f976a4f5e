// Provider ids and the white-space trimming they are made with.

#include "core/registry/provider_id.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/ids/text_rules.hpp"

namespace movra {

namespace {

struct Scalar {
  char32_t code_point;
  std::size_t length;
};

std::uint8_t byte_at(std::string_view text, std::size_t index) noexcept {
  return static_cast<std::uint8_t>(text[index]);
}

// The well-formed UTF-8 sequence that starts at `index`, or none (an
// ill-formed or cut-off sequence, an overlong form or a surrogate).
std::optional<Scalar> decode_at(std::string_view text, std::size_t index) noexcept {
  const std::uint8_t lead = byte_at(text, index);
  if (lead < 0x80) {
    return Scalar{lead, 1};
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
    minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
    minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
    minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - index < length) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t next = byte_at(text, index + i);
    if ((next & 0xC0) != 0x80) {
      return std::nullopt;
    }
    value = (value << 6) | (next & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return Scalar{value, length};
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
  // One forward walk: white space can only be recognised from the start of
  // a sequence, so the end of the kept text is the end of the last scalar
  // that is not white space.
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t index = 0;
  while (index < text.size()) {
    const auto scalar = decode_at(text, index);
    const std::size_t length = scalar ? scalar->length : 1;
    if (!scalar || !is_unicode_whitespace(scalar->code_point)) {
      if (begin == text.size()) {
        begin = index;
      }
      end = index + length;
    }
    index += length;
  }
  if (begin >= end) {
    return {};
  }
  return text.substr(begin, end - begin);
}

std::expected<ProviderId, InvalidProviderId> ProviderId::create(std::string text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) {
    return std::unexpected(InvalidProviderId(std::move(text)));
  }
  return ProviderId(std::string(trimmed));
}

}  // namespace movra
