// Exports of the runtime family: start and stop, single updates and waits,
// the runners, and the health snapshot. Each is a thin shell over one
// runtime operation on every open source of the instance.
#include "core/sdk_runtime/sdk_runtime.hpp"
#include "ffi-core/abi.hpp"
#include "ffi-core/runtime_error_mapping.hpp"
#include "ffi/api/runtime_bodies.hpp"
#include "ffi/boundary/call_boundary.hpp"
#include "ffi/boundary/json_output.hpp"
#include "ffi/boundary/records.hpp"
#include "movra/movra.h"

using namespace movra;
using namespace movra::ffi;

namespace {

using Instance = std::shared_ptr<SdkInstance>;

// Feeds the plain operations, which yield no value. Errors go through map_runtime_error, the same
// mapper the value-returning helpers below hand to mapped(), so a given runtime error reports
// alike from either kind of export.
CallOutcome runtime_outcome(const std::expected<void, SdkRuntimeError>& done) {
  if (!done) return map_runtime_error(done.error());
  return CallOutcome::ok();
}

// The plain operations: call, map, done.
template <class Operation>
movra_status plain_runtime_call(HandleUse use, movra_sdk_handle sdk, Operation operation) {
  // `use` is a parameter because the exports differ in it: run_forever passes ResolveOnly, the
  // others Admit. The lambda holds `operation` by reference, so it must run before this function
  // returns.
  return ffi_call_boundary(use, sdk, [&](const Instance& instance) {
    return runtime_outcome(operation(instance->body().runtime()));
  });
}

// update_body calls the lambda after the record check and the zeroing, so a refused `result` means
// no update was run at all.
CallOutcome update(SdkRuntime& runtime, movra_update_result* result) {
  return update_body(result, [&] { return mapped(runtime.update(), map_runtime_error); });
}

// Two refusals come before the runtime is asked: a bad record, then token 0. A call with both
// faults reports the record. A nonzero token such as 7 reaches the lambda unchanged as
// checked_token.
CallOutcome wait_next_update(SdkRuntime& runtime, std::uint64_t token, movra_wait_result* result) {
  return wait_next_update_body(token, result, [&](std::uint64_t checked_token) {
    return mapped(runtime.wait_next_update(checked_token), map_runtime_error);
  });
}

// The buffer is opened before the lambda runs, so a refused `output` costs no snapshot.
CallOutcome health(SdkRuntime& runtime, movra_json_output_buffer* output) {
  return health_body(output, [&] { return mapped(runtime.health(), map_runtime_error); });
}

}  // namespace

extern "C" {

// Touches no runtime operation: it gives the deprecation notice and reports ok, so success here
// says nothing about whether the runtime is started.
MOVRA_API movra_status movra_sdk_connect(movra_sdk_handle sdk) {
  return ffi_call_boundary(HandleUse::Admit, sdk, [&](const Instance& instance) {
    notify_connect_deprecated(*instance);
    return CallOutcome::ok();
  });
}

MOVRA_API movra_status movra_sdk_start(movra_sdk_handle sdk) {
  return plain_runtime_call(HandleUse::Admit, sdk, [](SdkRuntime& runtime) { return runtime.start(); });
}

MOVRA_API movra_status movra_sdk_stop(movra_sdk_handle sdk) {
  return plain_runtime_call(HandleUse::Admit, sdk, [](SdkRuntime& runtime) { return runtime.stop(); });
}

// Runs the same runtime operation as movra_sdk_stop; a change to either export has to be weighed
// for both.
MOVRA_API movra_status movra_sdk_disconnect(movra_sdk_handle sdk) {
  return plain_runtime_call(HandleUse::Admit, sdk, [](SdkRuntime& runtime) { return runtime.stop(); });
}

MOVRA_API movra_status movra_sdk_update(movra_sdk_handle sdk, movra_update_result* result) {
  return ffi_call_boundary(HandleUse::Admit, sdk, [&](const Instance& instance) {
    return update(instance->body().runtime(), result);
  });
}

MOVRA_API movra_status movra_sdk_wait_next_update(movra_sdk_handle sdk, uint64_t update_token,
                                                  movra_wait_result* result) {
  return ffi_call_boundary(HandleUse::Admit, sdk, [&](const Instance& instance) {
    return wait_next_update(instance->body().runtime(), update_token, result);
  });
}

MOVRA_API movra_status movra_sdk_run_forever(movra_sdk_handle sdk) {
  // Not admitted: a destroy must not wait for a run it is about to stop.
  return plain_runtime_call(HandleUse::ResolveOnly, sdk,
                            [](SdkRuntime& runtime) { return runtime.run_forever(); });
}

// Admitted, unlike movra_sdk_run_forever, so a destroy does wait for this call.
MOVRA_API movra_status movra_sdk_run_background(movra_sdk_handle sdk) {
  return plain_runtime_call(HandleUse::Admit, sdk,
                            [](SdkRuntime& runtime) { return runtime.run_background(); });
}

MOVRA_API movra_status movra_sdk_request_stop(movra_sdk_handle sdk) {
  return plain_runtime_call(HandleUse::Admit, sdk,
                            [](SdkRuntime& runtime) { return runtime.request_stop(); });
}

MOVRA_API movra_status movra_sdk_join(movra_sdk_handle sdk) {
  return plain_runtime_call(HandleUse::Admit, sdk, [](SdkRuntime& runtime) { return runtime.join(); });
}

MOVRA_API movra_status movra_sdk_get_health(movra_sdk_handle sdk, movra_json_output_buffer* output) {
  return ffi_call_boundary(HandleUse::Admit, sdk, [&](const Instance& instance) {
    return health(instance->body().runtime(), output);
  });
}
}
