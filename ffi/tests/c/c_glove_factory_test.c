/* Factory calibration from C against the shared library, with a glove on
 * the simulated serial port: the result's capacity rule, the ticket and
 * signature lengths, status, authorize and exit on a stopped glove, the
 * refusals while it is started or authorized, a refused commit, a glove
 * that never answers, and a full debug trace that never holds the secrets. */
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "movra/movra.h"
#include "sdk_helpers.h"

/* Runs four groups of checks in a fixed order on one SDK instance, sharing the ticket, signature
   and data buffers of the whole program. main fills the two secrets, opens the test home and
   starts the simulated glove, whose port goes into the configuration. Each group leaves the glove
   stopped and unauthorized for the next, except the last, which ends with the link unusable. The
   files of the test home are counted and searched after the destroy and before test_home_end. */
const char* test_glove_ctl_start(void);
void test_glove_ctl_stop(void);
void test_glove_ctl_answer(const char* prefix, const char* line);
void test_glove_ctl_no_reply(const char* command);
int test_glove_ctl_count_lines(const char* prefix);
int test_glove_ctl_factory_active(void);
int test_home_begin(void);
void test_home_end(void);
int test_home_files(const unsigned char* needle, size_t length);
int test_home_files_holding_secret(const unsigned char* bytes, size_t length);

/* The glove control kind of the last error's details, or -1. */
static int control_kind(void) {
  /* The capacity passed below is one byte less than the array, so the terminator written at
     out.length has room even after a full 511-byte text. */
  char json[512];
  movra_json_output_buffer out = {MOVRA_ABI_VERSION, (uint32_t)sizeof out, json, sizeof json - 1, 0};
  if (movra_sdk_last_error_details(&out) != MOVRA_STATUS_OK) return -1;
  json[out.length] = '\0';
  const char* kind = strstr(json, "\"kind\":");
  int value = -1;
  /* The pattern "kind": is seven characters long, so kind + 7 is where the number starts. A
     missing key and a value that is no number both give -1. */
  if (kind == NULL || sscanf(kind + 7, "%d", &value) != 1) return -1;
  return value;
}

/* One byte longer than the 256 the library accepts, so the case that passes length 257 still
   points at real bytes. */
static unsigned char ticket[257];
static unsigned char signature[256];
/* Every result in this program writes its text here, so a result's text must be checked before the
   next fresh_result clears it. */
static char data[4096];

/* The capacity is only what the library is told; the whole buffer is cleared whatever its value,
   and it must not exceed the 4096 bytes behind it. */
static movra_factory_calibration_result fresh_result(size_t capacity) {
  movra_factory_calibration_result result = MOVRA_FACTORY_CALIBRATION_RESULT_INIT(data, capacity);
  memset(data, 0, sizeof data);
  /* A nonzero reserved entry shows whether a call rewrites the whole result: after a successful
     status it is expected back as 0. */
  result.reserved[3] = 5;
  return result;
}

/* The lengths are passed on as claimed, apart from the arrays' real sizes, so callers can try
   wrong ones. They must stay within 257 bytes for the ticket and 256 for the signature. */
static movra_status authorize(movra_sdk_handle sdk, size_t ticket_length, size_t signature_length,
                              movra_factory_calibration_result* result) {
  const movra_glove_device_selector any = MOVRA_GLOVE_DEVICE_SELECTOR_INIT;
  return movra_glove_device_authorize_factory_calibration(sdk, &any, ticket, ticket_length, signature,
                                                          signature_length, result);
}

static movra_status status_of(movra_sdk_handle sdk, movra_factory_calibration_result* result) {
  const movra_glove_device_selector any = MOVRA_GLOVE_DEVICE_SELECTOR_INIT;
  return movra_glove_device_factory_calibration_status(sdk, &any, result);
}

static movra_status exit_of(movra_sdk_handle sdk, movra_factory_calibration_result* result) {
  const movra_glove_device_selector any = MOVRA_GLOVE_DEVICE_SELECTOR_INIT;
  return movra_glove_device_exit_factory_calibration(sdk, &any, result);
}

/* The selector names a glove that does not exist, which reveals the order of the tests. With 4095
   bytes the capacity is refused first and 4096 is reported as needed; with 4096 the same call gets
   as far as the lookup and fails there instead. */
static void check_capacity_first(movra_sdk_handle sdk) {
  movra_glove_device_selector nobody = MOVRA_GLOVE_DEVICE_SELECTOR_INIT;
  nobody.name.data = "nobody";
  nobody.name.length = 6;
  movra_factory_calibration_result result = fresh_result(4095);
  CHECK(movra_glove_device_factory_calibration_status(sdk, &nobody, &result) ==
        MOVRA_STATUS_BUFFER_TOO_SMALL);
  CHECK(result.length == 4096);
  result = fresh_result(4096);
  CHECK(movra_glove_device_factory_calibration_status(sdk, &nobody, &result) == MOVRA_STATUS_NOT_FOUND);
  CHECK(strcmp(last_error(), "no enabled glove device named nobody; configured names: main") == 0);
}

static void check_stopped_glove(movra_sdk_handle sdk) {
  movra_factory_calibration_result result = fresh_result(sizeof data);
  CHECK(authorize(sdk, 0, 256, &result) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(control_kind() == 5);
  CHECK(authorize(sdk, 257, 256, &result) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(control_kind() == 5);
  CHECK(authorize(sdk, 256, 255, &result) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(control_kind() == 6);
  /* Counted before the first accepted call, so zero means the three bad lengths were refused
     without a factory line being sent to the glove. */
  CHECK(test_glove_ctl_count_lines("factory") == 0);

  result = fresh_result(sizeof data);
  CHECK(status_of(sdk, &result) == MOVRA_STATUS_OK);
  CHECK(result.active == 0 && result.last_result_offset == 0 && result.reserved[3] == 0);
  /* Before any authorization the last result is the text "none": four bytes at offset 0, which are
     also the whole text. memcmp with the length avoids relying on a terminator. */
  CHECK(result.length == 4 && result.last_result_length == 4 && memcmp(data, "none", 4) == 0);

  result = fresh_result(sizeof data);
  const movra_status authorized = authorize(sdk, 256, 256, &result);
  if (authorized != MOVRA_STATUS_OK) fprintf(stderr, "authorize: %d %s\n", (int)authorized, last_error());
  CHECK(authorized == MOVRA_STATUS_OK);
  /* The library's answer is compared with the simulated glove's own state, so a flag set only on
     the host side would not pass. */
  CHECK(result.active == 1 && test_glove_ctl_factory_active() == 1);
  CHECK(result.length == 10 && memcmp(data, "authorized", 10) == 0);

  /* An authorized glove keeps its link. */
  CHECK(movra_glove_stop(sdk) == MOVRA_STATUS_INVALID_STATE);
  CHECK(control_kind() == 14);
  CHECK(strcmp(last_error(), "factory calibration authorization is active; exit it before disconnecting") ==
        0);

  /* The exit has to come before the stop: the same stop call that was refused above succeeds once
     the authorization is gone. */
  result = fresh_result(sizeof data);
  CHECK(exit_of(sdk, &result) == MOVRA_STATUS_OK);
  CHECK(result.active == 0 && test_glove_ctl_factory_active() == 0);
  CHECK(movra_glove_stop(sdk) == MOVRA_STATUS_OK);
}

/* Authorize and exit are both refused with kind 3 while telemetry runs, but status is still
   answered. The closing stop matters, since the next group needs a stopped glove for its authorize
   to reach the device. */
static void check_started_glove(movra_sdk_handle sdk) {
  static const char kRefusal[] =
      "cannot authorize factory calibration: expected telemetry stopped, actual telemetry started";
  CHECK(movra_glove_start(sdk) == MOVRA_STATUS_OK);
  movra_factory_calibration_result result = fresh_result(sizeof data);
  CHECK(authorize(sdk, 256, 256, &result) == MOVRA_STATUS_INVALID_STATE);
  CHECK(control_kind() == 3);
  CHECK(strcmp(last_error(), kRefusal) == 0);
  CHECK(exit_of(sdk, &result) == MOVRA_STATUS_INVALID_STATE);
  CHECK(control_kind() == 3);
  CHECK(status_of(sdk, &result) == MOVRA_STATUS_OK);
  CHECK(movra_glove_stop(sdk) == MOVRA_STATUS_OK);
}

static void check_refusing_glove(movra_sdk_handle sdk) {
  movra_factory_calibration_result result = fresh_result(sizeof data);
  /* Scripts the glove's reply to the commit. The error text is expected to carry the reply's code,
     E1, and not its message. */
  test_glove_ctl_answer("factory commit",
                        "{\"type\":\"factory\",\"cmd\":\"factory commit\",\"ok\":0,\"code\":\"E1\","
                        "\"message\":\"signature does not verify\"}");
  CHECK(authorize(sdk, 256, 256, &result) == MOVRA_STATUS_REJECTED);
  CHECK(strcmp(last_error(), "device rejected factory commit: E1") == 0);

  /* Last: a glove that never answers leaves its link unusable. */
  test_glove_ctl_no_reply("factory begin");
  CHECK(authorize(sdk, 256, 256, &result) == MOVRA_STATUS_REJECTED);
  /* The status is the same as for the refused commit, so the kind is what ties this failure to the
     missing answer. */
  CHECK(control_kind() == 7);
}

int main(void) {
  size_t i;
  /* Repeating letter patterns without zero bytes: the ticket runs from A to W and starts over, the
     signature steps by seven letters (a, h, o, v, c and so on). */
  for (i = 0; i < sizeof ticket; ++i) ticket[i] = (unsigned char)('A' + i % 23);
  for (i = 0; i < sizeof signature; ++i) signature[i] = (unsigned char)('a' + (i * 7) % 26);
  CHECK(test_home_begin() == 1);
  const char* port = test_glove_ctl_start();
  char config[1024];
  snprintf(config, sizeof config,
           "{\"devices\":[{\"type\":\"glove\",\"name\":\"main\",\"side\":\"right\","
           "\"connection\":{\"kind\":\"serial\",\"port\":\"%s\"}}],\"debug\":{\"detail\":\"full\"}}",
           port);
  const movra_create_args args = MOVRA_CREATE_ARGS_INIT(config, strlen(config), "1.0", 3);
  movra_sdk_handle sdk = 0;
  const movra_status created = movra_sdk_create(&args, &sdk);
  if (created != MOVRA_STATUS_OK) fprintf(stderr, "create: %d %s\n", (int)created, last_error());
  CHECK(created == MOVRA_STATUS_OK);
  if (created == MOVRA_STATUS_OK) {
    check_capacity_first(sdk);
    check_stopped_glove(sdk);
    check_started_glove(sdk);
    check_refusing_glove(sdk);
    /* The destroy closes the trace, so its files are complete. */
    CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
  }
  test_glove_ctl_stop();
  /* With no files at all the two searches below would pass without having looked at anything, so
     at least one file must exist. */
  CHECK(test_home_files(NULL, 0) > 0);
  CHECK(test_home_files_holding_secret(ticket, sizeof ticket) == 0);
  CHECK(test_home_files_holding_secret(signature, sizeof signature) == 0);
  test_home_end();
  return check_exit_code();
}
