/* The device catalog from C against the shared library: its record checks,
 * the sizing round trip, and an unnamed glove listed with a null name. */
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "movra/movra.h"
#include "sdk_helpers.h"

/* Reads the device catalog of an instance with one simulated serial glove and compares it byte for
   byte. The record checks run first and end on a refused handle, whose error text the sizing
   checks then expect to find unchanged. The simulator starts before the instance, which needs its
   port, and stops after the instance is destroyed. */
const char* test_glove_sim_start(void);
void test_glove_sim_stop(void);

static movra_sdk_handle create(const char* config) {
  const movra_create_args args = MOVRA_CREATE_ARGS_INIT(config, strlen(config), "1.0", 3);
  movra_sdk_handle sdk = 0;
  const movra_status created = movra_sdk_create(&args, &sdk);
  if (created != MOVRA_STATUS_OK) fprintf(stderr, "create: %d %s\n", (int)created, last_error());
  CHECK(created == MOVRA_STATUS_OK);
  return sdk;
}

static void record_checks(movra_sdk_handle sdk) {
  CHECK(movra_sdk_device_catalog(sdk, NULL) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "device catalog output is null") == 0);
  /* Null data is refused only with a capacity above 0; with capacity 0 it is the sizing call used
     further down. */
  movra_json_output_buffer no_data = MOVRA_JSON_OUTPUT_BUFFER_INIT(NULL, 8);
  CHECK(movra_sdk_device_catalog(sdk, &no_data) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "device catalog output data is null") == 0);
  char text[16];
  movra_json_output_buffer small = MOVRA_JSON_OUTPUT_BUFFER_INIT(text, sizeof text);
  /* Claims a record shorter than the real one, which must be refused although the buffer itself is
     valid. */
  small.struct_size = 24;
  CHECK(movra_sdk_device_catalog(sdk, &small) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "struct is too small") == 0);
  /* The handle is looked at first, whatever the record holds. */
  CHECK(movra_sdk_device_catalog(sdk + 1, NULL) == MOVRA_STATUS_INVALID_HANDLE);
  CHECK(strcmp(last_error(), "invalid SDK handle") == 0);
}

static void sizing_round_trip(movra_sdk_handle sdk, const char* expected) {
  const size_t length = strlen(expected);
  movra_json_output_buffer probe = MOVRA_JSON_OUTPUT_BUFFER_INIT(NULL, 0);
  CHECK(movra_sdk_device_catalog(sdk, &probe) == MOVRA_STATUS_BUFFER_TOO_SMALL);
  CHECK(probe.length == length);

  /* One byte short: 3, the exact length, nothing copied, last error kept. */
  char text[1024];
  memset(text, '#', sizeof text);
  movra_json_output_buffer short_output = MOVRA_JSON_OUTPUT_BUFFER_INIT(text, length - 1);
  CHECK(movra_sdk_device_catalog(sdk, &short_output) == MOVRA_STATUS_BUFFER_TOO_SMALL);
  CHECK(short_output.length == length);
  CHECK(text[0] == '#');
  /* Neither short call is an error in this sense, so the text from the last record check is still
     there. */
  CHECK(strcmp(last_error(), "invalid SDK handle") == 0);

  movra_json_output_buffer exact = MOVRA_JSON_OUTPUT_BUFFER_INIT(text, length);
  CHECK(movra_sdk_device_catalog(sdk, &exact) == MOVRA_STATUS_OK);
  CHECK(exact.length == length);
  CHECK(memcmp(text, expected, length) == 0);
  /* An exact fit succeeds and the byte after it is untouched, so the library adds no terminator
     and callers must use the length. */
  CHECK(text[length] == '#');
  if (memcmp(text, expected, length) != 0) fprintf(stderr, "catalog: %.*s\n", (int)exact.length, text);
  /* Success clears the last error, unlike the short calls above. */
  CHECK(strcmp(last_error(), "") == 0);
}

int main(void) {
  const char* port = test_glove_sim_start();
  /* An unnamed glove (its source is named by its serial number) and a
   * disabled one that the catalog leaves out. */
  char config[1024];
  snprintf(config, sizeof config,
           "{\"devices\":[{\"type\":\"glove\",\"side\":\"right\","
           "\"connection\":{\"kind\":\"serial\",\"port\":\"%s\"}},"
           "{\"type\":\"glove\",\"name\":\"off\",\"side\":\"left\",\"enabled\":false,"
           "\"connection\":{\"kind\":\"serial\",\"port\":\"/nonexistent/port\"}}]}",
           port);
  movra_sdk_handle sdk = create(config);
  if (sdk != 0) {
    record_checks(sdk);
    sizing_round_trip(sdk,
                      "[{\"type\":\"glove\",\"name\":null,\"side\":\"right\","
                      "\"source_id\":\"glove.OGM-SIM-0001.right\",\"targets\":[]}]");
    /* Destroy takes the handle by pointer, so the old value is copied first and can be tried again
       afterwards. */
    const movra_sdk_handle gone = sdk;
    CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
    char text[64];
    movra_json_output_buffer output = MOVRA_JSON_OUTPUT_BUFFER_INIT(text, sizeof text);
    CHECK(movra_sdk_device_catalog(gone, &output) == MOVRA_STATUS_INVALID_HANDLE);
  }
  test_glove_sim_stop();
  return check_exit_code();
}
