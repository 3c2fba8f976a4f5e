/* Instance creation from C against the shared library, with the library's
 * own algorithms and glove modules on a temporary data home: configurations
 * created or refused with their texts, an external glove with a hand target
 * that names no algorithm created and started, and the glove's built-in
 * skeleton enabled over the real services with the skeleton package handed
 * in through "_movra_internal". */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "movra/movra.h"
#include "sdk_helpers.h"

int inst_seam_begin(void);
void inst_seam_end(void);
const char* inst_seam_skeleton_package(void);

#define MAIN_GLOVE \
  "{\"type\":\"glove\",\"name\":\"main\",\"side\":\"right\",\"connection\":{\"kind\":\"external\"}}"
#define ROBOT_HAND                                                       \
  "{\"type\":\"hand\",\"name\":\"robot\",\"side\":\"right\",\"source\":" \
  "{\"type\":\"glove\",\"name\":\"main\"}}"

struct creation_case {
  const char* config;
  movra_status status;
  const char* message; /* NULL: created */
};

static const struct creation_case creation_cases[] = {
    {"{}", MOVRA_STATUS_OK, NULL},
    {"{\"algorithms\":{\"calibration\":{\"operator_id\":\"  \"}}}", MOVRA_STATUS_INVALID_ARGUMENT,
     "algorithms.calibration.operator_id must not be empty"},
    {"{\"devices\":[" MAIN_GLOVE "],\"targets\":[" ROBOT_HAND "]}", MOVRA_STATUS_OK, NULL},
};

/* Creates an instance (0 when refused); the status in *status. */
static movra_sdk_handle create(const char* config, movra_status* status) {
  const movra_create_args args = MOVRA_CREATE_ARGS_INIT(config, strlen(config), "1.0", 3);
  movra_sdk_handle sdk = 0;
  *status = movra_sdk_create(&args, &sdk);
  if (*status != MOVRA_STATUS_OK) CHECK(sdk == 0);
  return sdk;
}

static void creation_table(void) {
  for (size_t i = 0; i < sizeof creation_cases / sizeof creation_cases[0]; ++i) {
    const struct creation_case* c = &creation_cases[i];
    movra_status status = MOVRA_STATUS_OK;
    movra_sdk_handle sdk = create(c->config, &status);
    if (status != c->status) fprintf(stderr, "%s: status %d, \"%s\"\n", c->config, (int)status, last_error());
    CHECK(status == c->status);
    if (c->message != NULL) {
      if (strcmp(last_error(), c->message) != 0) fprintf(stderr, "%s: \"%s\"\n", c->config, last_error());
      CHECK(strcmp(last_error(), c->message) == 0);
    }
    if (sdk != 0) CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
  }
}

/* The external glove with its robot hand target runs. */
static void external_glove_starts(void) {
  movra_status status = MOVRA_STATUS_OK;
  movra_sdk_handle sdk = create("{\"devices\":[" MAIN_GLOVE "],\"targets\":[" ROBOT_HAND "]}", &status);
  CHECK(status == MOVRA_STATUS_OK);
  if (sdk == 0) return;
  status = movra_sdk_start(sdk);
  if (status != MOVRA_STATUS_OK) fprintf(stderr, "start: status %d, \"%s\"\n", (int)status, last_error());
  CHECK(status == MOVRA_STATUS_OK);
  CHECK(movra_sdk_stop(sdk) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
}

/* With the skeleton package, the stopped glove's built-in skeleton is
 * enabled and its calibration status names the default operator. */
static void builtin_skeleton(void) {
  const char* package = inst_seam_skeleton_package();
  CHECK(package != NULL);
  if (package == NULL) return;
  char config[2048];
  snprintf(config, sizeof config,
           "{\"devices\":[" MAIN_GLOVE "],\"_movra_internal\":{\"builtin_skeleton_package\":\"%s\"}}",
           package);
  movra_status status = MOVRA_STATUS_OK;
  movra_sdk_handle sdk = create(config, &status);
  if (status != MOVRA_STATUS_OK) fprintf(stderr, "skeleton: status %d, \"%s\"\n", (int)status, last_error());
  CHECK(status == MOVRA_STATUS_OK);
  if (sdk == 0) return;
  movra_glove_device_selector glove = MOVRA_GLOVE_DEVICE_SELECTOR_INIT;
  glove.name = text("main");
  status = movra_glove_device_skeleton(sdk, &glove);
  if (status != MOVRA_STATUS_OK) fprintf(stderr, "skeleton: status %d, \"%s\"\n", (int)status, last_error());
  CHECK(status == MOVRA_STATUS_OK);

  movra_glove_output_selector output = MOVRA_GLOVE_OUTPUT_SELECTOR_INIT;
  output.name = text("skeleton");
  char json[256];
  movra_json_output_buffer out = MOVRA_JSON_OUTPUT_BUFFER_INIT(json, sizeof json);
  status = movra_glove_device_calibration_status(sdk, &glove, &output, &out);
  if (status != MOVRA_STATUS_OK) fprintf(stderr, "status: %d, \"%s\"\n", (int)status, last_error());
  CHECK(status == MOVRA_STATUS_OK);
  if (status == MOVRA_STATUS_OK) {
    json[out.length < sizeof json ? out.length : sizeof json - 1] = '\0';
    const char* tail = "\",\"operator_id\":\"default\"}";
    const size_t n = strlen(json), m = strlen(tail);
    if (!(strncmp(json, "{\"state\":\"", 10) == 0 && n > m && strcmp(json + n - m, tail) == 0))
      fprintf(stderr, "calibration status: %s\n", json);
    CHECK(strncmp(json, "{\"state\":\"", 10) == 0);
    CHECK(n > m && strcmp(json + n - m, tail) == 0);
  }
  CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
}

int main(void) {
  CHECK(inst_seam_begin() == 1);
  creation_table();
  external_glove_starts();
  builtin_skeleton();
  inst_seam_end();
  return check_exit_code();
}
