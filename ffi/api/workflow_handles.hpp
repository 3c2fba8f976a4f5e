#pragma once
// What the capture and calibration session functions share about their
// handles: a retain that mints a further handle for the same session, and a
// release that zeroes the caller's value only when it succeeded.

#include <cstdint>
#include <string_view>

#include "ffi-core/last_error.hpp"
#include "ffi-core/workflow_registry.hpp"

namespace movra::ffi {

// "{kind name} output is null" for a null out pointer; the out value is 0
// until the new handle is written. An unknown handle, one of another SDK
// or of the other kind is InvalidHandle.
[[nodiscard]] CallOutcome retain_workflow_handle(SdkHandle sdk, WorkflowObjectHandle handle,
                                                 std::string_view kind_name, std::uint64_t* out);

// "{kind name} pointer is null" for a null pointer; on success the value
// becomes 0, on failure it is left as it was.
[[nodiscard]] CallOutcome release_workflow_handle(SdkHandle sdk, std::uint64_t* in_out,
                                                  std::string_view kind_name);

}  // namespace movra::ffi
