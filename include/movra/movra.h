/* movra SDK: the C interface of the hand-motion capture glove SDK.
 *
 * Every function declared here is exported from libmovra_sdk.so and is safe
 * to call from any thread unless its comment says otherwise. No function
 * lets a C++ exception or a crash of the library cross into the caller.
 * None may be called from a signal handler (they take locks and allocate):
 * a handler sets a volatile sig_atomic_t flag, and the program's own loop
 * reads it and calls movra_sdk_request_stop or leaves its update loop.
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
 * - Alignment. Each record, and each variable an output pointer names (a
 *   handle, a length), must lie at the alignment of its C type, as a
 *   variable, an array element or a malloc'd block of that type does. The
 *   library reads and writes them in place: a record at a misaligned address
 *   (inside a packed structure, at an odd offset of a byte buffer) is
 *   undefined behaviour, not a refusal.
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
 *
 * Statuses shared by many functions. Each function's comment lists the
 * statuses it returns, one line each; a line "shared: ..." names those of
 * this list that apply to it, with these meanings:
 *   handle   MOVRA_STATUS_INVALID_HANDLE: the SDK handle is 0, was never
 *            issued, was released, or its instance is being destroyed
 *            ("invalid SDK handle"); nothing else was looked at.
 *   records  MOVRA_STATUS_INVALID_ARGUMENT: a record pointer is NULL ("<record>
 *            is null", "<record> output is null"), its abi_version is not
 *            MOVRA_ABI_VERSION ("unsupported ABI version") or its struct_size
 *            is below its minimum ("struct is too small"); a text with a NULL
 *            pointer and a nonzero length ("data is null") or a length or
 *            capacity with its top bit set ("data length exceeds ABI
 *            maximum"); an output buffer with a NULL data and a nonzero
 *            capacity ("<record> output data is null").
 *   buffer   MOVRA_STATUS_BUFFER_TOO_SMALL: the JSON result is longer than
 *            the output buffer's capacity; its length was written, nothing
 *            else, and the last error is left as it was.
 *   closing  MOVRA_STATUS_INVALID_STATE "SDK close is incomplete and must be
 *            retried" or MOVRA_STATUS_CLOSED "SDK runtime is closed": a
 *            destroy of the instance failed after it began to close it (call
 *            destroy again).
 *   gloves   MOVRA_STATUS_CLOSED "runtime domain is closed: glove": after a
 *            complete movra_glove_close.
 *   fault    MOVRA_STATUS_INTERNAL_FAULT "internal panic": an unexpected
 *            failure inside the library was contained.
 */
#ifndef MOVRA_MOVRA_H
#define MOVRA_MOVRA_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(MOVRA_BUILDING_SDK)
#define MOVRA_API __declspec(dllexport)
#else
#define MOVRA_API __declspec(dllimport)
#endif
#else
#define MOVRA_API __attribute__((visibility("default")))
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
  const char* data;
  size_t length;
} movra_bytes;

#define MOVRA_BYTES_EMPTY \
  { NULL, 0 }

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
  char* data;           /* caller's bytes, written by the library */
  size_t capacity;      /* bytes available at data */
  size_t length;        /* written by the library: JSON byte length */
} movra_json_output_buffer;

#define MOVRA_JSON_OUTPUT_BUFFER_INIT(buffer, buffer_capacity) \
  { MOVRA_ABI_VERSION, (uint32_t)sizeof(movra_json_output_buffer), (buffer), (buffer_capacity), 0 }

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
  const char* data;     /* the JSON block, NULL when empty */
  size_t length;        /* its byte length, 0 when empty */
} movra_owned_json;

#define MOVRA_OWNED_JSON_INIT \
  { MOVRA_ABI_VERSION, (uint32_t)sizeof(movra_owned_json), NULL, 0 }

/* ------------------------------------------------------------------------
 * Version and errors.
 * ---------------------------------------------------------------------- */

/* Returns MOVRA_ABI_VERSION of the loaded library. Since ABI 20. */
MOVRA_API uint32_t movra_sdk_abi_version(void);

/* Returns the library's version as a static NUL-terminated text
 * ("major.minor.patch"). The caller must not free it. Since ABI 20. */
MOVRA_API const char* movra_sdk_version(void);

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
 * Returns:
 *   MOVRA_STATUS_OK: the message was copied.
 *   MOVRA_STATUS_INVALID_ARGUMENT: required_length NULL, or buffer NULL with a
 *     nonzero capacity.
 *   MOVRA_STATUS_BUFFER_TOO_SMALL: capacity below *required_length.
 *   shared: fault.
 * Thread safety: touches only the calling thread's state. Since ABI 20. */
MOVRA_API movra_status movra_sdk_last_error(char* buffer, size_t capacity, size_t* required_length);

/* Writes the structured details of the calling thread's last error as JSON
 * into `output` (see movra_json_output_buffer for the sizing protocol).
 *
 * Details exist for some failures only: selection errors (statuses 12 and
 * 13: {"message","selector_kind","selector_value","candidates"}), glove
 * control errors ({"type":"glove_control","kind","command","device_code"}),
 * workflow errors ({"type":"workflow","workflow","code",
 * "missing_requirements"}) and algorithm package errors
 * ({"type":"algorithm_package","code","source_file","message"}); absent
 * values are null. A refusal that knows what is missing (a target's package not
 * installed, a source, a target source selector or a device type that
 * matches nothing, one serial number on two gloves, a data home that cannot
 * be written) carries the selection form whatever its status, its "message"
 * the refusal in full. Returns MOVRA_STATUS_OK or MOVRA_STATUS_BUFFER_TOO_SMALL and leaves
 * the stored error in place. When there are no details, returns
 * MOVRA_STATUS_INVALID_ARGUMENT and the last error becomes "last error has
 * no structured details" (so ask right after the failing call). A refused
 * output record also replaces the last error.
 * Returns:
 *   MOVRA_STATUS_OK: the details were written.
 *   MOVRA_STATUS_INVALID_ARGUMENT: the last error has no details ("last error
 *     has no structured details"), or the output record was refused.
 *   MOVRA_STATUS_BUFFER_TOO_SMALL: as for every output buffer.
 *   MOVRA_STATUS_INTERNAL: the details could not be written as JSON.
 *   shared: fault.
 * Thread safety: touches only the calling thread's state. Since ABI 20. */
MOVRA_API movra_status movra_sdk_last_error_details(movra_json_output_buffer* output);

/* Releases a block filled by a function returning movra_owned_json, and
 * empties the record (data NULL, length 0). Releasing an empty record does
 * nothing and returns MOVRA_STATUS_OK, so releasing twice is harmless. A
 * record with a NULL data and a nonzero length, or the reverse, is refused.
 * Returns:
 *   MOVRA_STATUS_OK: the block was released, or the record was empty.
 *   MOVRA_STATUS_INVALID_ARGUMENT: the record is NULL or its header refused,
 *     its data and length disagree, or its block was not issued by the
 *     library or was released already; the record is left as it was.
 *   shared: fault.
 * Thread safety: any thread, but each block is released once. Since ABI 20. */
MOVRA_API movra_status movra_sdk_owned_json_destroy(movra_owned_json* json);

/* ------------------------------------------------------------------------
 * Instances.
 * ---------------------------------------------------------------------- */

/* The arguments of movra_sdk_create (minimum struct_size 40; bytes beyond
 * the fields below are ignored). */
typedef struct movra_create_args {
  uint32_t abi_version;    /* MOVRA_ABI_VERSION */
  uint32_t struct_size;    /* sizeof(movra_create_args) */
  movra_bytes config_json; /* the configuration, one JSON object */
  movra_bytes sdk_version; /* the caller's version text: 1 to 128 bytes of
                              UTF-8 without whitespace or control characters */
} movra_create_args;

/* config and version: const char pointers; their lengths: size_t. */
#define MOVRA_CREATE_ARGS_INIT(config, config_length, version, version_length)             \
  {                                                                                        \
    MOVRA_ABI_VERSION, (uint32_t)sizeof(movra_create_args), {(config), (config_length)}, { \
      (version), (version_length)                                                          \
    }                                                                                      \
  }

/* Builds an SDK instance from a configuration and writes its handle.
 *
 * *out_handle is set to 0 first, so every failure leaves 0 there. A
 * configuration that is not JSON fails with the JSON reader's message; one
 * the SDK refuses fails with its reason (status 1, or 7 for a device type
 * this library does not provide). Creates run concurrently on any threads.
 *
 * Creating also needs, each failure being MOVRA_STATUS_INVALID_ARGUMENT
 * with the reason as the last error: a data home it can write (MOVRA_HOME,
 * an absolute path, else the home directory's ".movra"), where it makes its
 * folders even without targets ("MOVRA_HOME must be a non-empty absolute
 * path", "user home is unavailable", or the system's reason such as
 * "Permission denied (os error 13)"); a glove that answers on each serial
 * entry, whose port is opened and identity read here ("failed to open
 * serial port ...", or after about a second "glove command timed out: id");
 * and each target's package installed ("no current package version is
 * installed").
 * Returns:
 *   MOVRA_STATUS_OK: *out_handle names the new instance.
 *   MOVRA_STATUS_INVALID_ARGUMENT: out_handle NULL ("out_handle is null"),
 *     args refused (shared: records), an sdk_version that is empty, longer
 *     than 128 bytes, not UTF-8 or holding whitespace or control characters,
 *     a configuration that is not JSON or that the SDK refuses, or one of the
 *     needs above unmet.
 *   MOVRA_STATUS_UNAVAILABLE: a configured device type that this library
 *     does not provide.
 *   shared: fault.
 * Since ABI 20. */
MOVRA_API movra_status movra_sdk_create(const movra_create_args* args, movra_sdk_handle* out_handle);

/* Closes an instance and releases its handle; on success sets *in_out_handle
 * to 0.
 *
 * Waits until every call running on the instance has left (calls started
 * meanwhile get MOVRA_STATUS_INVALID_HANDLE), stops a runner, stops, clears
 * and disconnects the devices, then closes the topics and the debug trace
 * and ends the instance's topic subscriptions, waiting for every callback of
 * them in progress (none runs after a 0). A close that fails before the
 * instance is closed keeps the handle valid (*in_out_handle unchanged):
 * call destroy again. A failure met once the instance is closed (a device
 * that failed to stop or disconnect, say) is reported with the handle
 * already released: *in_out_handle is 0 and the status and last error say
 * what failed; do not call destroy again. Check *in_out_handle, not the
 * status, to know whether the handle is gone. A second destroy running at
 * the same time returns status 2.
 *
 * Destroy requests the stop itself before it waits for the calls in
 * progress: a movra_sdk_wait_next_update (or movra_glove_wait_next_update)
 * on another thread ends at once with MOVRA_WAIT_STOPPED; a runner stops its
 * devices and ends as on movra_sdk_request_stop, so a movra_sdk_join (or
 * movra_glove_join) on another thread returns the runner's outcome
 * (MOVRA_STATUS_OK when it stopped cleanly) and then the destroy goes on;
 * a movra_sdk_run_forever returns likewise. That thread's next call finds
 * the handle gone (or, when this destroy failed and kept the handle, may
 * wait or run again). A glove that was
 * lost has nothing left to switch off and never makes destroy fail; one
 * that is there and refuses or does not answer the stop does
 * (MOVRA_STATUS_INVALID_STATE "SDK close cleanup failed: ..."), the handle
 * kept and the glove left as it was, connected and streaming; the next
 * destroy asks it again and completes the close once the glove has
 * acknowledged.
 *
 * Destroy waits for a running native call: a hand library's step or fit in
 * progress is never interrupted, so destroy returns only once it has
 * returned, however long that takes. A call that has run for a second
 * without returning is reported while the instance runs, as a warning
 * diagnostic "route_call_stalled" naming the route (source and target) and
 * the call ("step" or "fit"), and withdrawn by an info diagnostic of the same
 * code when the call returns.
 *
 * From inside a topic callback: destroying the callback's own instance is
 * refused with MOVRA_STATUS_INVALID_STATE "SDK cannot be destroyed from its
 * topic callback". Destroying another instance waits for that instance's
 * callbacks like any other destroy, unless one of them is itself waiting
 * (through an unsubscribe or a destroy, directly or through other callbacks)
 * for the calling callback; that destroy could never end, so it is refused
 * at once with MOVRA_STATUS_INVALID_STATE "SDK cannot be destroyed from a
 * callback that one of its topic callbacks is waiting for", before anything
 * is closed, and the instance stays fully usable. Of two callbacks that
 * destroy each other's instances, the later call is refused and the earlier
 * one returns 0 once the refused callback has returned.
 * Returns:
 *   MOVRA_STATUS_OK: the instance is closed and *in_out_handle is 0.
 *   MOVRA_STATUS_INVALID_ARGUMENT: in_out_handle NULL ("in_out_handle is
 *     null").
 *   MOVRA_STATUS_INVALID_HANDLE: *in_out_handle names no instance, or
 *     another destroy of it is running.
 *   MOVRA_STATUS_INVALID_STATE: called from a topic callback as above; a
 *     device that refused to stop ("SDK close cleanup failed: ...", the
 *     handle kept); a callback of the instance that could not be ended.
 *   MOVRA_STATUS_INTERNAL: "runtime close did not reach a terminal state"
 *     (the handle kept).
 *   Any other status with *in_out_handle 0: the failure met once the
 *     instance was closed, as above.
 *   shared: fault.
 * Since ABI 20. */
MOVRA_API movra_status movra_sdk_destroy(movra_sdk_handle* in_out_handle);

/* ------------------------------------------------------------------------
 * Runtime.
 *
 * Every function takes the SDK handle first and may be called from any
 * thread; the instance serializes them. While a runner (movra_sdk_run_forever
 * or movra_sdk_run_background, until joined) is active, update, wait, start
 * and stop return MOVRA_STATUS_INVALID_STATE "runtime runner is active".
 * ---------------------------------------------------------------------- */

/* The result of movra_sdk_update (minimum struct_size 40). Bytes 8 to 39
 * are zeroed before the update runs, so a failed update leaves zeros. */
typedef struct movra_update_result {
  uint32_t abi_version;  /* MOVRA_ABI_VERSION */
  uint32_t struct_size;  /* sizeof(movra_update_result) */
  uint64_t update_token; /* nonzero; the input of the next wait */
  uint64_t cycle;        /* the system's cycle counter after this cycle */
  uint64_t tasks_run;    /* runtime tasks that ran in this cycle */
  uint8_t has_next_due;  /* 1 when a task or recovery attempt is scheduled */
  uint8_t reserved[7];   /* written 0 */
} movra_update_result;

#define MOVRA_UPDATE_RESULT_INIT                                                \
  {                                                                             \
    MOVRA_ABI_VERSION, (uint32_t)sizeof(movra_update_result), 0, 0, 0, 0, { 0 } \
  }

/* What ended a wait. */
#define MOVRA_WAIT_DUE 0u     /* the next cycle is due */
#define MOVRA_WAIT_STOPPED 1u /* a stop request ended the wait */
#define MOVRA_WAIT_IDLE 2u    /* nothing is scheduled: no cycle becomes due */

/* The result of movra_sdk_wait_next_update (minimum struct_size 16). */
typedef struct movra_wait_result {
  uint32_t abi_version; /* MOVRA_ABI_VERSION */
  uint32_t struct_size; /* sizeof(movra_wait_result) */
  uint32_t outcome;     /* MOVRA_WAIT_DUE, MOVRA_WAIT_STOPPED or MOVRA_WAIT_IDLE */
  uint32_t reserved;    /* written 0 */
} movra_wait_result;

#define MOVRA_WAIT_RESULT_INIT \
  { MOVRA_ABI_VERSION, (uint32_t)sizeof(movra_wait_result), 0, 0 }

/* Deprecated: has no effect but a one-time "sdk_connect_deprecated" warning
 * diagnostic per instance; movra_sdk_start connects.
 * Returns:
 *   MOVRA_STATUS_OK: always, once the handle is accepted.
 *   shared: handle, fault. */
MOVRA_API movra_status movra_sdk_connect(movra_sdk_handle sdk);

/* Connects and starts every enabled device and schedules its runtime tasks;
 * a failing step is undone.
 * Returns:
 *   MOVRA_STATUS_OK: every device is started.
 *   MOVRA_STATUS_INVALID_STATE: a runner is active ("runtime runner is
 *     active"), or a device failed to connect or start ("connect failed for
 *     <source id>: ...", "start failed for <source id>: ...") and the start
 *     was undone.
 *   MOVRA_STATUS_REJECTED or MOVRA_STATUS_INTERNAL: a device's runtime task
 *     was refused or failed as it was installed.
 *   shared: handle, closing, fault.
 * Since ABI 20. */
MOVRA_API movra_status movra_sdk_start(movra_sdk_handle sdk);

/* Stops, clears and disconnects every device. A glove that was lost needs
 * no command and stops at once, even when no update cycle ran since it went
 * (its "glove.status" then tells the loss); one that is there and refuses
 * or does not answer the stop (within 1 s) fails it with
 * MOVRA_STATUS_INVALID_STATE ("clear failed for <source id>: ...") and is
 * left as it was: connected, started and streaming. The next stop sends the
 * command again, and succeeds only once the glove has acknowledged it.
 * Returns:
 *   MOVRA_STATUS_OK: every device is stopped and disconnected.
 *   MOVRA_STATUS_INVALID_STATE: a runner is active ("runtime runner is
 *     active"), or a device refused or did not answer ("clear failed for
 *     <source id>: ...", "stop failed for ...", "disconnect failed for ...").
 *   shared: handle, closing, fault.
 * Since ABI 20. */
MOVRA_API movra_status movra_sdk_stop(movra_sdk_handle sdk);

/* The same operation as movra_sdk_stop, with the same statuses. Since ABI
 * 20. */
MOVRA_API movra_status movra_sdk_disconnect(movra_sdk_handle sdk);

/* Runs one cycle on the calling thread: connection events and recovery,
 * then the due runtime tasks. Writes a new token into `result`.
 * Returns:
 *   MOVRA_STATUS_OK: `result` holds the cycle's token and counts.
 *   MOVRA_STATUS_INVALID_ARGUMENT: result NULL ("update result is null") or
 *     its header refused.
 *   MOVRA_STATUS_INVALID_STATE: a runner is active ("runtime runner is
 *     active"), or the cycle failed (its reason).
 *   MOVRA_STATUS_REJECTED: the runtime refused a runtime task's operation.
 *   MOVRA_STATUS_INTERNAL: "before-execute preparation failed: ...", or a
 *     runtime task's device operation failed.
 *   shared: handle, closing, fault (also a hook of the cycle that failed
 *     unexpectedly).
 * Since ABI 20. */
MOVRA_API movra_status movra_sdk_update(movra_sdk_handle sdk, movra_update_result* result);

/* Blocks until the cycle after the update `update_token` is due, a stop is
 * requested, or nothing can become due; consumes that update either way.
 * A token that is not the latest unconsumed update's returns
 * MOVRA_STATUS_STALE; a second waiter MOVRA_STATUS_INVALID_STATE. Token 0
 * is refused (status 1). The wait can last seconds (a lost glove is tried
 * again at most every 5 s); a destroy on another thread ends it at once
 * with MOVRA_WAIT_STOPPED.
 * Returns:
 *   MOVRA_STATUS_OK: result->outcome says what ended the wait.
 *   MOVRA_STATUS_INVALID_ARGUMENT: result NULL ("wait result is null") or
 *     its header refused; token 0 ("update token must be nonzero").
 *   MOVRA_STATUS_STALE: the token is not the latest unconsumed update's
 *     ("update result is stale or already consumed").
 *   MOVRA_STATUS_INVALID_STATE: another thread waits on that update ("update
 *     result is already being waited"), or a runner is active.
 *   shared: handle, closing, fault.
 * Since ABI 20. */
MOVRA_API movra_status movra_sdk_wait_next_update(movra_sdk_handle sdk, uint64_t update_token,
                                                  movra_wait_result* result);

/* Runs cycles on the calling thread until movra_sdk_request_stop or destroy
 * ends the run; returns the run's outcome. A run that ends on its stop
 * request stops and disconnects the devices, as movra_sdk_stop does, so the
 * next run needs movra_sdk_start first. A destroy does not wait for this
 * call: it requests the stop itself, and the run returns.
 * Returns:
 *   MOVRA_STATUS_OK: the run ended on a stop request or a destroy.
 *   MOVRA_STATUS_INVALID_STATE: a runner is active already ("runtime runner
 *     is active"), the devices are not started, a cycle failed, or nothing
 *     is scheduled any more; the devices stay connected.
 *   MOVRA_STATUS_INTERNAL: "before-execute preparation failed: ...".
 *   shared: handle, closing, fault.
 * Since ABI 20. */
MOVRA_API movra_status movra_sdk_run_forever(movra_sdk_handle sdk);

/* Starts the cycle loop on a background thread of the library and returns.
 * End it with movra_sdk_request_stop and movra_sdk_join, or with
 * movra_sdk_destroy, which requests the stop itself; it stops and
 * disconnects the devices as it ends, as movra_sdk_run_forever does.
 * Returns:
 *   MOVRA_STATUS_OK: the runner runs.
 *   MOVRA_STATUS_INVALID_STATE: a runner is active already ("runtime runner
 *     is active"), or the devices are not started.
 *   MOVRA_STATUS_INTERNAL: the thread could not be started ("failed to start
 *     background runner: ..."), or "before-execute preparation failed: ...".
 *   shared: handle, closing, fault.
 * Since ABI 20. */
MOVRA_API movra_status movra_sdk_run_background(movra_sdk_handle sdk);

/* Asks the active runner to stop (or ends a wait on the pending update).
 * Returns:
 *   MOVRA_STATUS_OK: the stop was requested.
 *   MOVRA_STATUS_INVALID_STATE: neither a runner nor a pending update
 *     ("runtime runner is not active").
 *   shared: handle (also once a destroy began), closing, fault.
 * Since ABI 20. */
MOVRA_API movra_status movra_sdk_request_stop(movra_sdk_handle sdk);

/* Waits for the background runner to end and returns its outcome. A
 * destroy on another thread requests that stop itself: this call returns,
 * then the destroy.
 * Returns:
 *   MOVRA_STATUS_OK: the runner ended on a stop request or a destroy.
 *   MOVRA_STATUS_INVALID_STATE: no background runner ("background runner is
 *     not active"), or the runner's own failure (a cycle failed, nothing is
 *     scheduled any more).
 *   MOVRA_STATUS_INTERNAL: another join waits for the same runner
 *     ("background runner has no worker"), or the runner's
 *     "before-execute preparation failed: ...".
 *   MOVRA_STATUS_INTERNAL_FAULT: "background runner panicked".
 *   shared: handle, closing, fault.
 * Since ABI 20. */
MOVRA_API movra_status movra_sdk_join(movra_sdk_handle sdk);

/* Writes the health snapshot of every open device as JSON into `output`:
 * {"ok","warning_count","error_count","devices":{"<source id>":
 * {"connected","stale","last_error"}},"last_error","runtime_overrun",
 * "topic_callback_error"}, the devices sorted by source id.
 *
 * A device entry copies its latest "glove.status" ({"connected":false,
 * "stale":true,"last_error":null} before it has one); "stale" is true while
 * the SDK is not reading the device's stream (not started, stopped, lost).
 * The counts, the top-level "last_error" (a device's last error or a
 * diagnostic's code, the newest) and the two flags cover the diagnostics'
 * window: the newest 128 diagnostics the instance keeps and the error
 * conditions still active. "ok" is true only when every device is connected
 * and not stale, none carries a last error, no error diagnostic is in the
 * window and neither flag is set; so a glove that was lost and came back
 * leaves "ok" false (last error "glove_serial_read_failed") until newer
 * diagnostics have pushed that error out of the window.
 * Returns:
 *   MOVRA_STATUS_OK: the snapshot was written.
 *   shared: handle, records, buffer, closing, fault.
 * Since ABI 20. */
MOVRA_API movra_status movra_sdk_get_health(movra_sdk_handle sdk, movra_json_output_buffer* output);

/* ------------------------------------------------------------------------
 * Topics. Since ABI 20.
 *
 * Public topics are named ("glove.pose", ...) and belong to one source and,
 * for some topics, one target. A readable topic can be subscribed to with a
 * C callback or read with movra_sdk_topic_latest; a writable one takes JSON
 * values with movra_sdk_topic_set and clear requests with
 * movra_sdk_topic_clear. Values travel as JSON texts (UTF-8, no terminator).
 *
 * The public topics of a glove source ("glove.<name>.<side>"), and what
 * each supports (read: subscribe, subscribe-once and latest):
 *   "glove.pose"                 read   the glove's pose telemetry
 *   "glove.imu"                  read   its inertial telemetry
 *   "glove.skeleton"             read   the built-in skeleton's joint command
 *   "glove.skeleton.pose"        read   the hand skeleton pose
 *   "glove.output"               read   an output's joint command; needs a
 *                                       target (the output's target id)
 *   "glove.capture.progress"     read   capture progress (newest 64 kept)
 *   "glove.calibration.progress" read   calibration progress (newest 64 kept);
 *                                       needs a target
 *   "glove.status"               read   the device status
 *   "glove.haptics"              read, set and clear: haptic strengths
 *   "glove.capture.action"       set    an answer to the capture session
 *   "glove.input"                set    one frame of an external glove
 * No topic but "glove.output" and "glove.calibration.progress" takes a
 * target. Reading or subscribing to a source the instance does not have
 * keeps nothing for it: latest answers MOVRA_STATUS_NO_VALUE and subscribe
 * MOVRA_STATUS_NOT_FOUND.
 *
 * A subscription gets only the values published after it; nothing a topic
 * kept is replayed to it. Subscribe to "glove.status",
 * "glove.capture.progress", "glove.calibration.progress" and the outputs
 * before movra_sdk_start: a glove's first status comes as it connects, and
 * the automatic capture asks for its first confirmation as the glove
 * starts. A subscription made later is followed by one
 * movra_sdk_topic_latest for what came before it (a value published in
 * between may then arrive both ways).
 *
 * When each topic delivers: "glove.status" from the glove's connection on;
 * "glove.pose" and "glove.imu" once asked for (below); "glove.output" while
 * its target's calibration is active (at once for a package that needs
 * none); the two progress topics while a capture or calibration of the
 * glove runs, the automatic ones included; "glove.haptics" once strengths
 * were set (it reads back those last delivered). "glove.skeleton" and
 * "glove.skeleton.pose" carry the built-in skeleton alone, switched on by
 * movra_glove_device_skeleton; its package is not shipped with this
 * library, so that call answers MOVRA_STATUS_UNAVAILABLE and both topics
 * deliver nothing.
 *
 * A glove on a serial link streams its frames only once something asks for
 * them: a target it serves (from its start), or a subscription to
 * "glove.pose" or "glove.imu" of its source ("glove.imu" also turns on the
 * IMU readings). Until then latest on those topics answers
 * MOVRA_STATUS_NO_VALUE however long the glove has run; "glove.status" is
 * published from the start. Once asked for, the stream stays on for the
 * instance's life (an unsubscribe does not turn it off). To poll a pose,
 * subscribe first, with a callback that does nothing if need be, then call
 * movra_sdk_topic_latest. A glove behind a receiver streams from its start.
 *
 * Poses ("glove.pose" payload): positions in metres, orientations as unit
 * quaternions [x, y, z, w], each fingertip relative to the hand's root
 * ("root_pose" the identity, "fingertip_world" equal to "fingertip_local");
 * "timestamp_sec" is the glove's own clock in seconds. "glove.status":
 * {"device_type","connected","stale","timestamp","last_error",
 * "reconnect_count","fields"}; a stop publishes {"connected":true,
 * "stale":true} as the stream stops, then {"connected":false,"stale":true}
 * as the link closes. A lost glove ({"connected":false,"stale":true,
 * "last_error":...}) is tried again by the update cycle: at its next cycle,
 * then 0.1, 0.25, 0.5, 1 and 2 s after each failed attempt, then every 5 s,
 * only while update cycles run.
 *
 * "glove.input" takes one frame of a started external glove:
 * {"thumb":{"position":[x,y,z],"quaternion_xyzw":[x,y,z,w]},"index",
 * "middle","ring","pinky","timestamp_sec"}, the fingertips relative to the
 * hand's root in metres, quaternions of any non-zero length (normalised).
 * "timestamp_sec" is seconds on a clock of the application's choice and
 * must be finite and strictly greater than the previous frame's (across
 * stops and reconnections too); absent, the SDK's monotonic clock is used.
 * A frame with a missing finger, a zero or non-finite value or a time that
 * does not increase is MOVRA_STATUS_INVALID_ARGUMENT and changes nothing.
 *
 * The source id of a glove whose identity was verified on its serial link
 * is built from the serial number the glove reported and its hand,
 * "glove.<serial number>.<side>", not from the name in the configuration;
 * read it from movra_sdk_device_catalog ("source_id") rather than building
 * it from the name.
 * ---------------------------------------------------------------------- */

/* Names one public topic of one source (minimum struct_size 56): the
 * argument of subscribe, subscribe-once, latest and clear. topic and source
 * are required and non-empty; a target of length 0 means none is given (its
 * pointer is then not read). */
typedef struct movra_topic_query {
  uint32_t abi_version; /* MOVRA_ABI_VERSION */
  uint32_t struct_size; /* sizeof(movra_topic_query) */
  movra_bytes topic;    /* public topic name */
  movra_bytes source;   /* source id */
  movra_bytes target;   /* target id, or {NULL, 0} */
} movra_topic_query;

#define MOVRA_TOPIC_QUERY_INIT                                                                    \
  {                                                                                               \
    MOVRA_ABI_VERSION, (uint32_t)sizeof(movra_topic_query), MOVRA_BYTES_EMPTY, MOVRA_BYTES_EMPTY, \
        MOVRA_BYTES_EMPTY                                                                         \
  }

/* One sample of a topic (64 bytes). Handed to callbacks filled in (capacity
 * equal to length), and filled by movra_sdk_topic_latest into a caller's
 * buffer: the caller sets abi_version, struct_size (at least 64), data and
 * capacity; the library writes bytes 8 to 39 and length, and the JSON text
 * at data when it fits. It never writes abi_version, struct_size, data,
 * capacity or anything past byte 64. */
typedef struct movra_topic_record {
  uint32_t abi_version;    /* MOVRA_ABI_VERSION */
  uint32_t struct_size;    /* 64 in every record built for a callback */
  uint64_t topic_sequence; /* the sample's number on its topic; first 1 */
  double source_time;      /* the publisher's time; 0.0 when it gave none */
  double observed_at;      /* publication time, monotonic seconds */
  uint8_t has_source_time; /* 1 when source_time is present, else 0 */
  uint8_t reserved[7];     /* always 0 */
  char* data;              /* the value's JSON text */
  size_t capacity;         /* bytes available at data */
  size_t length;           /* bytes of JSON text at data */
} movra_topic_record;

#define MOVRA_TOPIC_RECORD_INIT(buffer, buffer_capacity)                                    \
  {                                                                                         \
    MOVRA_ABI_VERSION, (uint32_t)sizeof(movra_topic_record), 0, 0.0, 0.0, 0, {0}, (buffer), \
        (buffer_capacity), 0                                                                \
  }

/* A value for a writable public topic (minimum struct_size 72). value is the
 * JSON text handed to the topic's write handler as it is; it may be empty. */
typedef struct movra_topic_write {
  uint32_t abi_version; /* MOVRA_ABI_VERSION */
  uint32_t struct_size; /* sizeof(movra_topic_write) */
  movra_bytes topic;    /* public topic name */
  movra_bytes source;   /* source id */
  movra_bytes target;   /* target id, or {NULL, 0} */
  movra_bytes value;    /* the value as JSON text */
} movra_topic_write;

#define MOVRA_TOPIC_WRITE_INIT                                                                    \
  {                                                                                               \
    MOVRA_ABI_VERSION, (uint32_t)sizeof(movra_topic_write), MOVRA_BYTES_EMPTY, MOVRA_BYTES_EMPTY, \
        MOVRA_BYTES_EMPTY, MOVRA_BYTES_EMPTY                                                      \
  }

/* Receives one value of a subscription. `record` and the bytes at its data
 * are valid only until the callback returns. Called on the subscription's
 * own worker thread of the library, never on the subscribing thread; the
 * calls of one subscription never overlap, those of different subscriptions
 * may. No lock of the library is held meanwhile, so the callback may call
 * other exports, except unsubscribing its own subscription and destroying
 * its instance (both return MOVRA_STATUS_INVALID_STATE). An unsubscribe or
 * destroy from a callback that would wait for a callback waiting for it in
 * turn is refused the same way (see those two functions); no call made from
 * a callback waits for ever on another callback. */
typedef void (*movra_topic_callback)(const movra_topic_record* record, void* user_data);

/* Subscribes `callback` (with `user_data`) to a readable public topic and
 * writes the subscription's handle to *out_subscription (0 after any
 * failure). Only values published after the call are delivered; a slow
 * callback loses values (the topic's policy keeps the newest, or the newest
 * 64 for the progress topics). A well-formed source that the instance does
 * not have is MOVRA_STATUS_NOT_FOUND "source not found: {source}", and so is
 * a target of "glove.output" or "glove.calibration.progress" that the source
 * does not have (its targets as the candidates in the details). The first
 * callback may run before this call returns.
 * Returns:
 *   MOVRA_STATUS_OK: *out_subscription names the subscription.
 *   MOVRA_STATUS_INVALID_ARGUMENT: out_subscription NULL ("out_subscription
 *     is null") or callback NULL ("topic callback is null").
 *   MOVRA_STATUS_INVALID_ARGUMENT: the query refused (shared: records; a
 *     topic or source that is empty or not UTF-8, an unknown topic ("unknown
 *     public topic: ..."), a topic not readable here, a target missing or
 *     not taken ("... requires a target", "... does not accept a target"),
 *     a source that is not a source id).
 *   MOVRA_STATUS_NOT_FOUND: the source or the target is not the instance's
 *     (details: selection).
 *   MOVRA_STATUS_CLOSED: the source's glove domain is closed.
 *   MOVRA_STATUS_REJECTED or MOVRA_STATUS_INVALID_STATE: the glove refused
 *     to switch on the stream the topic needs (details: glove_control).
 *   shared: handle, closing, fault.
 * Since ABI 20. */
MOVRA_API movra_status movra_sdk_topic_subscribe(movra_sdk_handle sdk, const movra_topic_query* query,
                                                 movra_topic_callback callback, void* user_data,
                                                 movra_subscription_handle* out_subscription);

/* As movra_sdk_topic_subscribe, but delivers at most one value: the first
 * published after the call. The subscription stays until it is
 * unsubscribed.
 * Returns: the statuses of movra_sdk_topic_subscribe, for the same reasons.
 * Since ABI 20. */
MOVRA_API movra_status movra_sdk_topic_subscribe_once(movra_sdk_handle sdk, const movra_topic_query* query,
                                                      movra_topic_callback callback, void* user_data,
                                                      movra_subscription_handle* out_subscription);

/* Ends a subscription and sets *in_out_subscription to 0. Waits for a
 * callback in progress, so none runs after it returns 0 (user_data may be
 * freed then); values still queued are dropped. A handle of another
 * instance, or one already ended, is MOVRA_STATUS_INVALID_HANDLE. Destroying
 * the instance ends its subscriptions too.
 *
 * From inside a topic callback: unsubscribing the callback's own
 * subscription returns MOVRA_STATUS_INVALID_STATE "subscription cannot
 * unsubscribe from its own callback" and delivery goes on. Unsubscribing
 * another subscription waits for its callback like any other call, unless
 * that callback is itself waiting (through an unsubscribe or a destroy,
 * directly or through other callbacks) for the calling callback: that wait
 * could never end, so the call is refused at once with
 * MOVRA_STATUS_INVALID_STATE "subscription cannot be unsubscribed from a
 * callback that its own callback is waiting for", changes nothing, and the
 * subscription keeps delivering (unsubscribe it later, from anywhere else).
 * Of two callbacks that unsubscribe each other, the later call is refused
 * and the earlier one returns 0 once the refused callback has returned.
 * Returns:
 *   MOVRA_STATUS_OK: the subscription ended; *in_out_subscription is 0.
 *   MOVRA_STATUS_INVALID_ARGUMENT: in_out_subscription NULL
 *     ("in_out_subscription is null").
 *   MOVRA_STATUS_INVALID_HANDLE: no such subscription of this instance.
 *   MOVRA_STATUS_INVALID_STATE: from a callback, as above.
 *   shared: handle, fault.
 * Since ABI 20. */
MOVRA_API movra_status movra_sdk_topic_unsubscribe(movra_sdk_handle sdk,
                                                   movra_subscription_handle* in_out_subscription);

/* Copies the newest retained sample of a readable public topic into
 * `record`: 0 with the text, MOVRA_STATUS_BUFFER_TOO_SMALL with only length
 * set (the capacity needed), MOVRA_STATUS_NO_VALUE when nothing was
 * published yet (record zeroed). Those two leave the last error as it was.
 * Does not enable device streams: a serial glove's "glove.pose" and
 * "glove.imu" answer MOVRA_STATUS_NO_VALUE until a target or a subscription
 * of that source asks for them (see the topics above), so subscribe first,
 * even with a callback that does nothing, then poll. Any thread, callbacks
 * included.
 * Returns:
 *   MOVRA_STATUS_OK: the sample was copied.
 *   MOVRA_STATUS_INVALID_ARGUMENT: record NULL or its header refused, a NULL
 *     data with a nonzero capacity ("topic record data is null").
 *   MOVRA_STATUS_INVALID_ARGUMENT: the query refused (shared: records; a
 *     topic or source that is empty or not UTF-8, an unknown topic ("unknown
 *     public topic: ..."), a topic not readable here, a target missing or
 *     not taken ("... requires a target", "... does not accept a target"),
 *     a source that is not a source id).
 *   MOVRA_STATUS_BUFFER_TOO_SMALL: capacity below the value's length.
 *   MOVRA_STATUS_NO_VALUE: nothing was published yet.
 *   MOVRA_STATUS_CLOSED: the source's glove domain is closed.
 *   shared: handle, closing, fault.
 * Since ABI 20. */
MOVRA_API movra_status movra_sdk_topic_latest(movra_sdk_handle sdk, const movra_topic_query* query,
                                              movra_topic_record* record);

/* Hands a JSON value to a writable public topic; the topic decides what the
 * value does and how it is checked.
 * Returns:
 *   MOVRA_STATUS_OK: the topic took the value.
 *   MOVRA_STATUS_INVALID_ARGUMENT: the write record refused (as a query, or
 *     a topic not writable), or a value the topic refuses ("invalid glove
 *     haptics payload: ...", a "glove.input" frame or "glove.capture.action"
 *     answer that is not well-formed).
 *   MOVRA_STATUS_INVALID_STATE: the glove is not connected and started
 *     ("glove source is not connected and started: ...").
 *   MOVRA_STATUS_UNAVAILABLE: the source has no such control (haptics,
 *     capture control, external frame input).
 *   MOVRA_STATUS_NOT_FOUND: "glove.input" for a source the instance does
 *     not have (details: selection).
 *   MOVRA_STATUS_REJECTED: the capture session refused the answer.
 *   shared: handle, closing, fault.
 * Since ABI 20. */
MOVRA_API movra_status movra_sdk_topic_set(movra_sdk_handle sdk, const movra_topic_write* write);

/* Asks a writable public topic to clear; topics that cannot clear say so.
 * Returns:
 *   MOVRA_STATUS_OK: the topic was cleared.
 *   MOVRA_STATUS_INVALID_ARGUMENT: the query refused (as for a write), or a
 *     topic that cannot clear ("<topic> does not support clear").
 *   MOVRA_STATUS_INVALID_STATE or MOVRA_STATUS_UNAVAILABLE: as for a write.
 *   shared: handle, closing, fault.
 * Since ABI 20. */
MOVRA_API movra_status movra_sdk_topic_clear(movra_sdk_handle sdk, const movra_topic_query* query);

/* ------------------------------------------------------------------------
 * Gloves as one group. Since ABI 20.
 *
 * The glove functions act on the enabled glove devices of an instance only
 * (its glove domain); other devices are left alone. They take the SDK
 * handle first, fail as the runtime functions above do, and after a
 * complete movra_glove_close return MOVRA_STATUS_CLOSED "runtime domain is
 * closed: glove" for the rest of the instance's life. A start, stop,
 * disconnect or close that fails because a glove refused a command, or did
 * not answer it within 1 s, reports the glove's refusal (details:
 * glove_control; MOVRA_STATUS_REJECTED, or MOVRA_STATUS_INVALID_STATE for
 * kinds 0, 3 and 14) instead of the lifecycle failure around it. A stop,
 * disconnect or close that fails so leaves the glove as it was, and the
 * next call asks it again. Each function also returns the statuses
 * "shared: handle, gloves, closing, fault".
 * ---------------------------------------------------------------------- */

/* The result of movra_glove_close (minimum struct_size 16). Bytes 8 to 15
 * are zeroed before the close runs. */
typedef struct movra_close_result {
  uint32_t abi_version;           /* MOVRA_ABI_VERSION */
  uint32_t struct_size;           /* sizeof(movra_close_result) */
  uint8_t scope_closed;           /* 1: the glove domain is closed */
  uint8_t subscriptions_released; /* 1: its subscriptions are gone */
  uint8_t reserved[6];            /* written 0 */
} movra_close_result;

#define MOVRA_CLOSE_RESULT_INIT                                          \
  {                                                                      \
    MOVRA_ABI_VERSION, (uint32_t)sizeof(movra_close_result), 0, 0, { 0 } \
  }

/* Deprecated: has no effect but the instance's one-time
 * "sdk_connect_deprecated" warning (shared with movra_sdk_connect); the
 * gloves connect when they start.
 * Returns:
 *   MOVRA_STATUS_OK: always, while the glove domain is open. */
MOVRA_API movra_status movra_glove_connect(movra_sdk_handle sdk);
/* Connects and starts every glove.
 * Returns:
 *   MOVRA_STATUS_OK: every glove is started.
 *   MOVRA_STATUS_INVALID_STATE: a runner is active, or a glove failed to
 *     start (the start undone).
 *   MOVRA_STATUS_REJECTED: a glove refused or did not answer a command. */
MOVRA_API movra_status movra_glove_start(movra_sdk_handle sdk);
/* Stops, clears and disconnects every glove. While factory calibration is
 * authorized on a glove this returns MOVRA_STATUS_INVALID_STATE (glove
 * control kind 14); exit it first.
 * Returns:
 *   MOVRA_STATUS_OK: every glove is stopped and disconnected.
 *   MOVRA_STATUS_INVALID_STATE: a runner is active, factory calibration is
 *     authorized, or a glove failed to stop.
 *   MOVRA_STATUS_REJECTED: a glove refused or did not answer "telemetry off"
 *     or "imu off"; it is left as it was. */
MOVRA_API movra_status movra_glove_stop(movra_sdk_handle sdk);
/* The same as movra_glove_stop, with the same statuses. */
MOVRA_API movra_status movra_glove_disconnect(movra_sdk_handle sdk);
/* Closes the glove domain for good: its gloves stop and disconnect, their
 * topics close and every subscription on a glove source is released. Both
 * flags of `result` are 1 after a complete close, also on a repeated close
 * (which returns MOVRA_STATUS_CLOSED). Refused with MOVRA_STATUS_INVALID_STATE
 * "Glove cannot be closed from its topic callback" on the callback thread of
 * a glove subscription, before anything closes. A runner over the gloves is
 * stopped first.
 * Returns:
 *   MOVRA_STATUS_OK: the glove domain is closed.
 *   MOVRA_STATUS_INVALID_ARGUMENT: result refused (shared: records).
 *   MOVRA_STATUS_INVALID_STATE: from a glove topic callback as above; a
 *     glove that failed to stop, or a subscription that could not be ended
 *     (close again); a runner of movra_sdk_run_background covers other
 *     devices too ("runtime runner is active").
 *   MOVRA_STATUS_REJECTED: a glove refused or did not answer the stop.
 *   MOVRA_STATUS_CLOSED: the domain was closed already (both flags 1). */
MOVRA_API movra_status movra_glove_close(movra_sdk_handle sdk, movra_close_result* result);
/* One update cycle over the gloves (see movra_sdk_update).
 * Returns: the statuses of movra_sdk_update, for the same reasons. */
MOVRA_API movra_status movra_glove_update(movra_sdk_handle sdk, movra_update_result* result);
/* Waits for the cycle after `update_token` over the gloves (see
 * movra_sdk_wait_next_update); token 0 is MOVRA_STATUS_INVALID_ARGUMENT.
 * Returns: the statuses of movra_sdk_wait_next_update, for the same
 * reasons. */
MOVRA_API movra_status movra_glove_wait_next_update(movra_sdk_handle sdk, uint64_t update_token,
                                                    movra_wait_result* result);
/* Runs the gloves' update cycles on the calling thread until
 * movra_glove_request_stop (from another thread) or a destroy ends it; the
 * destroy requests the stop itself and does not wait for this call.
 * Returns: the statuses of movra_sdk_run_forever, for the same reasons. */
MOVRA_API movra_status movra_glove_run_forever(movra_sdk_handle sdk);
/* The same on a background thread of the library; end it with
 * movra_glove_request_stop and movra_glove_join, or with movra_sdk_destroy,
 * which requests the stop itself.
 * Returns: the statuses of movra_sdk_run_background, for the same
 * reasons. */
MOVRA_API movra_status movra_glove_run_background(movra_sdk_handle sdk);
/* Asks the runner started by the glove functions to stop;
 * MOVRA_STATUS_INVALID_STATE "runtime runner is not active" when none runs
 * (a runner of movra_sdk_run_background is not the gloves').
 * Returns:
 *   MOVRA_STATUS_OK: the stop was requested.
 *   MOVRA_STATUS_INVALID_STATE: no runner (or pending update) over the
 *     gloves. */
MOVRA_API movra_status movra_glove_request_stop(movra_sdk_handle sdk);
/* Waits until the gloves' background runner has ended and returns its
 * outcome. A destroy on another thread requests the stop itself: this call
 * returns, then the destroy.
 * Returns: the statuses of movra_sdk_join, for the same reasons (no runner
 * over the gloves: "background runner is not active"). */
MOVRA_API movra_status movra_glove_join(movra_sdk_handle sdk);
/* The health of the gloves as JSON (the shape of movra_sdk_get_health).
 * Returns:
 *   MOVRA_STATUS_OK: the snapshot was written.
 *   also shared: records, buffer. */
MOVRA_API movra_status movra_glove_get_health(movra_sdk_handle sdk, movra_json_output_buffer* output);

/* ------------------------------------------------------------------------
 * Choosing one glove and one of its outputs. Since ABI 20.
 *
 * A selector names a glove by its configured name or by its side, or by
 * neither when the instance has exactly one enabled glove. A field is
 * omitted with {NULL, 0}; a given text is used exactly as passed, must be
 * UTF-8 and must not be blank. No enabled glove matching gives
 * MOVRA_STATUS_NOT_FOUND, several give MOVRA_STATUS_AMBIGUOUS; both carry
 * selection details (selector_kind "unique", "name" or "side",
 * selector_value, candidates). A selector refused is
 * MOVRA_STATUS_INVALID_ARGUMENT: its record (shared: records), a text
 * that is not UTF-8 or is blank ("... must be UTF-8", "... must not be
 * empty"), a length 0 with a non-NULL pointer, both name and side given, or
 * a side other than "left" and "right".
 * ---------------------------------------------------------------------- */

/* One glove (minimum struct_size 40): a name, a side ("left" or "right"),
 * or neither; never both. */
typedef struct movra_glove_device_selector {
  uint32_t abi_version; /* MOVRA_ABI_VERSION */
  uint32_t struct_size; /* sizeof(movra_glove_device_selector) */
  movra_bytes name;     /* the device's configured name, or {NULL, 0} */
  movra_bytes side;     /* "left", "right", or {NULL, 0} */
} movra_glove_device_selector;

#define MOVRA_GLOVE_DEVICE_SELECTOR_INIT \
  { MOVRA_ABI_VERSION, (uint32_t)sizeof(movra_glove_device_selector), MOVRA_BYTES_EMPTY, MOVRA_BYTES_EMPTY }

/* One output of a glove (minimum struct_size 24): the configured name of a
 * robot hand target of the glove, or {NULL, 0} when it has exactly one. */
typedef struct movra_glove_output_selector {
  uint32_t abi_version; /* MOVRA_ABI_VERSION */
  uint32_t struct_size; /* sizeof(movra_glove_output_selector) */
  movra_bytes name;     /* the output's name, or {NULL, 0} */
} movra_glove_output_selector;

#define MOVRA_GLOVE_OUTPUT_SELECTOR_INIT \
  { MOVRA_ABI_VERSION, (uint32_t)sizeof(movra_glove_output_selector), MOVRA_BYTES_EMPTY }

/* ------------------------------------------------------------------------
 * Glove device functions. Since ABI 20.
 *
 * Each acts on the one glove `device` selects (see the selectors above) and,
 * where it concerns an output, on the output `output` names. Start and stop
 * (and disconnect, the same as stop) act on that glove's source only. A
 * glove control error (for example a started glove whose skeleton is asked
 * for: MOVRA_STATUS_INVALID_STATE, glove control kind 3) reports its own
 * status and details. Each function also returns the statuses of the
 * selectors (1, 12, 13; above) and "shared: handle, gloves, closing,
 * fault".
 * ---------------------------------------------------------------------- */

/* The glove's resolved identity (minimum struct_size 120). The five texts
 * are packed into `data` in field order, without separators or terminators;
 * each offset is the sum of the lengths before it. `capacity` must be at
 * least 4096: a smaller one returns MOVRA_STATUS_BUFFER_TOO_SMALL with
 * `length` 4096 before the glove is looked at. */
typedef struct movra_glove_device_info_result {
  uint32_t abi_version;           /* MOVRA_ABI_VERSION */
  uint32_t struct_size;           /* sizeof(movra_glove_device_info_result) */
  char* data;                     /* receives the texts */
  size_t capacity;                /* bytes at `data`; at least 4096 */
  size_t length;                  /* out: bytes the texts need */
  size_t canonical_sn_offset;     /* out: always 0 */
  size_t canonical_sn_length;     /* out */
  size_t device_type_offset;      /* out */
  size_t device_type_length;      /* out */
  size_t model_offset;            /* out */
  size_t model_length;            /* out */
  size_t firmware_version_offset; /* out */
  size_t firmware_version_length; /* out */
  size_t hand_source_offset;      /* out */
  size_t hand_source_length;      /* out */
  uint32_t hand;                  /* out: 0 left, 1 right */
  uint32_t reserved;              /* out: always 0 */
} movra_glove_device_info_result;

#define MOVRA_GLOVE_DEVICE_INFO_RESULT_INIT(buffer, buffer_capacity)                                        \
  {                                                                                                         \
    MOVRA_ABI_VERSION, (uint32_t)sizeof(movra_glove_device_info_result), (buffer), (buffer_capacity), 0, 0, \
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0                                                                     \
  }

/* Selects the glove and does nothing else; the first successful call on an
 * instance publishes the diagnostic "sdk_connect_deprecated".
 * Returns:
 *   MOVRA_STATUS_OK: the glove was selected. */
MOVRA_API movra_status movra_glove_device_connect(movra_sdk_handle sdk,
                                                  const movra_glove_device_selector* device);
/* Starts the glove's source.
 * Returns:
 *   MOVRA_STATUS_OK: the glove is started.
 *   MOVRA_STATUS_INVALID_STATE: a runner is active, or the start failed and
 *     was undone.
 *   MOVRA_STATUS_REJECTED: the glove refused or did not answer a command. */
MOVRA_API movra_status movra_glove_device_start(movra_sdk_handle sdk,
                                                const movra_glove_device_selector* device);
/* Stops, clears and disconnects the glove's source.
 * Returns:
 *   MOVRA_STATUS_OK: the glove is stopped and disconnected.
 *   MOVRA_STATUS_INVALID_STATE: a runner is active, factory calibration is
 *     authorized (glove control kind 14), or the stop failed.
 *   MOVRA_STATUS_REJECTED: the glove refused or did not answer the stop; it
 *     is left as it was, and the next stop asks it again. */
MOVRA_API movra_status movra_glove_device_stop(movra_sdk_handle sdk,
                                               const movra_glove_device_selector* device);
/* The same as movra_glove_device_stop, with the same statuses. */
MOVRA_API movra_status movra_glove_device_disconnect(movra_sdk_handle sdk,
                                                     const movra_glove_device_selector* device);
/* Enables the glove's built-in skeleton (read through "glove.skeleton");
 * only while the glove is stopped. Without a retargeting service it is
 * MOVRA_STATUS_UNAVAILABLE.
 * Returns:
 *   MOVRA_STATUS_OK: the skeleton is enabled.
 *   MOVRA_STATUS_INVALID_STATE: the glove is started (glove control kind 3).
 *   MOVRA_STATUS_UNAVAILABLE: no retargeting service, or the skeleton's
 *     package is not installed. */
MOVRA_API movra_status movra_glove_device_skeleton(movra_sdk_handle sdk,
                                                   const movra_glove_device_selector* device);
/* The identity the configuration resolved for the glove; a glove without
 * one (an external glove) is MOVRA_STATUS_UNAVAILABLE.
 * Returns:
 *   MOVRA_STATUS_OK: `result` holds the identity.
 *   MOVRA_STATUS_INVALID_ARGUMENT: result refused (shared: records; a NULL
 *     data with a nonzero capacity: "... result data is null").
 *   MOVRA_STATUS_BUFFER_TOO_SMALL: capacity below 4096 (length 4096, before
 *     the glove is looked at), or below the texts' length.
 *   MOVRA_STATUS_UNAVAILABLE: the glove has no resolved identity. */
MOVRA_API movra_status movra_glove_device_get_device_info(movra_sdk_handle sdk,
                                                          const movra_glove_device_selector* device,
                                                          movra_glove_device_info_result* result);
/* {"type","name","side","source_id","targets"} of the glove, as in the
 * device catalog.
 * Returns:
 *   MOVRA_STATUS_OK: the JSON was written.
 *   also shared: records, buffer. */
MOVRA_API movra_status movra_glove_device_info(movra_sdk_handle sdk,
                                               const movra_glove_device_selector* device,
                                               movra_json_output_buffer* output);
/* {"type","name","side","target_id"} of the output.
 * Returns:
 *   MOVRA_STATUS_OK: the JSON was written.
 *   MOVRA_STATUS_INVALID_ARGUMENT: output_selector refused as a selector is.
 *   MOVRA_STATUS_NOT_FOUND, MOVRA_STATUS_AMBIGUOUS: no output, or several,
 *     of the glove match the name (details: selection, selector_kind
 *     "name").
 *   also shared: records, buffer. */
MOVRA_API movra_status movra_glove_device_output_info(movra_sdk_handle sdk,
                                                      const movra_glove_device_selector* device,
                                                      const movra_glove_output_selector* output_selector,
                                                      movra_json_output_buffer* output);
/* {"state","operator_id"} of the output, "state" "not_required", "ready"
 * or "needs_calibration". The output name "skeleton" stands for the
 * glove's built-in skeleton target hand.skeleton.{side}.
 * Returns: those of movra_glove_device_output_info, for the same reasons. */
MOVRA_API movra_status movra_glove_device_calibration_status(
    movra_sdk_handle sdk, const movra_glove_device_selector* device,
    const movra_glove_output_selector* output_selector, movra_json_output_buffer* output);

/* ------------------------------------------------------------------------
 * Factory calibration of a directly attached glove. Since ABI 20.
 *
 * Each function selects one glove, takes its serial control plane for the
 * exchange and writes the glove's factory calibration status. Authorize and
 * exit need the glove stopped (MOVRA_STATUS_INVALID_STATE, glove control
 * kind 3, while it is started); the status read does not. A glove behind a
 * receiver has no serial control (MOVRA_STATUS_UNAVAILABLE). The ticket and
 * signature are never stored, logged or traced.
 *
 * The exchange needs the glove's link: each function connects a glove that
 * is not connected, and the connection stays after the call (the glove is
 * connected but not streaming, so its status and health show it stale
 * until it is started). movra_glove_device_stop or movra_glove_stop
 * disconnects it again.
 *
 * Each function returns, besides its own statuses and those of the glove
 * device functions (selectors, "shared: handle, gloves, closing, fault"):
 *   MOVRA_STATUS_OK: the status was written to `result`.
 *   MOVRA_STATUS_INVALID_ARGUMENT: result refused (shared: records; a NULL
 *     data with a nonzero capacity: "... result data is null").
 *   MOVRA_STATUS_BUFFER_TOO_SMALL: capacity below 4096 (length 4096).
 *   MOVRA_STATUS_INVALID_STATE: the glove could not be connected for the
 *     exchange ("connect failed for <source id>: ...").
 *   MOVRA_STATUS_UNAVAILABLE: a glove behind a receiver (glove control
 *     kind 1).
 *   MOVRA_STATUS_REJECTED: the glove refused, did not answer or answered
 *     otherwise, or another exchange holds its link (details:
 *     glove_control).
 * ---------------------------------------------------------------------- */

/* The glove's status (minimum struct_size 56). `capacity` must be at least
 * 4096: a smaller one returns MOVRA_STATUS_BUFFER_TOO_SMALL with `length`
 * 4096 before the glove is contacted. */
typedef struct movra_factory_calibration_result {
  uint32_t abi_version;      /* MOVRA_ABI_VERSION */
  uint32_t struct_size;      /* sizeof(movra_factory_calibration_result) */
  char* data;                /* receives the glove's last result text */
  size_t capacity;           /* bytes at `data`; at least 4096 */
  size_t length;             /* out: bytes the text needs */
  size_t last_result_offset; /* out: always 0 */
  size_t last_result_length; /* out: the text's length, no terminator */
  uint8_t active;            /* out: 1 while authorization is active */
  uint8_t reserved[7];       /* written 0 */
} movra_factory_calibration_result;

#define MOVRA_FACTORY_CALIBRATION_RESULT_INIT(buffer, buffer_capacity)                                     \
  {                                                                                                        \
    MOVRA_ABI_VERSION, (uint32_t)sizeof(movra_factory_calibration_result), (buffer), (buffer_capacity), 0, \
        0, 0, 0, {                                                                                         \
      0                                                                                                    \
    }                                                                                                      \
  }

/* Reads the glove's factory calibration status.
 * Returns: the statuses of this section, above. */
MOVRA_API movra_status
movra_glove_device_factory_calibration_status(movra_sdk_handle sdk, const movra_glove_device_selector* device,
                                              movra_factory_calibration_result* result);
/* Authorizes factory calibration with a ticket of 1 to 256 bytes and a
 * signature of exactly 256 bytes (MOVRA_STATUS_INVALID_ARGUMENT, glove
 * control kinds 5 and 6, before anything is sent).
 * Returns, besides the statuses of this section:
 *   MOVRA_STATUS_INVALID_ARGUMENT: ticket or signature of a wrong length,
 *     or a NULL pointer with a nonzero length.
 *   MOVRA_STATUS_INVALID_STATE: the glove is started (kind 3), or
 *     authorization is active already (kind 14). */
MOVRA_API movra_status movra_glove_device_authorize_factory_calibration(
    movra_sdk_handle sdk, const movra_glove_device_selector* device, const uint8_t* ticket,
    size_t ticket_length, const uint8_t* signature, size_t signature_length,
    movra_factory_calibration_result* result);
/* Leaves factory calibration.
 * Returns, besides the statuses of this section:
 *   MOVRA_STATUS_INVALID_STATE: the glove is started (kind 3). */
MOVRA_API movra_status movra_glove_device_exit_factory_calibration(movra_sdk_handle sdk,
                                                                   const movra_glove_device_selector* device,
                                                                   movra_factory_calibration_result* result);

/* ------------------------------------------------------------------------
 * Glove discovery and the device catalog. Since ABI 20.
 * ---------------------------------------------------------------------- */

/* Probes every serial port of the machine that carries a supported glove or
 * receiver and writes what it found into `output` as a JSON array, sorted by
 * port and then serial number: [{"port","hand","sn","error"}] with "hand"
 * "left", "right" or null, "sn" a text or null, and "error" null or
 * {"code","message"} (code "PORT_BUSY", "PERMISSION_DENIED",
 * "DEVICE_DISCONNECTED", "IDENTITY_TIMEOUT", "PROTOCOL_ERROR" or
 * "IO_ERROR"). A port held open by an instance or another program is listed
 * with "PORT_BUSY" and is never written to. No port gives []. A failure to
 * list the ports returns MOVRA_STATUS_INTERNAL with its text. Takes no
 * instance and blocks until every port is probed (a silent port takes about
 * a second; four are probed at a time); the ports are probed again on every
 * call, so the length needed may change between calls.
 * Returns:
 *   MOVRA_STATUS_OK: the list was written.
 *   MOVRA_STATUS_INTERNAL: the ports could not be listed.
 *   shared: records, buffer, fault. */
MOVRA_API movra_status movra_glove_discover_devices(movra_json_output_buffer* output);

/* Writes the instance's device catalog into `output` as a JSON array, one
 * object per enabled configured device in configuration order:
 * {"type","name","side","source_id","targets"}, each target
 * {"type","name","side","target_id"}; an absent name or side is null. The
 * names, sides and target ids are the ones the glove selectors match.
 * Returns:
 *   MOVRA_STATUS_OK: the catalog was written.
 *   shared: handle, records, buffer, closing, fault. */
MOVRA_API movra_status movra_sdk_device_catalog(movra_sdk_handle sdk, movra_json_output_buffer* output);

/* ------------------------------------------------------------------------
 * Algorithm packages. Since ABI 20.
 *
 * The installed algorithm packages of a data domain, without an instance:
 * each call opens the domain's package store (the folder "algorithms" of the
 * domain below the data home that MOVRA_HOME names), repairs and recovers it,
 * runs one operation and lets the store go before it returns. They may be
 * called from any thread, also while instances run. While another program
 * uses the store a call waits and tries again, for up to 10 s; a store still
 * busy then (another program stopped while it holds it) shows as
 * MOVRA_STATUS_INVALID_STATE (code "StoreBusy"), the details' "message"
 * saying that another program is using the store and that the call may be
 * made again. On a data home this process may only read, or on a file
 * system without locks, listing works and what would change the store is
 * refused, naming the store's lock file.
 *
 * Every text field must be UTF-8 and not blank, without NUL bytes; it is
 * used exactly as passed. Each result is a movra_owned_json, which must be
 * passed empty and is released with movra_sdk_owned_json_destroy. Every
 * failure carries the details {"type":"algorithm_package","code",
 * "source_file","message"}: code is the store's error kind ("InvalidRequest",
 * "InvalidDomain", "InvalidInputDirectory", "InvalidArchive", ...),
 * source_file the name of the input ZIP the error concerns, or null, and
 * message the refusal in full where it says more than the last error's
 * message, or null.
 *
 * Each function returns:
 *   MOVRA_STATUS_OK: the result was written to `output`.
 *   MOVRA_STATUS_INVALID_ARGUMENT: args refused (shared: records, code
 *     "InvalidRequest"), a text field that is not UTF-8, blank or holds a
 *     NUL byte, an output record that is NULL, refused or not empty; or a
 *     request or package the store refuses ("InvalidDomain",
 *     "InvalidInputDirectory", "NoPackagesFound", "InvalidArchive",
 *     "InvalidManifest", "IntegrityMismatch", "IncompatiblePackage",
 *     "ReleaseConflict", "PackageVersionNotInstalled",
 *     "NoStableCompatibleVersion").
 *   MOVRA_STATUS_INVALID_STATE: "StoreBusy" (above), or "PackageInUse".
 *   MOVRA_STATUS_INTERNAL: "CatalogCorrupted", "CatalogInconsistent",
 *     "InsufficientDiskSpace" or "IoError".
 *   shared: fault.
 * ---------------------------------------------------------------------- */

/* The arguments of movra_algorithm_packages_list (minimum struct_size 24). */
typedef struct movra_package_list_args {
  uint32_t abi_version; /* MOVRA_ABI_VERSION */
  uint32_t struct_size; /* sizeof(movra_package_list_args) */
  movra_bytes domain;   /* the data domain, e.g. "glove" */
} movra_package_list_args;

#define MOVRA_PACKAGE_LIST_ARGS_INIT \
  { MOVRA_ABI_VERSION, (uint32_t)sizeof(movra_package_list_args), MOVRA_BYTES_EMPTY }

/* The arguments of movra_algorithm_packages_install_from_directory (minimum
 * struct_size 40). */
typedef struct movra_package_directory_install_args {
  uint32_t abi_version;        /* MOVRA_ABI_VERSION */
  uint32_t struct_size;        /* sizeof(movra_package_directory_install_args) */
  movra_bytes domain;          /* the data domain */
  movra_bytes input_directory; /* a folder whose ZIP packages install as one batch */
} movra_package_directory_install_args;

#define MOVRA_PACKAGE_DIRECTORY_INSTALL_ARGS_INIT                                                 \
  {                                                                                               \
    MOVRA_ABI_VERSION, (uint32_t)sizeof(movra_package_directory_install_args), MOVRA_BYTES_EMPTY, \
        MOVRA_BYTES_EMPTY                                                                         \
  }

/* The arguments of movra_algorithm_packages_install_from_archive (minimum
 * struct_size 40). */
typedef struct movra_package_archive_install_args {
  uint32_t abi_version;      /* MOVRA_ABI_VERSION */
  uint32_t struct_size;      /* sizeof(movra_package_archive_install_args) */
  movra_bytes domain;        /* the data domain */
  movra_bytes input_archive; /* the path of one ZIP package */
} movra_package_archive_install_args;

#define MOVRA_PACKAGE_ARCHIVE_INSTALL_ARGS_INIT                                                 \
  {                                                                                             \
    MOVRA_ABI_VERSION, (uint32_t)sizeof(movra_package_archive_install_args), MOVRA_BYTES_EMPTY, \
        MOVRA_BYTES_EMPTY                                                                       \
  }

/* The arguments of movra_algorithm_packages_uninstall (minimum struct_size
 * 56). */
typedef struct movra_package_uninstall_args {
  uint32_t abi_version;        /* MOVRA_ABI_VERSION */
  uint32_t struct_size;        /* sizeof(movra_package_uninstall_args) */
  movra_bytes domain;          /* the data domain */
  movra_bytes package_id;      /* the package */
  movra_bytes package_version; /* its current version */
} movra_package_uninstall_args;

#define MOVRA_PACKAGE_UNINSTALL_ARGS_INIT                                                                    \
  {                                                                                                          \
    MOVRA_ABI_VERSION, (uint32_t)sizeof(movra_package_uninstall_args), MOVRA_BYTES_EMPTY, MOVRA_BYTES_EMPTY, \
        MOVRA_BYTES_EMPTY                                                                                    \
  }

/* The installed packages as a JSON array, [] for none: one object per
 * package, {"package_id","package_version","manifest_digest","platform",
 * "arch","abi":{"family","major","minor"},"state","is_default","issues"},
 * "state" "ready", "corrupted" or "incompatible", each issue
 * {"code","message"}.
 * Returns: the statuses of this section, above. */
MOVRA_API movra_status movra_algorithm_packages_list(const movra_package_list_args* args,
                                                     movra_owned_json* output);
/* Installs every ZIP package directly in the folder as one batch (all or
 * none). The report: {"batch_id","packages":[{"package_id",
 * "package_version","platform","arch","manifest_digest","status"}],
 * "maintenance_warnings":[...]}, "status" "installed" or
 * "already_installed".
 * Returns: the statuses of this section, above. */
MOVRA_API movra_status movra_algorithm_packages_install_from_directory(
    const movra_package_directory_install_args* args, movra_owned_json* output);
/* Installs one ZIP package; the report as above.
 * Returns: the statuses of this section, above. */
MOVRA_API movra_status movra_algorithm_packages_install_from_archive(
    const movra_package_archive_install_args* args, movra_owned_json* output);
/* Uninstalls the package when package_version is its current version.
 * The report: {"package_id","package_version","object_reclaimed",
 * "maintenance_warnings"}; "object_reclaimed" is false while an instance
 * still uses the package, whose files go once it lets them go.
 * Returns: the statuses of this section, above. */
MOVRA_API movra_status movra_algorithm_packages_uninstall(const movra_package_uninstall_args* args,
                                                          movra_owned_json* output);

/* ------------------------------------------------------------------------
 * Capture sessions. Since ABI 20.
 *
 * A capture is the guided collection of glove samples, stage by stage, from
 * which a calibration is later fitted. movra_glove_capture_status tells
 * whether a glove needs one; movra_glove_start_capture starts a session for
 * the glove and returns a session handle (0xC1 in its top byte), valid only
 * with the SDK handle that created it. The session functions act on it; a
 * handle of another instance, of a calibration session, or one released is
 * MOVRA_STATUS_INVALID_HANDLE. Releasing handles does not end a session:
 * cancel it first. Destroying the instance releases its handles.
 *
 * A session needs its glove's frames: a glove that is lost, stopped or
 * destroyed cancels it (its "state" "cancelled", "failure" null, and so do
 * automatic sessions on "glove.capture.progress"). Start a new one once the
 * glove is back.
 *
 * Refusals of the capture workflow carry the details {"type":"workflow",
 * "workflow":"capture_plan" or "capture_session","code",
 * "missing_requirements":[]}. Text arguments must be UTF-8 and not blank;
 * they are passed on as given.
 *
 * The session functions also return "shared: handle, closing, fault",
 * and MOVRA_STATUS_INVALID_HANDLE for a session handle that is not a
 * capture session of this instance or was released.
 * ---------------------------------------------------------------------- */

#define MOVRA_CAPTURE_SIDE_LEFT 0u
#define MOVRA_CAPTURE_SIDE_RIGHT 1u

/* The arguments of movra_glove_start_capture (minimum struct_size 48; only
 * the first 48 bytes are read). */
typedef struct movra_capture_start_args {
  uint32_t abi_version;         /* MOVRA_ABI_VERSION */
  uint32_t struct_size;         /* sizeof(movra_capture_start_args) */
  movra_bytes package_ids_json; /* a JSON array of package id strings */
  movra_bytes operator_id;      /* who captures */
  uint32_t side;                /* MOVRA_CAPTURE_SIDE_LEFT or _RIGHT: the glove's side */
  uint8_t force;                /* 1: capture every stage anew, reusing no stored capture */
  uint8_t reserved[3];          /* not read */
} movra_capture_start_args;

#define MOVRA_CAPTURE_START_ARGS_INIT                                                                    \
  {                                                                                                      \
    MOVRA_ABI_VERSION, (uint32_t)sizeof(movra_capture_start_args), MOVRA_BYTES_EMPTY, MOVRA_BYTES_EMPTY, \
        MOVRA_CAPTURE_SIDE_LEFT, 0, {                                                                    \
      0                                                                                                  \
    }                                                                                                    \
  }

/* The arguments of movra_glove_capture_status: the same layout; `force` is
 * never read. */
typedef struct movra_capture_status_args {
  uint32_t abi_version;         /* MOVRA_ABI_VERSION */
  uint32_t struct_size;         /* sizeof(movra_capture_status_args) */
  movra_bytes package_ids_json; /* a JSON array of package id strings */
  movra_bytes operator_id;      /* who would capture */
  uint32_t side;                /* MOVRA_CAPTURE_SIDE_LEFT or _RIGHT */
  uint8_t force;                /* not read */
  uint8_t reserved[3];          /* not read */
} movra_capture_status_args;

#define MOVRA_CAPTURE_STATUS_ARGS_INIT                                                                    \
  {                                                                                                       \
    MOVRA_ABI_VERSION, (uint32_t)sizeof(movra_capture_status_args), MOVRA_BYTES_EMPTY, MOVRA_BYTES_EMPTY, \
        MOVRA_CAPTURE_SIDE_LEFT, 0, {                                                                     \
      0                                                                                                   \
    }                                                                                                     \
  }

/* Starts a capture session for the selected glove; *out_session is set to
 * 0 first, so every failure leaves 0 there. The side must be the glove's
 * configured side (status 1, code "side_mismatch"); another running session
 * on the glove is MOVRA_STATUS_INVALID_STATE (code "capture_conflict"); an
 * instance without capture is MOVRA_STATUS_UNAVAILABLE.
 * Returns:
 *   MOVRA_STATUS_OK: *out_session names the new session.
 *   MOVRA_STATUS_INVALID_ARGUMENT: out_session NULL ("capture session output
 *     is null"), the selector or args refused (shared: records;
 *     package_ids_json not a JSON array of package ids, an operator_id not
 *     UTF-8 or blank, a side other than 0 and 1, a force other than 0 and
 *     1), "side_mismatch", or a plan the packages cannot give (workflow
 *     "capture_plan", codes "empty_candidates", "invalid_package_id",
 *     "package_not_configured", "package_resolution",
 *     "invalid_package_capabilities").
 *   MOVRA_STATUS_INVALID_STATE: "capture_conflict".
 *   MOVRA_STATUS_UNAVAILABLE: no capture in this instance.
 *   MOVRA_STATUS_NOT_FOUND, MOVRA_STATUS_AMBIGUOUS: the glove selection.
 *   shared: handle, gloves, closing, fault. */
MOVRA_API movra_status movra_glove_start_capture(movra_sdk_handle sdk,
                                                 const movra_glove_device_selector* device,
                                                 const movra_capture_start_args* args,
                                                 movra_session_handle* out_session);
/* Whether the glove needs a capture for these packages and operator:
 * {"state","plan":{"package_ids","stages":[{"stage_id","prompt",
 * "required_sample_count","optional"}]},"stages":[{"stage_id",
 * "required_sample_count","state"}]}, "state" "not_required", "ready" or
 * "needs_capture", each stage "reusable" or "needs_capture". Starts nothing.
 * Returns:
 *   MOVRA_STATUS_OK: the report was written.
 *   MOVRA_STATUS_INVALID_ARGUMENT, MOVRA_STATUS_UNAVAILABLE,
 *     MOVRA_STATUS_NOT_FOUND, MOVRA_STATUS_AMBIGUOUS: as for
 *     movra_glove_start_capture (`force` is not read).
 *   shared: handle, records, buffer, gloves, closing, fault. */
MOVRA_API movra_status movra_glove_capture_status(movra_sdk_handle sdk,
                                                  const movra_glove_device_selector* device,
                                                  const movra_capture_status_args* args,
                                                  movra_json_output_buffer* output);
/* The session's progress as one JSON object with its keys sorted at every
 * level: "allowed_operations", "collected_sample_count", "current_stage",
 * "failure", "next_action", "plan", "remaining_stages", "request_id",
 * "required_sample_count", "side", "stage_progress", "state".
 *
 * "state": "running", then "completed", "failed" or "cancelled".
 * "next_action": "confirm" (the current stage waits for its confirmation
 * with "request_id"), "collecting" (it gathers its samples), "complete",
 * "failed" or "cancelled". "allowed_operations": of "confirm", "skip",
 * "retry" and "cancel". Each stage of "stage_progress"
 * ({"collected_sample_count","optional","origin","prompt","request_id",
 * "required_sample_count","stage_id","state"}) has the state "pending",
 * "awaiting_confirmation", "collecting", "completed" or "skipped" and the
 * origin "new_capture" or "reused".
 *
 * Read without a JSON parser, the first occurrence of "allowed_operations",
 * "collected_sample_count", "current_stage", "failure", "next_action",
 * "plan", "remaining_stages", "request_id", "side" and "stage_progress" is
 * the session's own. Not so for two: "required_sample_count" comes first in
 * the plan's stages (the session's is the first one after
 * "remaining_stages"), and "state" first in the stages of "stage_progress"
 * (the session's is the last key: read its last occurrence). With a
 * parser, read the top-level object's members. To answer a capture, poll
 * this and, while "state" is "running" and "next_action" "confirm", confirm
 * with "request_id" once per request id.
 * Returns:
 *   MOVRA_STATUS_OK: the snapshot was written.
 *   also shared: records, buffer. */
MOVRA_API movra_status movra_capture_session_snapshot(movra_sdk_handle sdk, movra_session_handle session,
                                                      movra_json_output_buffer* output);
/* Confirms the current stage; request_id is the snapshot's "request_id".
 * Returns:
 *   MOVRA_STATUS_OK: the stage was confirmed.
 *   MOVRA_STATUS_INVALID_ARGUMENT: request_id not UTF-8 or blank, or the
 *     session takes no confirmation now (code "invalid_control").
 *   MOVRA_STATUS_STALE: not the current request id (code "stale_request"). */
MOVRA_API movra_status movra_capture_session_confirm(movra_sdk_handle sdk, movra_session_handle session,
                                                     const char* request_id, size_t request_id_length);
/* Skips the current stage when it is optional.
 * Returns:
 *   MOVRA_STATUS_OK: the stage was skipped.
 *   MOVRA_STATUS_INVALID_ARGUMENT: request_id not UTF-8 or blank, a stage
 *     that is not optional (code "required_stage"), or the session takes no
 *     answer now ("invalid_control").
 *   MOVRA_STATUS_STALE: not the current request id ("stale_request"). */
MOVRA_API movra_status movra_capture_session_skip(movra_sdk_handle sdk, movra_session_handle session,
                                                  const char* request_id, size_t request_id_length);
/* Captures a completed or skipped stage again.
 * Returns:
 *   MOVRA_STATUS_OK: the stage will be captured again.
 *   MOVRA_STATUS_INVALID_ARGUMENT: stage_id not UTF-8 or blank, a stage the
 *     plan does not have (code "unknown_stage"), or one that cannot be
 *     captured again now ("invalid_control"). */
MOVRA_API movra_status movra_capture_session_retry(movra_sdk_handle sdk, movra_session_handle session,
                                                   const char* stage_id, size_t stage_id_length);
/* Cancels the session.
 * Returns:
 *   MOVRA_STATUS_OK: the session is cancelled.
 *   MOVRA_STATUS_INVALID_ARGUMENT: the session has ended (code
 *     "invalid_control"). */
MOVRA_API movra_status movra_capture_session_cancel(movra_sdk_handle sdk, movra_session_handle session);
/* The completed capture: {"operator_id","side","created_at",
 * "stage_samples":[{"stage_id","frame_count"}]}. While the session runs
 * without one, MOVRA_STATUS_NO_VALUE (nothing written, last error kept); a
 * session that failed or was cancelled without one is
 * MOVRA_STATUS_INVALID_STATE (code "persistence" or "invalid_control").
 * Returns:
 *   MOVRA_STATUS_OK: the capture was written.
 *   MOVRA_STATUS_NO_VALUE: the session runs and has no capture yet.
 *   MOVRA_STATUS_INVALID_STATE: it ended without one (as above).
 *   also shared: records, buffer. */
MOVRA_API movra_status movra_capture_session_result(movra_sdk_handle sdk, movra_session_handle session,
                                                    movra_json_output_buffer* output);
/* A further handle for the same session, released on its own.
 * Returns:
 *   MOVRA_STATUS_OK: *out_session names the session too.
 *   MOVRA_STATUS_INVALID_ARGUMENT: out_session NULL. */
MOVRA_API movra_status movra_capture_session_retain(movra_sdk_handle sdk, movra_session_handle session,
                                                    movra_session_handle* out_session);
/* Releases one handle and sets *in_out_session to 0; a failed release
 * leaves it as it was.
 * Returns:
 *   MOVRA_STATUS_OK: the handle is released.
 *   MOVRA_STATUS_INVALID_ARGUMENT: in_out_session NULL. */
MOVRA_API movra_status movra_capture_session_release(movra_sdk_handle sdk,
                                                     movra_session_handle* in_out_session);

/* ------------------------------------------------------------------------
 * Calibration sessions. Since ABI 20.
 *
 * A calibration session fits calibrations for glove outputs from the
 * completed capture of a capture session; its work runs on a thread of the
 * library. Session handles follow the capture session handles' rules (0xC1
 * in the top byte, valid with their SDK handle only, released one by one).
 * Refusals of the calibration workflow carry the details {"type":"workflow",
 * "workflow":"calibration_session","code","missing_requirements"}. The
 * functions also return "shared: handle, closing, fault", and
 * MOVRA_STATUS_INVALID_HANDLE for a session handle that is not a session of
 * the kind the function takes, of this instance, or was released.
 * ---------------------------------------------------------------------- */

/* The arguments of movra_glove_start_calibration (minimum struct_size 24).
 * `targets` points to `target_count` output selectors laid out at a stride
 * of 24 bytes (sizeof(movra_glove_output_selector)), each naming one output
 * of the completed capture by its configured name ({NULL, 0}: the one output
 * without a name). */
typedef struct movra_calibration_start_args {
  uint32_t abi_version;                       /* MOVRA_ABI_VERSION */
  uint32_t struct_size;                       /* sizeof(movra_calibration_start_args) */
  const movra_glove_output_selector* targets; /* the outputs to calibrate */
  size_t target_count;                        /* elements at targets */
} movra_calibration_start_args;

#define MOVRA_CALIBRATION_START_ARGS_INIT \
  { MOVRA_ABI_VERSION, (uint32_t)sizeof(movra_calibration_start_args), NULL, 0 }

/* Starts a calibration session from the completed capture of
 * `capture_session` for the outputs `args` names; *out_session is set to 0
 * first. A capture still running is MOVRA_STATUS_INVALID_ARGUMENT "capture
 * session must complete before calibration starts"; an output that matches
 * no capture target by name is MOVRA_STATUS_NOT_FOUND, one that matches
 * several MOVRA_STATUS_AMBIGUOUS (selection details); an instance without
 * calibration is MOVRA_STATUS_UNAVAILABLE. The capture session handle stays
 * valid.
 * Returns:
 *   MOVRA_STATUS_OK: *out_session names the new session.
 *   MOVRA_STATUS_INVALID_ARGUMENT: out_session NULL ("calibration session
 *     output is null"), args refused (shared: records; targets NULL with a
 *     nonzero count, "calibration targets are null"; a count past the ABI
 *     maximum), the capture still running, or a start the workflow refuses
 *     (codes "empty_targets", "duplicate_target", "target_not_prepared",
 *     "capture_mismatch", "side_mismatch", "package_mismatch",
 *     "bone_config_invalidated", "missing_requirements", "static_artifact",
 *     "invalid_calibration_record").
 *   MOVRA_STATUS_INVALID_STATE: code "orchestration_conflict".
 *   MOVRA_STATUS_UNAVAILABLE: no calibration in this instance.
 *   MOVRA_STATUS_NOT_FOUND, MOVRA_STATUS_AMBIGUOUS: an output name (details:
 *     selection). */
MOVRA_API movra_status movra_glove_start_calibration(movra_sdk_handle sdk,
                                                     movra_session_handle capture_session,
                                                     const movra_calibration_start_args* args,
                                                     movra_session_handle* out_session);
/* {"state","jobs":[{"target","state","failure"}]}: "state" "running",
 * "completed", "failed" or "cancelled"; each job "pending", "running",
 * "completed", "failed" or "cancelled", "failure" null or {"code",
 * "message"}.
 * Returns:
 *   MOVRA_STATUS_OK: the snapshot was written.
 *   also shared: records, buffer. */
MOVRA_API movra_status movra_calibration_session_snapshot(movra_sdk_handle sdk, movra_session_handle session,
                                                          movra_json_output_buffer* output);
/* Cancels the session's unfinished jobs; once it ended, once a job has
 * completed, or a second time, MOVRA_STATUS_INVALID_STATE "calibration
 * session is already terminal".
 * Returns:
 *   MOVRA_STATUS_OK: the unfinished jobs are cancelled.
 *   MOVRA_STATUS_INVALID_STATE: as above. */
MOVRA_API movra_status movra_calibration_session_cancel(movra_sdk_handle sdk, movra_session_handle session);
/* The stored records as a JSON array of {"record_id","source","target",
 * "created_at"}. While the session runs, MOVRA_STATUS_NO_VALUE (nothing
 * written, last error kept); a failed or cancelled session is
 * MOVRA_STATUS_INTERNAL with the code "calibrator_creation", "calibration",
 * "persistence" or "unknown".
 * Returns:
 *   MOVRA_STATUS_OK: the records were written.
 *   MOVRA_STATUS_NO_VALUE: the session runs.
 *   MOVRA_STATUS_INTERNAL: it failed or was cancelled (as above).
 *   also shared: records, buffer. */
MOVRA_API movra_status movra_calibration_session_result(movra_sdk_handle sdk, movra_session_handle session,
                                                        movra_json_output_buffer* output);
/* Blocks until the session has ended (no time-out), then answers as
 * movra_calibration_session_result. A destroy of the instance waits for it.
 * Returns: those of movra_calibration_session_result, but never
 * MOVRA_STATUS_NO_VALUE. */
MOVRA_API movra_status movra_calibration_session_wait(movra_sdk_handle sdk, movra_session_handle session,
                                                      movra_json_output_buffer* output);
/* A further handle for the same session.
 * Returns:
 *   MOVRA_STATUS_OK: *out_session names the session too.
 *   MOVRA_STATUS_INVALID_ARGUMENT: out_session NULL. */
MOVRA_API movra_status movra_calibration_session_retain(movra_sdk_handle sdk, movra_session_handle session,
                                                        movra_session_handle* out_session);
/* Releases one handle and sets *in_out_session to 0; a failed release
 * leaves it as it was.
 * Returns:
 *   MOVRA_STATUS_OK: the handle is released.
 *   MOVRA_STATUS_INVALID_ARGUMENT: in_out_session NULL. */
MOVRA_API movra_status movra_calibration_session_release(movra_sdk_handle sdk,
                                                         movra_session_handle* in_out_session);

#ifdef __cplusplus
}
#endif

#endif /* MOVRA_MOVRA_H */
