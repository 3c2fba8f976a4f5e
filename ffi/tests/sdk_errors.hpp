#pragma once
// What the C++ tests of the exports read back after a call: the calling
// thread's last error text, and a byte view of a text they pass in.

#include <cstddef>
#include <string>

#include "movra/movra.h"

namespace movra::ffi::test_support {

inline std::string last_error_text() {
  char text[512];
  std::size_t required = 0;
  if (movra_sdk_last_error(text, sizeof text, &required) != MOVRA_STATUS_OK) return "<unreadable>";
  return text;
}

inline movra_bytes bytes(const std::string& text) { return movra_bytes{text.data(), text.size()}; }

}  // namespace movra::ffi::test_support
