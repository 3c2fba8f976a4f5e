// UTF-8 validity of raw bytes, in the words of the SDK's decoding errors.
#include "core/json/utf8.hpp"

#include "core/text/utf8.hpp"

namespace movra::json {

std::optional<std::string> utf8_fault(std::string_view bytes) {
  const std::size_t at = text::first_utf8_fault(bytes);
  if (at == bytes.size()) return std::nullopt;
  const text::Utf8Scalar s = text::decode_utf8(bytes, at);
  if (s.fault == text::Utf8Fault::Incomplete) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(at);
  }
  return "invalid utf-8 sequence of " + std::to_string(s.length) + " bytes from index " + std::to_string(at);
}

}  // namespace movra::json
