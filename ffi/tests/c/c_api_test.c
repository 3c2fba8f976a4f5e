/* Exercises the C interface from C, as an application would: the record
 * layouts as a C compiler sees them, the status values, the last error and
 * the JSON output records. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "movra/movra.h"
#include "sdk_helpers.h"

/* The layouts an application compiled against this header relies on. */
_Static_assert(sizeof(movra_abi_header) == 8, "abi header size");
/* struct_size at byte 4 ends the 8-byte header, so the first field after it in the records below
   sits at offset 8. */
_Static_assert(offsetof(movra_abi_header, struct_size) == 4, "abi header struct_size");
_Static_assert(sizeof(movra_bytes) == 16, "bytes size");
_Static_assert(offsetof(movra_bytes, length) == 8, "bytes length");
/* Header 8, data 8, capacity 8 and length 8 add up to 32 with no padding. The size and the offsets
   together catch a field that is added, resized or moved. */
_Static_assert(sizeof(movra_json_output_buffer) == 32, "json output buffer size");
_Static_assert(offsetof(movra_json_output_buffer, data) == 8, "json output buffer data");
_Static_assert(offsetof(movra_json_output_buffer, capacity) == 16, "json output buffer capacity");
_Static_assert(offsetof(movra_json_output_buffer, length) == 24, "json output buffer length");
_Static_assert(sizeof(movra_owned_json) == 24, "owned json size");
_Static_assert(offsetof(movra_owned_json, data) == 8, "owned json data");
_Static_assert(offsetof(movra_owned_json, length) == 16, "owned json length");
_Static_assert(sizeof(movra_sdk_handle) == 8, "sdk handle");
/* 8 bytes of header and two 16-byte movra_bytes make 40, which puts config_json at 8 and
   sdk_version at 24. */
_Static_assert(sizeof(movra_create_args) == 40, "create args size");
_Static_assert(offsetof(movra_create_args, config_json) == 8, "create args config");
_Static_assert(offsetof(movra_create_args, sdk_version) == 24, "create args version");
_Static_assert(sizeof(movra_update_result) == 40, "update result size");
_Static_assert(offsetof(movra_update_result, update_token) == 8, "update result token");
_Static_assert(offsetof(movra_update_result, has_next_due) == 32, "update result next due");
_Static_assert(sizeof(movra_wait_result) == 16, "wait result size");
_Static_assert(offsetof(movra_wait_result, outcome) == 8, "wait result outcome");
_Static_assert(sizeof(movra_status) == 4, "status");

/* The calling thread's last error message ("" when there is none). */
static void test_versions_and_statuses(void) {
  /* The literal is deliberate: the macro alone would follow a changed header silently, while 20
     has to be edited here as well. */
  CHECK(movra_sdk_abi_version() == 20u);
  CHECK(movra_sdk_abi_version() == MOVRA_ABI_VERSION);
  /* The build gives the project's version, written once in CMakeLists.txt. */
  CHECK(strcmp(movra_sdk_version(), MOVRA_PROJECT_VERSION) == 0);
  /* Together with the check above this also fixes MOVRA_PROJECT_VERSION, so a new project version
     needs a change here too. */
  CHECK(strcmp(movra_sdk_version(), "0.0.0") == 0);
}

/* The status numbers are part of the ABI: a change of the header breaks
 * every compiled caller, so it must not compile here either. */
_Static_assert(MOVRA_STATUS_OK == 0 && MOVRA_STATUS_INVALID_ARGUMENT == 1 &&
                   MOVRA_STATUS_INVALID_HANDLE == 2 && MOVRA_STATUS_BUFFER_TOO_SMALL == 3 &&
                   MOVRA_STATUS_INTERNAL_FAULT == 4 && MOVRA_STATUS_INTERNAL == 5 &&
                   MOVRA_STATUS_INVALID_STATE == 6 && MOVRA_STATUS_UNAVAILABLE == 7 &&
                   MOVRA_STATUS_REJECTED == 8 && MOVRA_STATUS_NO_VALUE == 9 && MOVRA_STATUS_CLOSED == 10 &&
                   MOVRA_STATUS_STALE == 11 && MOVRA_STATUS_NOT_FOUND == 12 && MOVRA_STATUS_AMBIGUOUS == 13,
               "status numbers");

/* The _INIT macros fill the header and leave every other field empty, and
 * the records they make are accepted as they are. */
static void test_init_macros(void) {
  static const char config[] = "{}";
  /* The lengths leave out the terminating NUL: "{}" is 2 bytes and "1.0" is 3. */
  const movra_create_args args = MOVRA_CREATE_ARGS_INIT(config, 2, "1.0", 3);
  const movra_update_result update = MOVRA_UPDATE_RESULT_INIT;
  const movra_wait_result wait = MOVRA_WAIT_RESULT_INIT;
  movra_sdk_handle sdk = 0;

  CHECK(args.abi_version == MOVRA_ABI_VERSION && args.struct_size == sizeof(movra_create_args));
  /* config is a named array so that its address can be compared: the macro must store the pointer
     it was given. The version is a literal, whose address need not be the same at each use, so the
     next check compares its bytes. */
  CHECK(args.config_json.data == config && args.config_json.length == 2);
  CHECK(args.sdk_version.length == 3 && memcmp(args.sdk_version.data, "1.0", 3) == 0);
  CHECK(update.abi_version == MOVRA_ABI_VERSION && update.struct_size == sizeof(movra_update_result));
  CHECK(update.update_token == 0 && update.cycle == 0 && update.tasks_run == 0 && update.has_next_due == 0);
  CHECK(wait.abi_version == MOVRA_ABI_VERSION && wait.struct_size == sizeof(movra_wait_result));
  CHECK(wait.outcome == 0 && wait.reserved == 0);

  CHECK(movra_sdk_create(&args, &sdk) == MOVRA_STATUS_OK);
  CHECK(sdk != 0);
  {
    /* A separate record, because the call writes its result into it and the one above is const. */
    movra_update_result result = MOVRA_UPDATE_RESULT_INIT;
    /* Refused for the empty system, not for the record. */
    CHECK(movra_sdk_update(sdk, &result) != MOVRA_STATUS_INVALID_ARGUMENT);
  }
  CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
}

/* Needs a thread on which no call has failed yet, because the first checks expect the empty
   message. After that a single error is provoked and read back with different capacities. */
static void test_last_error(void) {
  /* Starts at a value that is no right answer, so the 1 expected below must have been written by
     the call. */
  size_t required = 99;
  char buffer[64];

  /* No error yet: the empty message, asked for by size first. */
  CHECK(movra_sdk_last_error(NULL, 0, &required) == MOVRA_STATUS_BUFFER_TOO_SMALL);
  /* The empty message still needs one byte for its NUL. */
  CHECK(required == 1);
  memset(buffer, '#', sizeof buffer);
  CHECK(movra_sdk_last_error(buffer, 1, &required) == MOVRA_STATUS_OK);
  CHECK(buffer[0] == '\0');

  /* A refused output pointer becomes the last error itself. */
  CHECK(movra_sdk_last_error(buffer, sizeof buffer, NULL) == MOVRA_STATUS_INVALID_ARGUMENT);
  /* Asking for the size reports BUFFER_TOO_SMALL but does not become the last error itself, so the
     length measured here is that of the refusal before it. */
  CHECK(movra_sdk_last_error(NULL, 0, &required) == MOVRA_STATUS_BUFFER_TOO_SMALL);
  /* The text has 33 characters, so required is 34 with the NUL. */
  CHECK(required == strlen("last_error output pointer is null") + 1);

  /* One byte short copies nothing; the exact size copies it NUL-terminated. */
  memset(buffer, '#', sizeof buffer);
  /* required - 1 is 33, evaluated before the call writes required. The refusal must report the
     full size again, because the exact read below passes required on as its capacity. */
  CHECK(movra_sdk_last_error(buffer, required - 1, &required) == MOVRA_STATUS_BUFFER_TOO_SMALL);
  CHECK(buffer[0] == '#');
  CHECK(movra_sdk_last_error(buffer, required, &required) == MOVRA_STATUS_OK);
  CHECK(strcmp(buffer, "last_error output pointer is null") == 0);
  /* Reading does not clear: the same text again. */
  CHECK(strcmp(last_error(), "last_error output pointer is null") == 0);

  /* A null buffer asks for the size only when the capacity is 0. With a capacity of 8 it is a bad
     argument, reported with the same text as a null size pointer. */
  CHECK(movra_sdk_last_error(NULL, 8, &required) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "last_error output pointer is null") == 0);
}

/* One record goes through all the cases. Each step repairs the field broken before it and breaks
   another, so a new case has to leave the record valid except for its own fault. */
static void test_last_error_details(void) {
  movra_json_output_buffer out = MOVRA_JSON_OUTPUT_BUFFER_INIT(NULL, 0);
  char byte = 0;

  CHECK(out.abi_version == 20u && out.struct_size == 32u);
  /* The last error so far carries no details. */
  CHECK(movra_sdk_last_error_details(&out) == MOVRA_STATUS_INVALID_ARGUMENT);
  /* The refusal replaces the error that was asked about, so a caller who wants the message as well
     has to read it before asking for details. */
  CHECK(strcmp(last_error(), "last error has no structured details") == 0);
  CHECK(out.length == 0);

  CHECK(movra_sdk_last_error_details(NULL) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "last error details output is null") == 0);

  /* One byte less than the 32 the record needs. */
  out.struct_size = 31;
  CHECK(movra_sdk_last_error_details(&out) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "struct is too small") == 0);

  out.struct_size = sizeof out;
  out.abi_version = 19;
  CHECK(movra_sdk_last_error_details(&out) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "unsupported ABI version") == 0);

  out.abi_version = MOVRA_ABI_VERSION;
  out.data = &byte;
  /* 2^63 is one more than the largest signed 64-bit value. The cast comes first because shifting
     an int by 63 is undefined. data points to a single byte, so the refusal has to come before
     anything is written. */
  out.capacity = (size_t)1 << 63;
  CHECK(movra_sdk_last_error_details(&out) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "data length exceeds ABI maximum") == 0);

  out.data = NULL;
  /* A small capacity keeps the length limit out of play, leaving the null data as the only fault.
     Null data with capacity 0, as in the first call, does not get this message. */
  out.capacity = 4;
  CHECK(movra_sdk_last_error_details(&out) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "last error details output data is null") == 0);
}

/* Data and length must be both empty or both set. The cases break that rule from either side and
   check that a refused record keeps its fields. */
static void test_owned_json(void) {
  movra_owned_json json = MOVRA_OWNED_JSON_INIT;
  char byte = 0;

  CHECK(json.abi_version == 20u && json.struct_size == 24u && json.data == NULL && json.length == 0);
  /* An empty record releases to nothing, as often as asked, and a success
   * clears the last error. */
  CHECK(movra_sdk_owned_json_destroy(&json) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_owned_json_destroy(&json) == MOVRA_STATUS_OK);
  /* The details test before this one leaves an error behind, so the empty text shows that it was
     cleared. */
  CHECK(strcmp(last_error(), "") == 0);

  CHECK(movra_sdk_owned_json_destroy(NULL) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "owned JSON output is null") == 0);

  json.length = 5;
  CHECK(movra_sdk_owned_json_destroy(&json) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "owned JSON has a null data pointer with nonzero length") == 0);
  CHECK(json.length == 5);

  json.length = 0;
  /* byte lives on the stack and was not allocated by the library, so the record must be refused
     before any attempt to release its data. */
  json.data = &byte;
  CHECK(movra_sdk_owned_json_destroy(&json) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "owned JSON has a non-null data pointer with zero length") == 0);
  CHECK(json.data == &byte);

  /* data and length agree again, which leaves the size of 23, one below 24, as the only fault. */
  json.data = NULL;
  json.struct_size = 23;
  CHECK(movra_sdk_owned_json_destroy(&json) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "struct is too small") == 0);
}

/* The record only borrows both strings, so they must outlive its use. A null string gives null
   data with length 0, and the lengths are taken here, once: a string that grows later needs a new
   record. */
static movra_create_args create_args(const char* config, const char* version) {
  movra_create_args args;
  memset(&args, 0, sizeof args);
  args.abi_version = MOVRA_ABI_VERSION;
  args.struct_size = sizeof args;
  args.config_json.data = config;
  args.config_json.length = config ? strlen(config) : 0;
  args.sdk_version.data = version;
  args.sdk_version.length = version ? strlen(version) : 0;
  return args;
}

/* Creates the process's first instance, which gets the first handle. */
static void test_instance_lifecycle(void) {
  const char* empty = "{\"devices\":[],\"targets\":[]}";
  movra_create_args args = create_args(empty, "1.4.0-rc.1");
  /* Nonzero, so that the handle seen below must come from the call. */
  movra_sdk_handle sdk = 77;
  movra_sdk_handle copy;
  movra_update_result update;
  size_t required = 0;

  CHECK(movra_sdk_create(&args, &sdk) == MOVRA_STATUS_OK);
  /* The value is 4294967297 and is right only while no earlier test has created an instance. The
     cast widens the 1 before the shift by 32. */
  CHECK(sdk == (((uint64_t)1 << 32) | 1u));
  CHECK(strcmp(last_error(), "") == 0);

  /* No devices: an update has nothing to run. */
  memset(&update, 0xAB, sizeof update);
  /* The fill has overwritten the header too, so version and size must be set again or the record
     would be refused for them. */
  update.abi_version = MOVRA_ABI_VERSION;
  update.struct_size = sizeof update;
  CHECK(movra_sdk_update(sdk, &update) == MOVRA_STATUS_INVALID_STATE);
  CHECK(strcmp(last_error(), "robot system has no enabled devices") == 0);
  /* A refused update still clears its result: fields left alone would show the 0xAB fill. */
  CHECK(update.update_token == 0 && update.cycle == 0 && update.tasks_run == 0 && update.has_next_due == 0);

  /* The last error's length first, then the text. */
  CHECK(movra_sdk_last_error(NULL, 0, &required) == MOVRA_STATUS_BUFFER_TOO_SMALL);
  CHECK(required == strlen("robot system has no enabled devices") + 1);

  /* Destroying sets the caller's variable to 0, so the old value is kept to show that a retired
     handle is refused as well, not only 0. */
  copy = sdk;
  CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
  CHECK(sdk == 0);
  CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_INVALID_HANDLE);
  CHECK(strcmp(last_error(), "invalid SDK handle") == 0);
  CHECK(movra_sdk_destroy(&copy) == MOVRA_STATUS_INVALID_HANDLE);
  CHECK(movra_sdk_start(copy) == MOVRA_STATUS_INVALID_HANDLE);
  /* A null pointer is a bad argument, unlike a pointer to a handle that is not valid. */
  CHECK(movra_sdk_destroy(NULL) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "in_out_handle is null") == 0);
}

static void test_create_refusals(void) {
  /* 20 and 40 are the valid header values, and the rows up to the 39 keep them. In the last row
     the size of 400 is not too small, so the version is what gets reported. The bytes c2 a0 and c2
     85 are UTF-8 for U+00A0, a no-break space, and U+0085, a control character; ff cannot occur in
     UTF-8 at all. */
  static const struct {
    const char* config;
    const char* version;
    uint32_t abi_version;
    uint32_t struct_size;
    const char* message;
  } cases[] = {
      {"{", "1.0", 20, 40, NULL}, /* the reader's own text, checked below */
      {"[]", "1.0", 20, 40, "SDK config must be an object"},
      {"{}", "", 20, 40, "sdk_version must not be empty"},
      {"{}", "1.0 beta", 20, 40, "sdk_version must not contain whitespace or control characters"},
      {"{}", "1.0\xc2\xa0", 20, 40, "sdk_version must not contain whitespace or control characters"},
      {"{}", "1.0\xc2\x85", 20, 40, "sdk_version must not contain whitespace or control characters"},
      {"{}", "1.0\xff", 20, 40, "sdk_version must be valid UTF-8"},
      {"{}", "1.0", 20, 39, "struct is too small"},
      {"{}", "1.0", 19, 400, "unsupported ABI version"},
  };
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    movra_create_args args = create_args(cases[i].config, cases[i].version);
    movra_sdk_handle sdk = 12345;
    /* Set after create_args, which fills in a valid header. */
    args.abi_version = cases[i].abi_version;
    args.struct_size = cases[i].struct_size;
    CHECK(movra_sdk_create(&args, &sdk) == MOVRA_STATUS_INVALID_ARGUMENT);
    /* Each refusal must overwrite the 12345 with 0, so a caller is not left with a stale handle. */
    CHECK(sdk == 0);
    if (cases[i].message != NULL) {
      /* Compared by hand rather than with CHECK so that the failing row and its text are printed;
         the failure then has to be counted here. */
      if (strcmp(last_error(), cases[i].message) != 0) {
        fprintf(stderr, "case %zu: %s\n", i, last_error());
        atomic_fetch_add(&check_failures, 1);
      }
    } else {
      CHECK(strstr(last_error(), "line 1 column") != NULL);
    }
  }

  {
    /* 128 bytes are accepted, 129 are not. */
    char version[130];
    movra_create_args args;
    movra_sdk_handle sdk = 0;
    memset(version, 'a', 129);
    /* Indexes 0 to 127 stay 'a', which makes 128 characters. */
    version[128] = '\0';
    args = create_args("{}", version);
    CHECK(movra_sdk_create(&args, &sdk) == MOVRA_STATUS_OK);
    CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
    version[128] = 'a';
    version[129] = '\0';
    /* Built anew because the earlier record still holds the length 128. */
    args = create_args("{}", version);
    CHECK(movra_sdk_create(&args, &sdk) == MOVRA_STATUS_INVALID_ARGUMENT);
    CHECK(strcmp(last_error(), "sdk_version must not exceed 128 bytes") == 0);
  }

  {
    movra_sdk_handle sdk = 5;
    movra_create_args args = create_args("{}", "1.0");
    /* With both pointers null the handle is reported, so it is checked before the arguments. */
    CHECK(movra_sdk_create(NULL, NULL) == MOVRA_STATUS_INVALID_ARGUMENT);
    CHECK(strcmp(last_error(), "out_handle is null") == 0);
    CHECK(movra_sdk_create(NULL, &sdk) == MOVRA_STATUS_INVALID_ARGUMENT);
    CHECK(sdk == 0);
    CHECK(strcmp(last_error(), "create args is null") == 0);
    /* The length stays 3: null data with a length is refused as such and not as an empty version. */
    args.sdk_version.data = NULL;
    CHECK(movra_sdk_create(&args, &sdk) == MOVRA_STATUS_INVALID_ARGUMENT);
    CHECK(strcmp(last_error(), "data is null") == 0);
  }
}

/* A configuration key is outside text: its NUL, line feed or escape shows in
 * the message escaped, and nothing after it is cut off. */
static void test_messages_escape_outside_text(void) {
  /* The doubled backslashes leave a JSON escape in the configuration, which the reader turns into
     a real NUL, line feed or escape character. shown holds the visible form, so a\0b there is four
     characters. */
  static const struct {
    const char* config;
    const char* shown;
  } cases[] = {
      {"{\"a\\u0000b\":{}}", "a\\0b"},
      {"{\"x\\n\\u001b[2Jy\":{}}", "x\\n\\u{1b}[2Jy"},
  };
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    movra_create_args args = create_args(cases[i].config, "1.0");
    movra_sdk_handle sdk = 12345;
    size_t required = 0;
    char text[512];
    CHECK(movra_sdk_create(&args, &sdk) != MOVRA_STATUS_OK);
    CHECK(sdk == 0);
    /* Must directly follow the create call, before another call replaces or clears its error. A
       message that does not fit in 512 bytes fails here. */
    CHECK(movra_sdk_last_error(text, sizeof text, &required) == MOVRA_STATUS_OK);
    /* The whole message reaches the caller: no NUL inside it. */
    CHECK(required == strlen(text) + 1);
    /* The visible form must be there and the raw line feed and escape character must not. */
    if (strstr(text, cases[i].shown) == NULL || strchr(text, '\n') != NULL || strchr(text, '\x1b') != NULL) {
      fprintf(stderr, "case %zu: %s\n", i, text);
      atomic_fetch_add(&check_failures, 1);
    }
  }
}

/* The order matters: test_last_error needs a thread without an error, and the tests that create
   instances must come after test_instance_lifecycle. */
int main(void) {
  test_versions_and_statuses();
  test_last_error();
  test_last_error_details();
  test_owned_json();
  test_instance_lifecycle(); /* first: it pins the first handle issued */
  test_init_macros();
  test_create_refusals();
  test_messages_escape_outside_text();
  return check_exit_code();
}
