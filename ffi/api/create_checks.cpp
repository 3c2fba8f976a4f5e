#include "ffi/api/create_checks.hpp"

#include <utf8proc.h>

#include <string>

#include "core/json/reader.hpp"

namespace movra::ffi {
namespace {

bool is_white_space(utf8proc_int32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_control(utf8proc_int32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::expected<void, FfiError> check_sdk_version(std::string_view text) {
  if (text.empty()) return std::unexpected(FfiError::invalid_argument("sdk_version must not be empty"));
  if (text.size() > kMaxSdkVersionBytes) {
    return std::unexpected(FfiError::invalid_argument("sdk_version must not exceed 128 bytes"));
  }
  bool unwanted = false;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  for (std::size_t at = 0; at < text.size();) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n =
        utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &c);
    if (n <= 0) return std::unexpected(FfiError::invalid_argument("sdk_version must be valid UTF-8"));
    // Encoding is checked over the whole text first: a bad byte after a
    // space still reads as an encoding fault.
    unwanted = unwanted || is_white_space(c) || is_control(c);
    at += static_cast<std::size_t>(n);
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
