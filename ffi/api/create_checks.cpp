// The checks movra_sdk_create makes of its texts before anything is built.
#include "ffi/api/create_checks.hpp"

#include <string>

#include "core/json/reader.hpp"
#include "core/text/utf8.hpp"
#include "core/text/whitespace.hpp"

namespace movra::ffi {
std::expected<void, FfiError> check_sdk_version(std::string_view text) {
  if (text.empty()) return std::unexpected(FfiError::invalid_argument("sdk_version must not be empty"));
  if (text.size() > kMaxSdkVersionBytes) {
    return std::unexpected(FfiError::invalid_argument("sdk_version must not exceed 128 bytes"));
  }
  bool unwanted = false;
  for (std::size_t at = 0; at < text.size();) {
    const text::Utf8Scalar s = text::decode_utf8(text, at);
    if (!s.valid()) return std::unexpected(FfiError::invalid_argument("sdk_version must be valid UTF-8"));
    // Encoding is checked over the whole text first: a bad byte after a
    // space still reads as an encoding fault.
    unwanted = unwanted || is_unicode_whitespace(s.code_point) || text::is_control_character(s.code_point);
    at += s.length;
  }
  if (unwanted) {
    return std::unexpected(
        FfiError::invalid_argument("sdk_version must not contain whitespace or control characters"));
  }
  return {};
}

std::expected<json::Value, FfiError> parse_config_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(FfiError::invalid_argument(parsed.error().message()));
  return std::move(*parsed);
}

}  // namespace movra::ffi
