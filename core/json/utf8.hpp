#pragma once
// UTF-8 validity of raw bytes, for the readers of texts that arrive from
// devices and callers before they reach the JSON reader.

#include <optional>
#include <string>
#include <string_view>

namespace movra::json {

// The first fault of `bytes` as UTF-8 ("invalid utf-8 sequence of {n} bytes
// from index {i}" or "incomplete utf-8 byte sequence from index {i}"), or
// nothing when they are well formed.
[[nodiscard]] std::optional<std::string> utf8_fault(std::string_view bytes);

}  // namespace movra::json
