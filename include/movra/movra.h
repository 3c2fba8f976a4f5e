/* movra SDK: the C interface of the hand-motion capture glove SDK.
 *
 * Every function declared here is exported from libmovra_sdk.so and is safe
 * to call from any thread unless its comment says otherwise. No function
 * lets a C++ exception or a crash of the library cross into the caller.
 *
 * Conventions shared by every function:
 *
 * - Status. Functions return a movra_status (below). On any status other
 *   than MOVRA_STATUS_OK, MOVRA_STATUS_BUFFER_TOO_SMALL and
 *   MOVRA_STATUS_NO_VALUE, the calling thread's last error holds the
 *   message (and, for some failures, structured details); read it with
 *   movra_sdk_last_error and movra_sdk_last_error_details. A call that
 *   returns MOVRA_STATUS_OK clears it; statuses 3 and 9 leave it as it was.
 *   The last error belongs to the calling thread: another thread's calls
 *   never change it.
 * - Records. Every argument and result structure begins with abi_version
 *   (always MOVRA_ABI_VERSION) and struct_size (sizeof the structure as the
 *   caller compiled it). Fill them with the structure's _INIT macro. A
 *   record whose version differs or whose size is below the structure's
 *   minimum is refused with MOVRA_STATUS_INVALID_ARGUMENT before any other
 *   field is read; a larger size is accepted.
 * - Strings. Text and JSON arguments are (pointer, length) pairs of UTF-8
 *   bytes without a terminator; {NULL, 0} is the empty text. A NULL pointer
 *   with a nonzero length, or a length with its top bit set, is refused.
 *   The library reads them during the call only and copies what it keeps.
 * - JSON results are compact UTF-8 without a terminator, written either into
 *   a caller buffer (movra_json_output_buffer) or into a library-owned block
 *   (movra_owned_json), as documented with each function.
 * - Handles are 64-bit values, never addresses; 0 never names an object. A
 *   handle whose object was released is refused with
 *   MOVRA_STATUS_INVALID_HANDLE and never reaches another object.
 */
#ifndef MOVRA_MOVRA_H
#define MOVRA_MOVRA_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(MOVRA_BUILDING_SDK)
#    define MOVRA_API __declspec(dllexport)
#  else
#    define MOVRA_API __declspec(dllimport)
#  endif
#else
#  define MOVRA_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of the C interface's records. Every argument and result
 * structure begins with this value and its own size. */
#define MOVRA_ABI_VERSION 20u

/* ------------------------------------------------------------------------
 * Status codes. Since ABI 20.
 * ---------------------------------------------------------------------- */

/* The value every function (except the two version functions) returns. */
typedef int32_t movra_status;

/* Success. The calling thread's last error is cleared. */
#define MOVRA_STATUS_OK 0
/* An argument was refused (null pointer, bad record header, bad value). */
#define MOVRA_STATUS_INVALID_ARGUMENT 1
/* The handle was never issued, was released, or its instance is being
 * destroyed. The message is always "invalid SDK handle". */
#define MOVRA_STATUS_INVALID_HANDLE 2
/* A caller buffer is too small. The required length has been written and
 * nothing else; the last error is left as it was. Call again with a buffer
 * of at least that length. */
#define MOVRA_STATUS_BUFFER_TOO_SMALL 3
/* An unexpected failure inside the library was contained before it could
 * reach the caller (last error "internal panic"), or a worker of the
 * library failed unexpectedly. */
#define MOVRA_STATUS_INTERNAL_FAULT 4
/* An internal operation failed (I/O, serialization, a device error). */
#define MOVRA_STATUS_INTERNAL 5
/* The operation is not allowed in the current state. */
#define MOVRA_STATUS_INVALID_STATE 6
/* A capability, device type or resource is not available. */
#define MOVRA_STATUS_UNAVAILABLE 7
/* A device or the runtime refused the request. */
#define MOVRA_STATUS_REJECTED 8
/* The topic holds no value yet. Not an error: the last error is left as it
 * was. */
#define MOVRA_STATUS_NO_VALUE 9
/* The instance, a domain or a source is closed. */
#define MOVRA_STATUS_CLOSED 10
/* A token or request is stale or was already consumed. */
#define MOVRA_STATUS_STALE 11
/* A selector matched nothing (details: selection). */
#define MOVRA_STATUS_NOT_FOUND 12
/* A selector matched more than one candidate (details: selection). */
#define MOVRA_STATUS_AMBIGUOUS 13

/* ------------------------------------------------------------------------
 * Handles. Since ABI 20.
 * ---------------------------------------------------------------------- */

/* An SDK instance: (slot generation << 32) | (slot index + 1). */
typedef uint64_t movra_sdk_handle;
/* A topic subscription; same layout as movra_sdk_handle. */
typedef uint64_t movra_subscription_handle;
/* A capture or calibration session: 0xC1 in the top byte and a serial number
 * below it; a released session handle is never issued again. */
typedef uint64_t movra_session_handle;

/* ------------------------------------------------------------------------
 * Record header and byte views. Since ABI 20.
 * ---------------------------------------------------------------------- */

/* The first eight bytes of every record. */
typedef struct movra_abi_header {
  uint32_t abi_version; /* MOVRA_ABI_VERSION */
  uint32_t struct_size; /* sizeof the record as the caller knows it */
} movra_abi_header;

/* A UTF-8 text or JSON argument: `length` bytes at `data`, no terminator.
 * {NULL, 0} is the empty text. */
typedef struct movra_bytes {
  const char *data;
  size_t length;
} movra_bytes;

#define MOVRA_BYTES_EMPTY {NULL, 0}

/* ------------------------------------------------------------------------
 * JSON outputs. Since ABI 20.
 * ---------------------------------------------------------------------- */

/* A caller-owned buffer for a JSON result (minimum struct_size 32).
 *
 * The library always writes the exact byte length of the JSON text to
 * `length`. When `capacity` is smaller, it copies nothing and the function
 * returns MOVRA_STATUS_BUFFER_TOO_SMALL; otherwise it copies the text to
 * `data` without a terminator and leaves the bytes after it untouched.
 * To size a buffer, call once with data NULL and capacity 0, then again with
 * at least `length` bytes; repeat while the status is 3 (the content may have
 * grown in between). `data` may be NULL only when `capacity` is 0; a
 * capacity with its top bit set is refused. After a failure `length` is 0.
 * The record carries no state between calls. */
typedef struct movra_json_output_buffer {
  uint32_t abi_version; /* MOVRA_ABI_VERSION */
  uint32_t struct_size; /* sizeof(movra_json_output_buffer) */
  char *data;           /* caller's bytes, written by the library */
  size_t capacity;      /* bytes available at data */
  size_t length;        /* written by the library: JSON byte length */
} movra_json_output_buffer;

#define MOVRA_JSON_OUTPUT_BUFFER_INIT(buffer, buffer_capacity) \
  {MOVRA_ABI_VERSION, (uint32_t)sizeof(movra_json_output_buffer), (buffer), (buffer_capacity), 0}

/* A library-owned JSON result (minimum struct_size 24).
 *
 * Pass it empty (data NULL, length 0); on MOVRA_STATUS_OK the library fills
 * it with a block of exactly `length` bytes (no terminator) that belongs to
 * the caller from then on. Release it with movra_sdk_owned_json_destroy,
 * with the record unchanged, and never with free(). A record that still
 * holds an unreleased block is refused, and that block is left alone. */
typedef struct movra_owned_json {
  uint32_t abi_version; /* MOVRA_ABI_VERSION */
  uint32_t struct_size; /* sizeof(movra_owned_json) */
  const char *data;     /* the JSON block, NULL when empty */
  size_t length;        /* its byte length, 0 when empty */
} movra_owned_json;

#define MOVRA_OWNED_JSON_INIT {MOVRA_ABI_VERSION, (uint32_t)sizeof(movra_owned_json), NULL, 0}

/* ------------------------------------------------------------------------
 * Version and errors.
 * ---------------------------------------------------------------------- */

/* Returns MOVRA_ABI_VERSION of the loaded library. Since ABI 20. */
MOVRA_API uint32_t movra_sdk_abi_version(void);

/* Returns the library's version as a static NUL-terminated text
 * ("major.minor.patch"). The caller must not free it. Since ABI 20. */
MOVRA_API const char *movra_sdk_version(void);

/* Copies the calling thread's last error message, NUL-terminated.
 *
 * Always writes the message length plus 1 (for the NUL) to
 * *required_length. When `capacity` is smaller, copies nothing and returns
 * MOVRA_STATUS_BUFFER_TOO_SMALL; pass buffer NULL and capacity 0 to ask for
 * the length alone. A thread without an error reads the empty message
 * (required length 1). Reading never clears the stored error, so a second
 * call reads the same text. A NULL required_length, or a NULL buffer with a
 * nonzero capacity, returns MOVRA_STATUS_INVALID_ARGUMENT and replaces the
 * last error with "last_error output pointer is null".
 * Thread safety: touches only the calling thread's state. Since ABI 20. */
MOVRA_API movra_status movra_sdk_last_error(char *buffer, size_t capacity, size_t *required_length);

/* Writes the structured details of the calling thread's last error as JSON
 * into `output` (see movra_json_output_buffer for the sizing protocol).
 *
 * Details exist for some failures only: selection errors (statuses 12 and
 * 13: {"message","selector_kind","selector_value","candidates"}), glove
 * control errors ({"type":"glove_control","kind","command","device_code"}),
 * workflow errors ({"type":"workflow","workflow","code",
 * "missing_requirements"}) and algorithm package errors
 * ({"type":"algorithm_package","code","source_file"}); absent values are
 * null. Returns MOVRA_STATUS_OK or MOVRA_STATUS_BUFFER_TOO_SMALL and leaves
 * the stored error in place. When there are no details, returns
 * MOVRA_STATUS_INVALID_ARGUMENT and the last error becomes "last error has
 * no structured details" (so ask right after the failing call). A refused
 * output record also replaces the last error.
 * Thread safety: touches only the calling thread's state. Since ABI 20. */
MOVRA_API movra_status movra_sdk_last_error_details(movra_json_output_buffer *output);

/* Releases a block filled by a function returning movra_owned_json, and
 * empties the record (data NULL, length 0). Releasing an empty record does
 * nothing and returns MOVRA_STATUS_OK, so releasing twice is harmless. A
 * record with a NULL data and a nonzero length, or the reverse, is refused.
 * Thread safety: any thread, but each block is released once. Since ABI 20. */
MOVRA_API movra_status movra_sdk_owned_json_destroy(movra_owned_json *json);

#ifdef __cplusplus
}
#endif

#endif /* MOVRA_MOVRA_H */
