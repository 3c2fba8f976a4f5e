#pragma once
// The status codes every export returns. Their values are part of the C
// interface and never change; the public header repeats them as macros.

#include <cstdint>

namespace movra::ffi {

enum class FfiStatus : std::int32_t {
  Ok = 0,
  InvalidArgument = 1,
  InvalidHandle = 2,
  // A caller buffer is too small: the required length was written, nothing
  // else, and the last error was left as it was.
  BufferTooSmall = 3,
  // An unexpected failure contained at the call boundary ("internal panic"),
  // or FfiError::Faulted.
  InternalFault = 4,
  Internal = 5,
  InvalidState = 6,
  Unavailable = 7,
  Rejected = 8,
  // The topic holds no value yet; not an error, the last error stays.
  NoValue = 9,
  Closed = 10,
  Stale = 11,
  NotFound = 12,
  Ambiguous = 13,
};

[[nodiscard]] constexpr std::int32_t to_c(FfiStatus status) noexcept {
  return static_cast<std::int32_t>(status);
}

}  // namespace movra::ffi
