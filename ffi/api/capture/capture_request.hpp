#pragma once
// The decoding of the capture functions' arguments: a text field, the
// package ids as a JSON string array, the side number, and the two argument
// records (of which only the first 48 bytes are ever read).

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ffi-core/ffi_error.hpp"
#include "movra/movra.h"

namespace movra::ffi {

// The byte view's checks, then "{label} must be UTF-8" and "{label} must not
// be empty" (blank after trimming Unicode white space); the text is
// returned untrimmed and borrows the caller's bytes.
[[nodiscard]] std::expected<std::string_view, FfiError> decode_ffi_text(const movra_bytes& bytes,
                                                                        std::string_view label);

// A JSON array of strings, white space allowed after it; any failure is
// "package_ids_json must be a JSON string array: " and the reader's text.
[[nodiscard]] std::expected<std::vector<std::string>, FfiError> decode_package_ids_json(
    const movra_bytes& bytes);

// 0 "left", 1 "right"; else "capture side must be left or right".
[[nodiscard]] std::expected<std::string, FfiError> decode_capture_side(std::uint32_t side);

struct CaptureRequest {
  std::vector<std::string> package_ids;
  std::string operator_id;
  std::string side;
};

struct CaptureStartRequest {
  CaptureRequest request;
  bool force = false;
};

// Null record, header (minimum 48), package ids, operator id, force ("capture
// force must be 0 or 1"), side; the first failure.
[[nodiscard]] std::expected<CaptureStartRequest, FfiError> decode_capture_start_args(
    const movra_capture_start_args* args);
// The same without force, which is never read.
[[nodiscard]] std::expected<CaptureRequest, FfiError> decode_capture_status_args(
    const movra_capture_status_args* args);

}  // namespace movra::ffi
