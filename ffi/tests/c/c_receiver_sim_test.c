/* Two gloves behind the receiver simulator, from C against the shared
 * library, as a user tries the receiver link: tools/receiver_sim runs as a
 * child process on its pseudo-terminal and prints its port, its routes and
 * the MOVRA_PORT_DESCRIPTIONS setting that describes the port as a
 * receiver's. Without that setting the port is taken for a directly
 * attached glove's, and the creation's time-out names it. With it,
 * discovery lists both gloves behind the port, an instance serves both
 * through it, each glove's capture completes, a calibration of each target
 * stores and activates its record, and both gloves stream their poses and
 * the package's joint commands. The package seam makes the data home and
 * writes the stand-in hand package. */
#define _POSIX_C_SOURCE 200809L
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "movra/movra.h"
#include "sdk_helpers.h"
#include "stand_in_hand.h"

const char* pkg_seam_begin(void);
void pkg_seam_end(void);
const char* pkg_seam_scratch_path(const char* relative);
int pkg_seam_write_stub_zip(const char* relative, size_t keep);

/* Two gloves on the port %s (twice), each with a target served by the
 * stand-in package; the host captures and calibrates. */
static const char kConfigFormat[] =
    "{\"devices\":["
    "{\"type\":\"glove\",\"name\":\"pair-left\",\"side\":\"left\",\"connection\":{\"kind\":\"serial\","
    "\"port\":\"%s\"}},"
    "{\"type\":\"glove\",\"name\":\"pair-right\",\"side\":\"right\",\"connection\":{\"kind\":\"serial\","
    "\"port\":\"%s\"}}],"
    "\"targets\":["
    "{\"type\":\"hand\",\"name\":\"robot\",\"side\":\"left\",\"source\":{\"type\":\"glove\",\"name\":\"pair-"
    "left\"},"
    "\"algorithms\":[{\"id\":\"stub.hand\"}]},"
    "{\"type\":\"hand\",\"name\":\"robot\",\"side\":\"right\",\"source\":{\"type\":\"glove\",\"name\":\"pair-"
    "right\"},"
    "\"algorithms\":[{\"id\":\"stub.hand\"}]}],"
    "\"algorithms\":{\"calibration\":{\"interaction\":\"external\",\"operator_id\":\"op\"}}}";

/* What the simulator printed: its port, its routes (right, left) and the
 * setting that describes its port. */
static char port[1024];
static char routes[2][64];
static char setting[2048];

/* One glove: its side, its source id, what its topics delivered, the
 * newest capture stage awaiting an answer. */
typedef struct {
  const char* side;
  int capture_side;
  char source[128];
  atomic_int poses;
  atomic_int package_commands;
  awaited_request_box awaited;
  movra_session_handle capture;
  movra_session_handle calibration;
} glove;

static glove gloves[2] = {
    {"right", MOVRA_CAPTURE_SIDE_RIGHT, "", 0, 0, AWAITED_REQUEST_BOX_INIT, 0, 0},
    {"left", MOVRA_CAPTURE_SIDE_LEFT, "", 0, 0, AWAITED_REQUEST_BOX_INIT, 0, 0},
};

static char json[16384];

static void on_pose(const movra_topic_record* record, void* user_data) {
  (void)record;
  atomic_fetch_add(&((glove*)user_data)->poses, 1);
}

static void on_output(const movra_topic_record* record, void* user_data) {
  char copy[4096];
  copy_topic_record(record, copy, sizeof copy);
  if (strstr(copy, "_thumb_flex\":") != NULL) atomic_fetch_add(&((glove*)user_data)->package_commands, 1);
}

static void on_capture_progress(const movra_topic_record* record, void* user_data) {
  note_awaited_request(&((glove*)user_data)->awaited, record);
}

static movra_subscription_handle subscribe(movra_sdk_handle sdk, const char* topic, glove* g, int with_target,
                                           movra_topic_callback callback) {
  char target[64];
  snprintf(target, sizeof target, "hand.robot.%s", g->side);
  movra_topic_query query = MOVRA_TOPIC_QUERY_INIT;
  query.topic = text(topic);
  query.source = text(g->source);
  if (with_target) query.target = text(target);
  movra_subscription_handle subscription = 0;
  const movra_status status = movra_sdk_topic_subscribe(sdk, &query, callback, g, &subscription);
  if (status != MOVRA_STATUS_OK) fprintf(stderr, "subscribe %s: %d %s\n", topic, (int)status, last_error());
  CHECK(status == MOVRA_STATUS_OK);
  return subscription;
}

/* Line `index` (from 0) of `text` into `out`, without its line feed; 0 when
 * the text has no such whole line. */
static int line_of(const char* text, int index, char* out, size_t size) {
  for (; index > 0 && text != NULL; --index) {
    text = strchr(text, '\n');
    if (text != NULL) ++text;
  }
  const char* end = text != NULL ? strchr(text, '\n') : NULL;
  if (end == NULL || (size_t)(end - text) >= size) return 0;
  memcpy(out, text, (size_t)(end - text));
  out[end - text] = '\0';
  return 1;
}

/* Starts the simulator on a link in the scratch folder, its output in a
 * file there, and reads what it printed (a generous deadline). */
static FILE* start_simulator(void) {
  char link[1024];
  char output[1024];
  snprintf(link, sizeof link, "%s", pkg_seam_scratch_path("receiver"));
  snprintf(output, sizeof output, "%s", pkg_seam_scratch_path("receiver_sim.out"));
  char command[4096];
  snprintf(command, sizeof command, "exec '%s' --link '%s' > '%s'", MOVRA_RECEIVER_SIM, link, output);
  FILE* sim = popen(command, "w");
  CHECK(sim != NULL);
  if (sim == NULL) return NULL;
  char printed[8192];
  char line[1024];
  for (int i = 0;
       i < 3000 && !line_of(read_text_file(output, printed, sizeof printed), 2, setting, sizeof setting);
       ++i) {
    pause_ms(10);
  }
  CHECK(line_of(printed, 0, port, sizeof port));
  CHECK(strcmp(port, link) == 0);
  CHECK(line_of(printed, 1, line, sizeof line));
  CHECK(sscanf(line, "serial %*[^,], routes %63s (right) %63s (left)", routes[0], routes[1]) == 2);
  char expected[2048];
  snprintf(expected, sizeof expected, "MOVRA_PORT_DESCRIPTIONS='%s=Movra Receiver'", link);
  CHECK(strcmp(setting, expected) == 0);
  return sim;
}

static void stop_simulator(FILE* sim) {
  if (sim == NULL) return;
  fputs("quit\n", sim);
  CHECK(pclose(sim) == 0); /* its wait status: exited with 0 */
}

/* What a user meets without the setting: the receiver's port is asked
 * for a direct glove's identity, which nothing there answers. */
static void undescribed_port_is_named(void) {
  char config[4096];
  snprintf(config, sizeof config, kConfigFormat, port, port);
  const movra_create_args args = MOVRA_CREATE_ARGS_INIT(config, strlen(config), "1.0", 3);
  movra_sdk_handle sdk = 0;
  CHECK(movra_sdk_create(&args, &sdk) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(sdk == 0);
  char expected[2048];
  snprintf(
      expected, sizeof expected,
      "glove command timed out: id (%s was taken for the port of a directly attached glove; a receiver's "
      "port needs the description \"Movra Receiver\", from its USB product text or "
      "MOVRA_PORT_DESCRIPTIONS)",
      port);
  const char* error = last_error();
  if (strcmp(error, expected) != 0) fprintf(stderr, "undescribed: %s\n", error);
  CHECK(strcmp(error, expected) == 0);
}

/* The setting as a shell's export of the printed line would make it. */
static void describe_port(void) {
  const char* name_end = strchr(setting, '=');
  CHECK(name_end != NULL);
  if (name_end == NULL) return;
  char value[2048];
  snprintf(value, sizeof value, "%s", name_end + 2); /* after "='" */
  value[strlen(value) - 1] = '\0';                   /* without the final "'" */
  CHECK(setenv("MOVRA_PORT_DESCRIPTIONS", value, 1) == 0);
}

static void discovery_lists_both_gloves(void) {
  movra_json_output_buffer output = MOVRA_JSON_OUTPUT_BUFFER_INIT(json, sizeof json - 1);
  const movra_status status = movra_glove_discover_devices(&output);
  if (status != MOVRA_STATUS_OK) fprintf(stderr, "discover: %d %s\n", (int)status, last_error());
  CHECK(status == MOVRA_STATUS_OK);
  json[status == MOVRA_STATUS_OK ? output.length : 0] = '\0';
  char expected[4096];
  snprintf(expected, sizeof expected,
           "{\"port\":\"%s\",\"hand\":\"left\",\"sn\":\"%s\",\"error\":null},"
           "{\"port\":\"%s\",\"hand\":\"right\",\"sn\":\"%s\",\"error\":null}",
           port, routes[1], port, routes[0]);
  if (strstr(json, expected) == NULL) fprintf(stderr, "discovered: %s\n", json);
  CHECK(strstr(json, expected) != NULL);
}

static movra_status start_capture(movra_sdk_handle sdk, glove* g) {
  movra_glove_device_selector selector = MOVRA_GLOVE_DEVICE_SELECTOR_INIT;
  selector.side = text(g->side);
  movra_capture_start_args args = MOVRA_CAPTURE_START_ARGS_INIT;
  args.package_ids_json = text("[\"stub.hand\"]");
  args.operator_id = text("op");
  args.side = g->capture_side;
  return movra_glove_start_capture(sdk, &selector, &args, &g->capture);
}

/* Confirms every stage each capture awaits until both are complete; 1
 * when they are (a generous deadline). */
static int answer_captures(movra_sdk_handle sdk) {
  char confirmed[2][128] = {"", ""};
  int complete[2] = {0, 0};
  for (int i = 0; i < 6000 && !(complete[0] && complete[1]); ++i) {
    for (int k = 0; k < 2; ++k) {
      if (complete[k]) continue;
      char request[sizeof gloves[k].awaited.request];
      newest_awaited_request(&gloves[k].awaited, request);
      if (request[0] != '\0' && strcmp(request, confirmed[k]) != 0) {
        const movra_status answered =
            movra_capture_session_confirm(sdk, gloves[k].capture, request, strlen(request));
        if (answered != MOVRA_STATUS_OK) fprintf(stderr, "confirm: %d %s\n", (int)answered, last_error());
        CHECK(answered == MOVRA_STATUS_OK);
        memcpy(confirmed[k], request, sizeof confirmed[k]);
      }
      movra_json_output_buffer output = MOVRA_JSON_OUTPUT_BUFFER_INIT(json, sizeof json - 1);
      const movra_status result = movra_capture_session_result(sdk, gloves[k].capture, &output);
      if (result == MOVRA_STATUS_OK) {
        json[output.length] = '\0';
        CHECK(strstr(json, "{\"stage_id\":\"fist\",\"frame_count\":2}") != NULL);
        complete[k] = 1;
      } else if (result != MOVRA_STATUS_NO_VALUE) {
        fprintf(stderr, "capture of %s: %d %s\n", gloves[k].side, (int)result, last_error());
        return 0;
      }
    }
    pause_ms(5);
  }
  return complete[0] && complete[1];
}

static void calibrate(movra_sdk_handle sdk, glove* g) {
  const movra_status started = start_output_calibration(sdk, g->capture, "robot", &g->calibration);
  if (started != MOVRA_STATUS_OK)
    fprintf(stderr, "calibrate %s: %d %s\n", g->side, (int)started, last_error());
  CHECK(started == MOVRA_STATUS_OK);
  if (started != MOVRA_STATUS_OK) return;
  movra_json_output_buffer output = MOVRA_JSON_OUTPUT_BUFFER_INIT(json, sizeof json - 1);
  const movra_status waited = movra_calibration_session_wait(sdk, g->calibration, &output);
  json[waited == MOVRA_STATUS_OK ? output.length : 0] = '\0';
  if (waited != MOVRA_STATUS_OK) fprintf(stderr, "wait %s: %d %s\n", g->side, (int)waited, last_error());
  CHECK(waited == MOVRA_STATUS_OK);
  char source[160];
  snprintf(source, sizeof source, "\"source\":\"%s\"", g->source);
  CHECK(strstr(json, source) != NULL);
}

static int wait_for(atomic_int* counter, int count) {
  for (int i = 0; i < 6000 && atomic_load(counter) < count; ++i) pause_ms(5);
  return atomic_load(counter) >= count;
}

static void both_gloves_through_the_receiver(void) {
  snprintf(gloves[0].source, sizeof gloves[0].source, "glove.%s.right", routes[0]);
  snprintf(gloves[1].source, sizeof gloves[1].source, "glove.%s.left", routes[1]);
  char config[4096];
  snprintf(config, sizeof config, kConfigFormat, port, port);
  movra_sdk_handle sdk = create_instance(config);
  CHECK(sdk != 0);
  if (sdk == 0) return;
  movra_subscription_handle subscriptions[6];
  for (int k = 0; k < 2; ++k) {
    subscriptions[3 * k] = subscribe(sdk, "glove.pose", &gloves[k], 0, on_pose);
    subscriptions[3 * k + 1] = subscribe(sdk, "glove.output", &gloves[k], 1, on_output);
    subscriptions[3 * k + 2] = subscribe(sdk, "glove.capture.progress", &gloves[k], 0, on_capture_progress);
    /* Before the start, so that no automatic calibration takes the glove. */
    const movra_status started = start_capture(sdk, &gloves[k]);
    if (started != MOVRA_STATUS_OK)
      fprintf(stderr, "capture %s: %d %s\n", gloves[k].side, (int)started, last_error());
    CHECK(started == MOVRA_STATUS_OK);
  }
  CHECK(start_instance(sdk));
  CHECK(movra_sdk_run_background(sdk) == MOVRA_STATUS_OK);

  CHECK(wait_for(&gloves[0].poses, 20) && wait_for(&gloves[1].poses, 20));
  CHECK(answer_captures(sdk));
  for (int k = 0; k < 2; ++k) calibrate(sdk, &gloves[k]);
  for (int k = 0; k < 2; ++k) {
    const int before = atomic_load(&gloves[k].poses);
    CHECK(wait_for(&gloves[k].package_commands, 5));
    CHECK(wait_for(&gloves[k].poses, before + 20));
  }

  CHECK(movra_sdk_request_stop(sdk) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_join(sdk) == MOVRA_STATUS_OK);
  for (int k = 0; k < 2; ++k) {
    CHECK(movra_capture_session_release(sdk, &gloves[k].capture) == MOVRA_STATUS_OK);
    CHECK(movra_calibration_session_release(sdk, &gloves[k].calibration) == MOVRA_STATUS_OK);
  }
  for (int i = 0; i < 6; ++i) CHECK(movra_sdk_topic_unsubscribe(sdk, &subscriptions[i]) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
}

int main(void) {
  CHECK(unsetenv("MOVRA_PORT_DESCRIPTIONS") == 0);
  CHECK(pkg_seam_begin() != NULL);
  CHECK(pkg_seam_write_stub_zip("stub.zip", (size_t)-1) == 1);
  CHECK(install_scratch_archive("stub.zip"));
  FILE* sim = start_simulator();
  if (sim != NULL) {
    undescribed_port_is_named();
    describe_port();
    discovery_lists_both_gloves();
    both_gloves_through_the_receiver();
  }
  stop_simulator(sim);
  pkg_seam_end();
  return check_exit_code();
}
