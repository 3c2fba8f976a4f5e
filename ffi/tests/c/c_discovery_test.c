/* Glove discovery from C, over three simulated gloves listed as USB ports:
 * two free ones are identified with their hand and serial number, and the
 * third, held by a started instance, is listed as busy without being asked
 * anything. */
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "movra/movra.h"
#include "sdk_helpers.h"

/* The cases share one set of simulated gloves, whose identity requests are counted by port index,
   and one static JSON buffer, so their order in main matters. The first case expects exactly one
   request on each free port and must therefore run before any other scan. The second compares a
   count before and after its calls. The last empties the port listing, which nothing here fills
   again, so it has to follow the cases that need gloves. */
void test_discovery_start(void);
const char* test_discovery_port(int index);
size_t test_discovery_id_requests(int index);
int test_discovery_wait_for_line(int index, const char* line, long milliseconds);
void test_discovery_list_nothing(void);
void test_discovery_stop(void);

static char json[8192];

/* Runs discovery into `json` (NUL-terminated on success). */
static movra_status discover(size_t* length) {
  /* One byte of the array is held back, so a result that fills the offered 8191 bytes still leaves
     room for the terminator. */
  movra_json_output_buffer output = MOVRA_JSON_OUTPUT_BUFFER_INIT(json, sizeof json - 1);
  const movra_status status = movra_glove_discover_devices(&output);
  *length = output.length;
  /* The terminator is written only on success. After a too-small refusal the length is the size
     needed, which may lie beyond the array. */
  if (status == MOVRA_STATUS_OK) json[output.length] = '\0';
  return status;
}

/* Returns 0 if creation fails, but a live handle even if the start fails, so the caller must
   destroy whatever non-zero handle it gets. */
static movra_sdk_handle create_holding(const char* port) {
  char config[1024];
  snprintf(config, sizeof config,
           "{\"devices\":[{\"type\":\"glove\",\"name\":\"held\",\"side\":\"right\","
           "\"connection\":{\"kind\":\"serial\",\"port\":\"%s\"}}]}",
           port);
  const movra_create_args args = MOVRA_CREATE_ARGS_INIT(config, strlen(config), "1.0", 3);
  movra_sdk_handle sdk = 0;
  if (movra_sdk_create(&args, &sdk) != MOVRA_STATUS_OK) {
    fprintf(stderr, "create: %s\n", last_error());
    return 0;
  }
  if (movra_sdk_start(sdk) != MOVRA_STATUS_OK) fprintf(stderr, "start: %s\n", last_error());
  return sdk;
}

static void busy_port_is_listed_and_never_probed(void) {
  movra_sdk_handle sdk = create_holding(test_discovery_port(2));
  CHECK(sdk != 0);
  /* The baseline is read after the start because the holding instance sends its own identity
     requests. At least one shows that it really reached the glove. */
  const size_t asked_before = test_discovery_id_requests(2);
  CHECK(asked_before >= 1);

  size_t length = 0;
  const movra_status status = discover(&length);
  if (status != MOVRA_STATUS_OK) fprintf(stderr, "discover: %d %s\n", (int)status, last_error());
  CHECK(status == MOVRA_STATUS_OK);
  CHECK(length == strlen(json));

  char expected[2048];
  /* The text stops inside the busy entry's message, so the wording of that message is left open
     and only a prefix is compared. */
  snprintf(expected, sizeof expected,
           "[{\"port\":\"%s\",\"hand\":\"left\",\"sn\":\"OGM-SIM-A\",\"error\":null},"
           "{\"port\":\"%s\",\"hand\":\"right\",\"sn\":\"OGM-SIM-B\",\"error\":null},"
           "{\"port\":\"%s\",\"hand\":null,\"sn\":null,\"error\":{\"code\":\"PORT_BUSY\",\"message\":\"",
           test_discovery_port(0), test_discovery_port(1), test_discovery_port(2));
  if (strncmp(json, expected, strlen(expected)) != 0) fprintf(stderr, "discovered: %s\n", json);
  CHECK(strncmp(json, expected, strlen(expected)) == 0);
  /* These four characters close the message string, the error object, the entry and the array. The
     length test keeps the pointer inside the buffer. */
  CHECK(length >= 4 && strcmp(json + length - 4, "\"}}]") == 0);
  /* The free gloves were asked, the held one was not. */
  CHECK(test_discovery_id_requests(0) == 1);
  CHECK(test_discovery_id_requests(1) == 1);
  CHECK(test_discovery_id_requests(2) == asked_before);

  /* Too small a buffer: the length, nothing copied, the last error kept. */
  char small[4] = {'x', 'x', 'x', 'x'};
  /* Equal lengths rely on both scans listing the same ports in the same state, so the instance
     must still hold port 2 here. */
  movra_json_output_buffer short_output = MOVRA_JSON_OUTPUT_BUFFER_INIT(small, sizeof small);
  CHECK(movra_glove_discover_devices(&short_output) == MOVRA_STATUS_BUFFER_TOO_SMALL);
  CHECK(short_output.length == length);
  CHECK(small[0] == 'x');

  CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
}

static void malformed_outputs_are_refused_before_any_probe(void) {
  const size_t asked = test_discovery_id_requests(0);
  CHECK(movra_glove_discover_devices(NULL) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "glove discovery output is null") == 0);
  movra_json_output_buffer no_data = MOVRA_JSON_OUTPUT_BUFFER_INIT(NULL, 16);
  CHECK(movra_glove_discover_devices(&no_data) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "glove discovery output data is null") == 0);
  movra_json_output_buffer old = MOVRA_JSON_OUTPUT_BUFFER_INIT(json, sizeof json);
  /* Everything else in this buffer is valid, so the refusal can only come from the version. */
  old.abi_version = 19;
  CHECK(movra_glove_discover_devices(&old) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "unsupported ABI version") == 0);
  CHECK(test_discovery_id_requests(0) == asked);
}

static void no_ports_give_an_empty_list(void) {
  test_discovery_list_nothing();
  size_t length = 0;
  CHECK(discover(&length) == MOVRA_STATUS_OK);
  /* No ports is a success with the two bytes of an empty array, not an error. */
  CHECK(length == 2);
  CHECK(strcmp(json, "[]") == 0);
}

int main(void) {
  test_discovery_start();
  busy_port_is_listed_and_never_probed();
  malformed_outputs_are_refused_before_any_probe();
  no_ports_give_an_empty_list();
  test_discovery_stop();
  return check_exit_code();
}
