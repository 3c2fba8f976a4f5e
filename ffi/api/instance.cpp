// Exports of the instance family that need no instance: the version
// constants and the calling thread's last error.
#include "ffi-core/last_error.hpp"
#include "ffi/boundary/call_boundary.hpp"
#include "ffi/boundary/json_output.hpp"
#include "movra/movra.h"

using namespace movra::ffi;

extern "C" {

MOVRA_API uint32_t movra_sdk_abi_version(void) { return MOVRA_ABI_VERSION; }

MOVRA_API const char *movra_sdk_version(void) { return "0.0.0"; }

MOVRA_API movra_status movra_sdk_last_error(char *buffer, size_t capacity, size_t *required_length) {
  return ffi_last_error_boundary([&]() -> CallOutcome {
    if (required_length == nullptr || (buffer == nullptr && capacity > 0)) {
      return FfiError::invalid_argument("last_error output pointer is null");
    }
    return copy_last_error_message(buffer, capacity, *required_length);
  });
}

MOVRA_API movra_status movra_sdk_last_error_details(movra_json_output_buffer *output) {
  return ffi_last_error_boundary([&]() -> CallOutcome {
    auto view = open_json_output(output, "last error details");
    if (!view) {
      return std::move(view).error();
    }
    // A copy: the stored error stays as it is whatever the write does.
    const auto details = clone_last_error_details();
    if (!details) {
      return FfiError::invalid_argument("last error has no structured details");
    }
    return write_json_output(*view, details->label(), [&](std::string &out) -> std::expected<void, std::string> {
      details->append_json(out);
      return {};
    });
  });
}

}
