#pragma once
// The C records of the public header under their C++ names, with their
// layouts pinned: a change of size or offset here would silently break every
// compiled application, so the build stops instead (the C test program
// checks the same layouts from C).

#include <cstddef>

#include "ffi-core/abi.hpp"
#include "movra/movra.h"

namespace movra::ffi {

using AbiHeader = movra_abi_header;
using FfiBytes = movra_bytes;
using JsonOutputBuffer = movra_json_output_buffer;
using OwnedJson = movra_owned_json;

static_assert(MOVRA_ABI_VERSION == kAbiVersion);

static_assert(sizeof(AbiHeader) == 8);
static_assert(offsetof(AbiHeader, abi_version) == 0);
static_assert(offsetof(AbiHeader, struct_size) == 4);

static_assert(sizeof(FfiBytes) == 16);
static_assert(offsetof(FfiBytes, data) == 0);
static_assert(offsetof(FfiBytes, length) == 8);

static_assert(sizeof(JsonOutputBuffer) == min_size::kJsonOutputBuffer);
static_assert(offsetof(JsonOutputBuffer, abi_version) == 0);
static_assert(offsetof(JsonOutputBuffer, struct_size) == 4);
static_assert(offsetof(JsonOutputBuffer, data) == 8);
static_assert(offsetof(JsonOutputBuffer, capacity) == 16);
static_assert(offsetof(JsonOutputBuffer, length) == 24);

static_assert(sizeof(OwnedJson) == min_size::kOwnedJson);
static_assert(offsetof(OwnedJson, abi_version) == 0);
static_assert(offsetof(OwnedJson, struct_size) == 4);
static_assert(offsetof(OwnedJson, data) == 8);
static_assert(offsetof(OwnedJson, length) == 16);

static_assert(MOVRA_STATUS_OK == 0 && MOVRA_STATUS_INVALID_ARGUMENT == 1 && MOVRA_STATUS_INVALID_HANDLE == 2 &&
              MOVRA_STATUS_BUFFER_TOO_SMALL == 3 && MOVRA_STATUS_INTERNAL_FAULT == 4 && MOVRA_STATUS_INTERNAL == 5 &&
              MOVRA_STATUS_INVALID_STATE == 6 && MOVRA_STATUS_UNAVAILABLE == 7 && MOVRA_STATUS_REJECTED == 8 &&
              MOVRA_STATUS_NO_VALUE == 9 && MOVRA_STATUS_CLOSED == 10 && MOVRA_STATUS_STALE == 11 &&
              MOVRA_STATUS_NOT_FOUND == 12 && MOVRA_STATUS_AMBIGUOUS == 13);

}  // namespace movra::ffi
