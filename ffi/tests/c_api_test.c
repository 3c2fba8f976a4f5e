/* Exercises the C interface from C, as an application would: the record
 * layouts as a C compiler sees them, the status values, the last error and
 * the JSON output records. */
#include "movra/movra.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* Failed checks over the whole run. A failed check prints its expression and carries on, so one
   run reports every mismatch, and main turns a nonzero count into exit code 1. */
static int failures = 0;
/* The do/while (0) makes the macro one statement, so it works under an unbraced if. The condition
   is evaluated once, which matters because many checks call functions that change the last error. */
#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__,     \
              __LINE__, #cond);                                  \
      ++failures;                                                \
    }                                                            \
  } while (0)

/* The layouts an application compiled against this header relies on. */
_Static_assert(sizeof(movra_abi_header) == 8, "abi header size");
_Static_assert(offsetof(movra_abi_header, struct_size) == 4, "abi header struct_size");
_Static_assert(sizeof(movra_bytes) == 16, "bytes size");
_Static_assert(offsetof(movra_bytes, length) == 8, "bytes length");
/* Eight bytes of version and struct size, then three slots of 8: 8 + 3 * 8 = 32. */
_Static_assert(sizeof(movra_json_output_buffer) == 32, "json output buffer size");
_Static_assert(offsetof(movra_json_output_buffer, data) == 8, "json output buffer data");
_Static_assert(offsetof(movra_json_output_buffer, capacity) == 16, "json output buffer capacity");
_Static_assert(offsetof(movra_json_output_buffer, length) == 24, "json output buffer length");
/* Without a capacity slot the record is one slot shorter: 8 + 2 * 8 = 24. */
_Static_assert(sizeof(movra_owned_json) == 24, "owned json size");
_Static_assert(offsetof(movra_owned_json, data) == 8, "owned json data");
_Static_assert(offsetof(movra_owned_json, length) == 16, "owned json length");
_Static_assert(sizeof(movra_sdk_handle) == 8, "sdk handle");
_Static_assert(sizeof(movra_status) == 4, "status");

/* The calling thread's last error message ("" when there is none). */
static const char *last_error(void) {
  /* Static so that the returned pointer outlives the call. The next call overwrites it, so compare
     the text before reading again. */
  static char text[512];
  size_t required = 0;
  /* If the read fails, the placeholder matches no expected message, so the caller's check fails
     too. */
  if (movra_sdk_last_error(text, sizeof text, &required) != MOVRA_STATUS_OK) {
    return "<unreadable>";
  }
  return text;
}

static void test_versions_and_statuses(void) {
  /* The literal catches a version changed in header and library together, the macro below catches
     the two drifting apart. */
  CHECK(movra_sdk_abi_version() == 20u);
  CHECK(movra_sdk_abi_version() == MOVRA_ABI_VERSION);
  CHECK(strcmp(movra_sdk_version(), "0.0.0") == 0);

  {
    /* Listed in numeric order, so a renumbered status fails at its own index. The loop runs over
       values, so this array must be at least as long. */
    static const int expected[] = {
        MOVRA_STATUS_OK,           MOVRA_STATUS_INVALID_ARGUMENT, MOVRA_STATUS_INVALID_HANDLE,
        MOVRA_STATUS_BUFFER_TOO_SMALL, MOVRA_STATUS_INTERNAL_FAULT, MOVRA_STATUS_INTERNAL,
        MOVRA_STATUS_INVALID_STATE, MOVRA_STATUS_UNAVAILABLE,     MOVRA_STATUS_REJECTED,
        MOVRA_STATUS_NO_VALUE,     MOVRA_STATUS_CLOSED,           MOVRA_STATUS_STALE,
        MOVRA_STATUS_NOT_FOUND,    MOVRA_STATUS_AMBIGUOUS};
    const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    size_t i;
    for (i = 0; i < sizeof values / sizeof values[0]; ++i) {
      CHECK(expected[i] == values[i]);
    }
  }
}

static void test_last_error(void) {
  /* Starts at a wrong value, so the check for 1 passes only if the call wrote the size. */
  size_t required = 99;
  char buffer[64];

  /* No error yet: the empty message, asked for by size first. */
  CHECK(movra_sdk_last_error(NULL, 0, &required) == MOVRA_STATUS_BUFFER_TOO_SMALL);
  /* The one byte is the terminating NUL of the empty message. */
  CHECK(required == 1);
  memset(buffer, '#', sizeof buffer);
  CHECK(movra_sdk_last_error(buffer, 1, &required) == MOVRA_STATUS_OK);
  CHECK(buffer[0] == '\0');

  /* A refused output pointer becomes the last error itself. */
  CHECK(movra_sdk_last_error(buffer, sizeof buffer, NULL) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(movra_sdk_last_error(NULL, 0, &required) == MOVRA_STATUS_BUFFER_TOO_SMALL);
  /* The size query did not replace the refusal's text. The message has 33 characters, so required
     is 34 with the NUL. */
  CHECK(required == strlen("last_error output pointer is null") + 1);

  /* One byte short copies nothing; the exact size copies it NUL-terminated. */
  memset(buffer, '#', sizeof buffer);
  /* The capacity is passed by value, 33, before the call writes through the pointer. The next read
     uses required as its capacity, so the short read must report the full 34 again. */
  CHECK(movra_sdk_last_error(buffer, required - 1, &required) == MOVRA_STATUS_BUFFER_TOO_SMALL);
  CHECK(buffer[0] == '#');
  CHECK(movra_sdk_last_error(buffer, required, &required) == MOVRA_STATUS_OK);
  CHECK(strcmp(buffer, "last_error output pointer is null") == 0);
  /* Reading does not clear: the same text again. */
  CHECK(strcmp(last_error(), "last_error output pointer is null") == 0);

  /* A null buffer is a size query only with capacity 0; with 8 it is refused. */
  CHECK(movra_sdk_last_error(NULL, 8, &required) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "last_error output pointer is null") == 0);
}

static void test_last_error_details(void) {
  /* One record serves the whole test. Each step repairs the field broken before it, so only one
     fault is present at a time. */
  movra_json_output_buffer out = MOVRA_JSON_OUTPUT_BUFFER_INIT(NULL, 0);
  char byte = 0;

  CHECK(out.abi_version == 20u && out.struct_size == 32u);
  /* The last error so far carries no details. */
  CHECK(movra_sdk_last_error_details(&out) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "last error has no structured details") == 0);
  CHECK(out.length == 0);

  CHECK(movra_sdk_last_error_details(NULL) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "last error details output is null") == 0);

  /* One byte under the 32 that the initializer sets. */
  out.struct_size = 31;
  CHECK(movra_sdk_last_error_details(&out) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "struct is too small") == 0);

  out.struct_size = sizeof out;
  out.abi_version = 19;
  CHECK(movra_sdk_last_error_details(&out) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "unsupported ABI version") == 0);

  out.abi_version = MOVRA_ABI_VERSION;
  out.data = &byte;
  /* The pointer is valid but has one byte behind it, so the call has to refuse 2^63 before writing
     anything. */
  out.capacity = (size_t)1 << 63;
  CHECK(movra_sdk_last_error_details(&out) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "data length exceeds ABI maximum") == 0);

  out.data = NULL;
  out.capacity = 4;
  CHECK(movra_sdk_last_error_details(&out) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "last error details output data is null") == 0);
}

static void test_owned_json(void) {
  movra_owned_json json = MOVRA_OWNED_JSON_INIT;
  char byte = 0;

  CHECK(json.abi_version == 20u && json.struct_size == 24u && json.data == NULL && json.length == 0);
  /* An empty record releases to nothing, as often as asked, and a success
   * clears the last error. */
  CHECK(movra_sdk_owned_json_destroy(&json) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_owned_json_destroy(&json) == MOVRA_STATUS_OK);
  CHECK(strcmp(last_error(), "") == 0);

  CHECK(movra_sdk_owned_json_destroy(NULL) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "owned JSON output is null") == 0);

  /* Length and pointer must be both empty or both set. A refused record keeps its fields, as the
     check on length shows. */
  json.length = 5;
  CHECK(movra_sdk_owned_json_destroy(&json) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "owned JSON has a null data pointer with nonzero length") == 0);
  CHECK(json.length == 5);

  json.length = 0;
  /* This points at a stack variable, so the refusal must come before any attempt to free it. */
  json.data = &byte;
  CHECK(movra_sdk_owned_json_destroy(&json) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "owned JSON has a non-null data pointer with zero length") == 0);
  CHECK(json.data == &byte);

  json.data = NULL;
  /* With the pointer null again the record is a valid empty one, except for a size one below 24. */
  json.struct_size = 23;
  CHECK(movra_sdk_owned_json_destroy(&json) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "struct is too small") == 0);
}

int main(void) {
  test_versions_and_statuses();
  /* Must be the first test to cause an error, since it expects an empty message on this thread.
     The details test then starts from the plain error left here. */
  test_last_error();
  test_last_error_details();
  test_owned_json();
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
  }
  /* Returning the count itself would read as success for 256 failures where exit codes keep only
     eight bits. */
  return failures == 0 ? 0 : 1;
}
