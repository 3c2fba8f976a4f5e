// The release of library-owned JSON results.
#include "ffi/boundary/call_boundary.hpp"
#include "ffi/boundary/json_output.hpp"
#include "movra/movra.h"

using namespace movra::ffi;

extern "C" {

// Hands the pointer unchecked to release_owned_json inside the call boundary, which turns the
// outcome into the returned status.
MOVRA_API movra_status movra_sdk_owned_json_destroy(movra_owned_json* json) {
  return ffi_call_boundary([&] { return release_owned_json(json); });
}
}
