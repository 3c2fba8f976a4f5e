/* The glove device functions from C against the shared library, with two
 * gloves, lg (left) and rg (right), each on its own simulated serial port:
 * start, stop and disconnect by name reach only the named glove, the
 * identity record of rg, and the identity of an external glove; then what
 * the instance's retargeting runtime answers for a configured glove (its
 * built-in skeleton and the calibration readiness of its outputs). */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "movra/movra.h"
#include "sdk_helpers.h"

/* Two simulated gloves are driven through one library instance by name selectors, and the host
   lines logged by each simulator show which glove a call reached. The simulators start first
   because their port paths go into the instance's configuration. The identity case then reuses
   that instance after rg has been started and stopped. The remaining cases create their own
   instances with an external glove, which needs no port, so they run after the simulators are
   gone. */
const char* test_gloves_start(int index, int right, const char* serial);
int test_gloves_wait_for_line(int index, const char* line, long milliseconds);
int test_gloves_count_lines(int index, const char* line);
void test_gloves_stop(void);

/* Indexes of the simulators, passed as the first argument of the test_gloves functions. The hand
   is a separate argument that happens to use the same numbers. */
enum { kLeft = 0, kRight = 1 };

/* Prints the library's error and leaves it to the caller to compare the handle with 0. A non-zero
   handle is the caller's to destroy. */
static movra_sdk_handle create(const char* config) {
  const movra_create_args args = MOVRA_CREATE_ARGS_INIT(config, strlen(config), "1.0", 3);
  movra_sdk_handle sdk = 0;
  const movra_status created = movra_sdk_create(&args, &sdk);
  if (created != MOVRA_STATUS_OK) fprintf(stderr, "create: %d %s\n", (int)created, last_error());
  return sdk;
}

static movra_glove_device_selector glove(const char* name) {
  movra_glove_device_selector selector = MOVRA_GLOVE_DEVICE_SELECTOR_INIT;
  selector.name = text(name);
  return selector;
}

/* The samples themselves don't matter here; only the existence of a subscription does. */
static void ignore_pose(const movra_topic_record* record, void* user_data) {
  (void)record;
  (void)user_data;
}

/* A pose subscription makes a started glove switch its telemetry on, which
 * its simulator logs. */
static void subscribe_pose(movra_sdk_handle sdk, const char* source) {
  movra_topic_query query = MOVRA_TOPIC_QUERY_INIT;
  query.topic = text("glove.pose");
  query.source = text(source);
  /* The handle is not passed back, so no case unsubscribes. The subscription stays in place for
     the later restart of rg, which expects telemetry again without subscribing anew. */
  movra_subscription_handle subscription = 0;
  CHECK(movra_sdk_topic_subscribe(sdk, &query, ignore_pose, NULL, &subscription) == MOVRA_STATUS_OK);
}

/* Prints the step's name and the last error before the check, so call it straight after the
   library call, before another one can replace that error. */
static void check_status(movra_status got, movra_status expected, const char* what) {
  if (got != expected) fprintf(stderr, "%s: %d %s\n", what, (int)got, last_error());
  CHECK(got == expected);
}

static void start_and_stop_by_name(movra_sdk_handle sdk) {
  const movra_glove_device_selector lg = glove("lg");
  const movra_glove_device_selector rg = glove("rg");
  /* These sources are named by the serial number given to the simulator and the side, not by the
     configured names lg and rg. Both subscriptions exist before either start, so a start that
     reached the wrong glove would find one to switch on. */
  subscribe_pose(sdk, "glove.SIM-L.left");
  subscribe_pose(sdk, "glove.SIM-R.right");

  check_status(movra_glove_device_start(sdk, &lg), MOVRA_STATUS_OK, "start lg");
  CHECK(test_gloves_wait_for_line(kLeft, "telemetry on", 10000) == 1);
  check_status(movra_glove_device_start(sdk, &rg), MOVRA_STATUS_OK, "start rg");
  CHECK(test_gloves_wait_for_line(kRight, "telemetry on", 10000) == 1);
  /* Each glove was switched on once, by its own start. */
  CHECK(test_gloves_count_lines(kLeft, "telemetry on") == 1);
  CHECK(test_gloves_count_lines(kRight, "telemetry on") == 1);

  check_status(movra_glove_device_stop(sdk, &rg), MOVRA_STATUS_OK, "stop rg");
  CHECK(test_gloves_wait_for_line(kRight, "telemetry off", 10000) == 1);
  check_status(movra_glove_device_disconnect(sdk, &lg), MOVRA_STATUS_OK, "disconnect lg");
  CHECK(test_gloves_wait_for_line(kLeft, "telemetry off", 10000) == 1);
  /* Counted only after both gloves have gone quiet: a stop of rg that also reached lg, or a
     disconnect of lg that also reached rg, could show up as a second line. */
  CHECK(test_gloves_count_lines(kLeft, "telemetry off") == 1);
  CHECK(test_gloves_count_lines(kRight, "telemetry off") == 1);

  /* Started again by name, only rg comes on. */
  check_status(movra_glove_device_start(sdk, &rg), MOVRA_STATUS_OK, "restart rg");
  CHECK(test_gloves_wait_for_line(kRight, "telemetry on", 10000) == 1);
  /* The count for lg still stands at 1 from its first start, so the restart of rg did not bring it
     back after its disconnect. */
  CHECK(test_gloves_count_lines(kLeft, "telemetry on") == 1);
  check_status(movra_glove_device_stop(sdk, &rg), MOVRA_STATUS_OK, "stop rg again");
}

static void device_info_of_rg(movra_sdk_handle sdk) {
  const movra_glove_device_selector rg = glove("rg");
  static char data[4096];
  /* The array has 4096 bytes but one fewer is declared. The refusal asks for 4096 although the
     strings checked below total only 36 bytes, so the required capacity is a fixed size and not
     the length of the current text. */
  movra_glove_device_info_result small = MOVRA_GLOVE_DEVICE_INFO_RESULT_INIT(data, 4095);
  CHECK(movra_glove_device_get_device_info(sdk, &rg, &small) == MOVRA_STATUS_BUFFER_TOO_SMALL);
  CHECK(small.length == 4096);

  movra_glove_device_info_result info = MOVRA_GLOVE_DEVICE_INFO_RESULT_INIT(data, sizeof data);
  /* Both fields start with values the answer must not contain, so the later checks for 1 and 0
     pass only if the call writes them. */
  info.hand = 7;
  info.reserved = 7;
  check_status(movra_glove_device_get_device_info(sdk, &rg, &info), MOVRA_STATUS_OK, "device info");
  /* The five strings lie back to back in one buffer, without gaps or terminators. For rg the
     offsets are 0, 5, 10, 24 and 29, and the total length is 29 + 7 = 36. */
  CHECK(info.canonical_sn_offset == 0);
  CHECK(info.device_type_offset == info.canonical_sn_offset + info.canonical_sn_length);
  CHECK(info.model_offset == info.device_type_offset + info.device_type_length);
  CHECK(info.firmware_version_offset == info.model_offset + info.model_length);
  CHECK(info.hand_source_offset == info.firmware_version_offset + info.firmware_version_length);
  CHECK(info.length == info.hand_source_offset + info.hand_source_length);
  /* 1 is the right hand, matching the flag with which main started this simulator. */
  CHECK(info.hand == 1);
  CHECK(info.reserved == 0);
  /* The strings have no terminator, so the length is checked first and the bytes are compared with
     memcmp. */
  CHECK(info.canonical_sn_length == 5 && memcmp(data, "SIM-R", 5) == 0);
  CHECK(info.length ==
        strlen("SIM-R") + strlen("glove") + strlen("OrvixGlove Max") + strlen("1.4.2") + strlen("factory"));
  CHECK(memcmp(data + info.model_offset, "OrvixGlove Max", info.model_length) == 0);
  CHECK(memcmp(data + info.hand_source_offset, "factory", info.hand_source_length) == 0);
}

static void external_glove_identity(void) {
  static const char kConfig[] =
      "{\"devices\":[{\"type\":\"glove\",\"name\":\"main\",\"side\":\"left\","
      "\"connection\":{\"kind\":\"external\"}}]}";
  movra_sdk_handle sdk = create(kConfig);
  CHECK(sdk != 0);
  if (sdk == 0) return;
  const movra_glove_device_selector main_glove = glove("main");
  static char data[4096];
  movra_glove_device_info_result info = MOVRA_GLOVE_DEVICE_INFO_RESULT_INIT(data, sizeof data);
  /* The instance is never started and an external glove has no port to query, so no identity can
     be reported. The error names the source by its configured name and side, as there is no serial
     number. */
  CHECK(movra_glove_device_get_device_info(sdk, &main_glove, &info) == MOVRA_STATUS_UNAVAILABLE);
  CHECK(strcmp(last_error(), "verified device identity for glove.main.left is unavailable") == 0);

  /* An output name given by pointer but without length is malformed. */
  movra_glove_output_selector output = MOVRA_GLOVE_OUTPUT_SELECTOR_INIT;
  /* An omitted name needs a null pointer as well as length 0. A pointer with length 0 is refused
     instead of being read as "the only output". */
  output.name.data = "x";
  output.name.length = 0;
  char json[256];
  /* Filled by position: ABI version, struct size, data, capacity, and a length that starts at 0. */
  movra_json_output_buffer out = {MOVRA_ABI_VERSION, (uint32_t)sizeof out, json, sizeof json, 0};
  CHECK(movra_glove_device_output_info(sdk, &main_glove, &output, &out) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "glove output name pointer must be null when omitted") == 0);
  CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
}

/* What the algorithm side knows of a configured glove: its built-in
 * skeleton route, unavailable in this build as no skeleton package ships
 * with it, and the calibration readiness of its outputs. */
static void runtime_answers(void) {
  /* The hand target "robot" takes its input from this glove, which gives the glove its single
     configured output. The readiness cases below depend on there being just one. */
  static const char kConfig[] =
      "{\"devices\":[{\"type\":\"glove\",\"name\":\"main\",\"side\":\"left\","
      "\"connection\":{\"kind\":\"external\"}}],"
      "\"targets\":[{\"type\":\"hand\",\"name\":\"robot\",\"side\":\"left\","
      "\"source\":{\"type\":\"glove\",\"name\":\"main\"}}]}";
  movra_sdk_handle sdk = create(kConfig);
  CHECK(sdk != 0);
  if (sdk == 0) return;
  const movra_glove_device_selector main_glove = glove("main");
  CHECK(movra_glove_device_skeleton(sdk, &main_glove) == MOVRA_STATUS_UNAVAILABLE);
  CHECK(strcmp(last_error(),
               "built-in skeleton route glove.main.left -> hand.skeleton.left is unavailable: built-in "
               "skeleton package is not installed for this SDK") == 0);

  struct readiness_case {
    const char* output; /* NULL: the glove's only configured output */
    movra_status status;
    const char* answer; /* the JSON, or the last error */
  };
  /* Naming "robot" and omitting the name must give the same answer, since it is the only
     configured output. "skeleton" is not a configured target, and its readiness is unavailable. */
  static const struct readiness_case cases[] = {
      {"robot", MOVRA_STATUS_OK, "{\"state\":\"not_required\",\"operator_id\":\"default\"}"},
      {NULL, MOVRA_STATUS_OK, "{\"state\":\"not_required\",\"operator_id\":\"default\"}"},
      {"skeleton", MOVRA_STATUS_UNAVAILABLE, "calibration readiness for glove.main.left is unavailable"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    movra_glove_output_selector output = MOVRA_GLOVE_OUTPUT_SELECTOR_INIT;
    /* For the NULL row the selector keeps its initial value, which is how a caller omits the name. */
    if (cases[i].output != NULL) output.name = text(cases[i].output);
    char json[256];
    movra_json_output_buffer out = {MOVRA_ABI_VERSION, (uint32_t)sizeof out, json, sizeof json, 0};
    const movra_status status = movra_glove_device_calibration_status(sdk, &main_glove, &output, &out);
    check_status(status, cases[i].status, cases[i].output != NULL ? cases[i].output : "only output");
    if (status == MOVRA_STATUS_OK) {
      /* The length is compared first, so memcmp runs only when both texts have the same size; the
         JSON is not assumed to be terminated. */
      CHECK(out.length == strlen(cases[i].answer) && memcmp(json, cases[i].answer, out.length) == 0);
    } else {
      CHECK(strcmp(last_error(), cases[i].answer) == 0);
    }
  }
  CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
}

int main(void) {
  char left_port[512];
  char right_port[512];
  /* The path is copied into a local array, so the configuration does not depend on storage owned
     by the simulator side. */
  snprintf(left_port, sizeof left_port, "%s", test_gloves_start(kLeft, 0, "SIM-L"));
  snprintf(right_port, sizeof right_port, "%s", test_gloves_start(kRight, 1, "SIM-R"));
  char config[2048];
  snprintf(config, sizeof config,
           "{\"devices\":["
           "{\"type\":\"glove\",\"name\":\"lg\",\"side\":\"left\","
           "\"connection\":{\"kind\":\"serial\",\"port\":\"%s\"}},"
           "{\"type\":\"glove\",\"name\":\"rg\",\"side\":\"right\","
           "\"connection\":{\"kind\":\"serial\",\"port\":\"%s\"}}]}",
           left_port, right_port);
  movra_sdk_handle sdk = create(config);
  CHECK(sdk != 0);
  if (sdk != 0) {
    start_and_stop_by_name(sdk);
    device_info_of_rg(sdk);
    /* The instance is destroyed before the simulators stop, so it lets go of its ports while their
       other ends still exist. */
    CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
  }
  test_gloves_stop();
  external_glove_identity();
  runtime_answers();
  return check_exit_code();
}
