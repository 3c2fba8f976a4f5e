#pragma once
// How the errors of the SDK runtime reach the C interface: each runtime
// error becomes one FfiError kind with the runtime's own text, except that a
// runtime operation refused inside a lifecycle step surfaces as that
// operation's error, so an e-stop refusal reads as a rejection and not as a
// state problem.

#include "core/errors/runtime_operation_error.hpp"
#include "core/errors/sdk_runtime_error.hpp"
#include "ffi-core/ffi_error.hpp"

namespace movra::ffi {

[[nodiscard]] FfiError map_runtime_error(const SdkRuntimeError& error);
[[nodiscard]] FfiError map_runtime_operation_error(const RuntimeOperationError& error);

}  // namespace movra::ffi
