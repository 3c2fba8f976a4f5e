/*
 * Gives the C structs C++ aliases and checks their sizes, field offsets and status numbers
 * entirely at compile time, so it adds no runtime code. Sizes of the versioned records are
 * compared with the min_size constants, two of which the JSON output functions also pass to
 * check_abi_header as the smallest accepted struct_size. A layout edit therefore has to agree with
 * the C header, these assertions and those constants before anything that includes this header
 * builds.
 */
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
using CreateArgs = movra_create_args;
using UpdateResult = movra_update_result;
using WaitResult = movra_wait_result;
using TopicQuery = movra_topic_query;
using TopicRecord = movra_topic_record;
using TopicWrite = movra_topic_write;
using TopicCallback = movra_topic_callback;

// The public macro and the library's own constant are separate definitions, so a version bump has
// to change both.
static_assert(MOVRA_ABI_VERSION == kAbiVersion);

// The two header fields fill bytes 0 to 7, which is why the first field after them in the records
// below sits at offset 8.
static_assert(sizeof(AbiHeader) == 8);
static_assert(offsetof(AbiHeader, abi_version) == 0);
static_assert(offsetof(AbiHeader, struct_size) == 4);

static_assert(sizeof(FfiBytes) == 16);
static_assert(offsetof(FfiBytes, data) == 0);
static_assert(offsetof(FfiBytes, length) == 8);

// The last field starts at 24 and the record ends at 32, so length takes the final 8 bytes.
// Appending a field changes sizeof and stops the build until the minimum is reconsidered.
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

static_assert(sizeof(CreateArgs) == min_size::kCreateArgs);
static_assert(offsetof(CreateArgs, config_json) == 8);
static_assert(offsetof(CreateArgs, sdk_version) == 24);

static_assert(sizeof(UpdateResult) == min_size::kUpdateResult);
static_assert(offsetof(UpdateResult, update_token) == 8);
static_assert(offsetof(UpdateResult, cycle) == 16);
static_assert(offsetof(UpdateResult, tasks_run) == 24);
static_assert(offsetof(UpdateResult, has_next_due) == 32);

static_assert(sizeof(WaitResult) == min_size::kWaitResult);
static_assert(offsetof(WaitResult, outcome) == 8);
static_assert(offsetof(WaitResult, reserved) == 12);

// The three fields start 16 bytes apart (8, 24, 40), the size pinned for FfiBytes above.
// TopicWrite repeats these offsets and puts value at 56.
static_assert(sizeof(TopicQuery) == min_size::kTopicQuery);
static_assert(offsetof(TopicQuery, topic) == 8);
static_assert(offsetof(TopicQuery, source) == 24);
static_assert(offsetof(TopicQuery, target) == 40);

static_assert(sizeof(TopicRecord) == min_size::kTopicRecord);
static_assert(offsetof(TopicRecord, topic_sequence) == 8);
static_assert(offsetof(TopicRecord, source_time) == 16);
static_assert(offsetof(TopicRecord, observed_at) == 24);
static_assert(offsetof(TopicRecord, has_source_time) == 32);
// The flag takes byte 32 and reserved starts at 33, leaving 7 bytes before data at 40.
static_assert(offsetof(TopicRecord, reserved) == 33);
static_assert(offsetof(TopicRecord, data) == 40);
static_assert(offsetof(TopicRecord, capacity) == 48);
static_assert(offsetof(TopicRecord, length) == 56);

static_assert(sizeof(TopicWrite) == min_size::kTopicWrite);
static_assert(offsetof(TopicWrite, topic) == 8);
static_assert(offsetof(TopicWrite, source) == 24);
static_assert(offsetof(TopicWrite, target) == 40);
static_assert(offsetof(TopicWrite, value) == 56);

// Compiled callers compare plain integers, so existing codes must keep their numbers. A code added
// after 13 is not covered until it gets its own clause here.
static_assert(MOVRA_STATUS_OK == 0 && MOVRA_STATUS_INVALID_ARGUMENT == 1 &&
              MOVRA_STATUS_INVALID_HANDLE == 2 && MOVRA_STATUS_BUFFER_TOO_SMALL == 3 &&
              MOVRA_STATUS_INTERNAL_FAULT == 4 && MOVRA_STATUS_INTERNAL == 5 &&
              MOVRA_STATUS_INVALID_STATE == 6 && MOVRA_STATUS_UNAVAILABLE == 7 &&
              MOVRA_STATUS_REJECTED == 8 && MOVRA_STATUS_NO_VALUE == 9 && MOVRA_STATUS_CLOSED == 10 &&
              MOVRA_STATUS_STALE == 11 && MOVRA_STATUS_NOT_FOUND == 12 && MOVRA_STATUS_AMBIGUOUS == 13);

}  // namespace movra::ffi
