// Retain and release of session handles.
#include "ffi/api/workflow_handles.hpp"

#include <string>
#include <utility>

namespace movra::ffi {

CallOutcome retain_workflow_handle(SdkHandle sdk, WorkflowObjectHandle handle, std::string_view kind_name,
                                   std::uint64_t* out) {
  // The label is built ahead of the null check because that message uses it: a kind_name of
  // "capture" gives "capture output is null".
  const std::string label = std::string(kind_name) + " output";
  if (out == nullptr) return FfiError::invalid_argument(label + " is null");
  *out = 0;
  auto retained = workflow_object_registry().retain_workflow_object(sdk, handle, kind_name);
  // *out already holds 0 at this point, so a failed retain never leaves an old handle value in the
  // caller's variable.
  if (!retained) return std::move(retained).error();
  *out = *retained;
  return CallOutcome::ok();
}

CallOutcome release_workflow_handle(SdkHandle sdk, std::uint64_t* in_out, std::string_view kind_name) {
  if (in_out == nullptr) return FfiError::invalid_argument(std::string(kind_name) + " pointer is null");
  auto released = workflow_object_registry().release_workflow_object(sdk, *in_out, kind_name);
  // Returning before the zeroing keeps the caller's handle value available after a failed release.
  if (!released) return std::move(released).error();
  *in_out = 0;
  return CallOutcome::ok();
}

}  // namespace movra::ffi
