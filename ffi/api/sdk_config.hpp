#pragma once
// What the C interface itself must know about a configuration before the
// core sees it: its shape, the internal bootstrap section (taken out), and
// that every enabled device type is one this library serves. Then the
// library's modules build the instance.

#include <expected>

#include "core/json/value.hpp"
#include "core/sdk/sdk_core.hpp"
#include "ffi-core/ffi_error.hpp"

namespace movra::ffi {

// The first failing check in order, as InvalidArgument, except an enabled
// device of a type this library does not serve, which is Unavailable. The
// core's build failure is InvalidArgument with its text. Runs on the
// creating thread; nothing survives a failure.
[[nodiscard]] std::expected<SdkCore, FfiError> compile_sdk_config(json::Value config);

}  // namespace movra::ffi
