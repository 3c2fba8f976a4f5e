#pragma once
// The checks movra_sdk_create makes of its texts before anything is built.

#include <expected>
#include <string_view>

#include "core/json/value.hpp"
#include "ffi-core/ffi_error.hpp"

namespace movra::ffi {

inline constexpr std::size_t kMaxSdkVersionBytes = 128;

// Non-empty, at most 128 bytes, UTF-8, without whitespace (the Unicode
// White_Space characters) or control characters; the first failing rule's
// InvalidArgument.
[[nodiscard]] std::expected<void, FfiError> check_sdk_version(std::string_view text);

// One JSON document; a refusal carries the reader's own text.
[[nodiscard]] std::expected<json::Value, FfiError> parse_config_json(std::string_view text);

}  // namespace movra::ffi
