/* A capture and a calibration from C against the shared library and its own
 * algorithm services, on a temporary data home with the stand-in hand
 * package installed: an external glove whose hand target names the package
 * and awaits a calibration, calibration interaction "external". The host
 * starts the capture before the gloves (so the automatic calibration does
 * not take the instance), confirms each stage while frames flow, calibrates
 * the target from the completed capture, and the target's route then turns
 * the frames into the package's joint commands. A second instance on the
 * same home finds the capture and the record stored; a third, for an
 * operator without either, is calibrated by the automatic calibration, its
 * stages confirmed through "glove.capture.action". */
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "movra/movra.h"
#include "sdk_helpers.h"
#include "stand_in_hand.h"

const char* pkg_seam_begin(void);
void pkg_seam_end(void);
const char* pkg_seam_scratch_path(const char* relative);
int pkg_seam_write_stub_zip(const char* relative, size_t keep);

/* The configuration, its automatic calibration for the operator %s. */
static const char kConfigFormat[] =
    "{\"devices\":[{\"type\":\"glove\",\"name\":\"main\",\"side\":\"right\","
    "\"connection\":{\"kind\":\"external\"}}],"
    "\"targets\":[{\"type\":\"hand\",\"name\":\"robot\",\"side\":\"right\","
    "\"source\":{\"type\":\"glove\",\"name\":\"main\"},\"algorithms\":[{\"id\":\"stub.hand\"}]}],"
    "\"algorithms\":{\"calibration\":{\"interaction\":\"external\",\"operator_id\":\"%s\"}}}";
static const char kIds[] = "[\"stub.hand\"]";

static char json[16384];

/* Commands of hand.robot.right that carry one of the package's joints. */
static atomic_int package_commands;
static atomic_int other_commands;

static void on_output(const movra_topic_record* record, void* user_data) {
  (void)user_data;
  char text_copy[4096];
  copy_topic_record(record, text_copy, sizeof text_copy);
  if (strstr(text_copy, "\"r_thumb_flex\":") != NULL)
    atomic_fetch_add(&package_commands, 1);
  else
    atomic_fetch_add(&other_commands, 1);
}

/* The newest "glove.capture.progress" value's stage request id ("" for
 * none), and whether a value said the session completed. */
static char progress_request[128];
static atomic_flag progress_lock = ATOMIC_FLAG_INIT;
static atomic_int capture_completed;

static void on_capture_progress(const movra_topic_record* record, void* user_data) {
  (void)user_data;
  char copy[4096];
  const size_t n = record->length < sizeof copy - 1 ? record->length : sizeof copy - 1;
  memcpy(copy, record->data, n);
  copy[n] = '\0';
  if (strstr(copy, "\"session_state\":\"completed\"") != NULL) atomic_store(&capture_completed, 1);
  const char* at = strstr(copy, "\"state\":\"awaiting_confirmation\"");
  at = at != NULL ? strstr(at, "\"request_id\":\"") : NULL;
  if (at == NULL) return;
  at += strlen("\"request_id\":\"");
  while (atomic_flag_test_and_set(&progress_lock)) {
  }
  size_t k = 0;
  while (at[k] != '"' && at[k] != '\0' && k + 1 < sizeof progress_request) {
    progress_request[k] = at[k];
    ++k;
  }
  progress_request[k] = '\0';
  atomic_flag_clear(&progress_lock);
}

static movra_sdk_handle create_sdk(const char* operator_id) {
  char config[1024];
  snprintf(config, sizeof config, kConfigFormat, operator_id);
  const movra_sdk_handle sdk = create_instance(config);
  CHECK(sdk != 0);
  return sdk;
}

static movra_subscription_handle subscribe_output(movra_sdk_handle sdk) {
  movra_topic_query query = MOVRA_TOPIC_QUERY_INIT;
  query.topic = text("glove.output");
  query.source = text("glove.main.right");
  query.target = text("hand.robot.right");
  movra_subscription_handle subscription = 0;
  CHECK(movra_sdk_topic_subscribe(sdk, &query, on_output, NULL, &subscription) == MOVRA_STATUS_OK);
  return subscription;
}

static movra_glove_device_selector main_glove(void) {
  movra_glove_device_selector selector = MOVRA_GLOVE_DEVICE_SELECTOR_INIT;
  selector.name = text("main");
  return selector;
}

/* The capture readiness "state" of the glove for the package, into json. */
static movra_status capture_status(movra_sdk_handle sdk) {
  movra_glove_device_selector selector = main_glove();
  movra_capture_status_args args = MOVRA_CAPTURE_STATUS_ARGS_INIT;
  args.package_ids_json = text(kIds);
  args.operator_id = text("op");
  args.side = MOVRA_CAPTURE_SIDE_RIGHT;
  movra_json_output_buffer output = MOVRA_JSON_OUTPUT_BUFFER_INIT(json, sizeof json - 1);
  const movra_status status = movra_glove_capture_status(sdk, &selector, &args, &output);
  json[status == MOVRA_STATUS_OK ? output.length : 0] = '\0';
  return status;
}

/* The snapshot's top-level "request_id" into `out` ("" when null). */
static const char* snapshot_request_id(movra_sdk_handle sdk, movra_session_handle session, char* out,
                                       size_t size) {
  out[0] = '\0';
  movra_json_output_buffer output = MOVRA_JSON_OUTPUT_BUFFER_INIT(json, sizeof json - 1);
  if (movra_capture_session_snapshot(sdk, session, &output) != MOVRA_STATUS_OK) return out;
  json[output.length] = '\0';
  /* The top-level member comes after "remaining_stages" in byte order. */
  const char* top = strstr(json, "\"remaining_stages\":");
  const char* at = top != NULL ? strstr(top, "\"request_id\":") : NULL;
  if (at == NULL || strncmp(at, "\"request_id\":null", 17) == 0) return out;
  at += strlen("\"request_id\":\"");
  size_t n = 0;
  while (at[n] != '"' && at[n] != '\0' && n + 1 < size) {
    out[n] = at[n];
    ++n;
  }
  out[n] = '\0';
  return out;
}

/* Writes frames until `counter` reaches `count`, with a generous deadline. */
static int feed_until(movra_sdk_handle sdk, atomic_int* counter, int count) {
  for (int i = 0; i < 30000 && atomic_load(counter) < count; ++i) {
    CHECK(write_hand_frame(sdk, "glove.main.right", i) == MOVRA_STATUS_OK);
    pause_ms(1);
  }
  return atomic_load(counter) >= count;
}

static void stop_runner(movra_sdk_handle sdk) {
  CHECK(movra_sdk_request_stop(sdk) == MOVRA_STATUS_OK);
  const movra_status joined = movra_sdk_join(sdk);
  if (joined != MOVRA_STATUS_OK) fprintf(stderr, "join: %d %s\n", (int)joined, last_error());
  CHECK(joined == MOVRA_STATUS_OK);
}

static void capture_and_calibrate(void) {
  movra_sdk_handle sdk = create_sdk("op");
  if (sdk == 0) return;
  CHECK(capture_status(sdk) == MOVRA_STATUS_OK);
  CHECK(strstr(json, "\"state\":\"needs_capture\"") != NULL);

  movra_session_handle capture = 0;
  const movra_status started = start_stub_capture(sdk, 0, &capture);
  if (started != MOVRA_STATUS_OK) fprintf(stderr, "start capture: %d %s\n", (int)started, last_error());
  CHECK(started == MOVRA_STATUS_OK);
  const movra_subscription_handle subscription = subscribe_output(sdk);
  CHECK(movra_sdk_start(sdk) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_run_background(sdk) == MOVRA_STATUS_OK);

  /* Frames flow; each stage that awaits its confirmation gets it, until
   * the capture is complete. The route awaits its calibration meanwhile and
   * publishes nothing. */
  char confirmed[128] = "";
  int confirmations = 0;
  movra_status captured = MOVRA_STATUS_NO_VALUE;
  for (int i = 0; i < 30000 && captured == MOVRA_STATUS_NO_VALUE; ++i) {
    CHECK(write_hand_frame(sdk, "glove.main.right", i) == MOVRA_STATUS_OK);
    char request[128];
    if (snapshot_request_id(sdk, capture, request, sizeof request)[0] != '\0' &&
        strcmp(request, confirmed) != 0) {
      CHECK(movra_capture_session_confirm(sdk, capture, request, strlen(request)) == MOVRA_STATUS_OK);
      memcpy(confirmed, request, sizeof confirmed);
      ++confirmations;
    }
    movra_json_output_buffer output = MOVRA_JSON_OUTPUT_BUFFER_INIT(json, sizeof json - 1);
    captured = movra_capture_session_result(sdk, capture, &output);
    if (captured == MOVRA_STATUS_OK) json[output.length] = '\0';
    pause_ms(1);
  }
  if (captured != MOVRA_STATUS_OK) fprintf(stderr, "capture: %d %s\n", (int)captured, last_error());
  CHECK(captured == MOVRA_STATUS_OK);
  CHECK(confirmations == 2);
  CHECK(strstr(json, "\"operator_id\":\"op\"") != NULL);
  CHECK(strstr(json, "{\"stage_id\":\"open\",\"frame_count\":1}") != NULL);
  CHECK(strstr(json, "{\"stage_id\":\"fist\",\"frame_count\":2}") != NULL);
  CHECK(atomic_load(&package_commands) == 0 && atomic_load(&other_commands) == 0);

  /* The calibration of the one output from that capture stores one record
   * and activates it: the route turns the frames into the package's joint
   * commands from then on. */
  movra_session_handle calibration = 0;
  const movra_status calibrating = start_output_calibration(sdk, capture, "robot", &calibration);
  if (calibrating != MOVRA_STATUS_OK) fprintf(stderr, "calibration: %d %s\n", (int)calibrating, last_error());
  CHECK(calibrating == MOVRA_STATUS_OK);
  movra_json_output_buffer output = MOVRA_JSON_OUTPUT_BUFFER_INIT(json, sizeof json - 1);
  const movra_status waited = movra_calibration_session_wait(sdk, calibration, &output);
  json[waited == MOVRA_STATUS_OK ? output.length : 0] = '\0';
  if (waited != MOVRA_STATUS_OK) fprintf(stderr, "wait: %d %s\n", (int)waited, last_error());
  CHECK(waited == MOVRA_STATUS_OK);
  CHECK(json[0] == '[' && strstr(json, "\"source\":\"glove.main.right\"") != NULL);
  CHECK(strstr(json, "\"target\":\"hand.robot.right\"") != NULL);
  CHECK(strstr(json, "},{") == NULL); /* one record */
  CHECK(feed_until(sdk, &package_commands, 5));
  CHECK(atomic_load(&other_commands) == 0);

  stop_runner(sdk);
  CHECK(movra_capture_session_release(sdk, &capture) == MOVRA_STATUS_OK);
  CHECK(movra_calibration_session_release(sdk, &calibration) == MOVRA_STATUS_OK);
  movra_subscription_handle unsubscribe = subscription;
  CHECK(movra_sdk_topic_unsubscribe(sdk, &unsubscribe) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
}

/* Another instance on the same home: the capture is stored and reusable,
 * and the route starts from the stored record without any capture. */
static void reuse_what_is_stored(void) {
  atomic_store(&package_commands, 0);
  atomic_store(&other_commands, 0);
  movra_sdk_handle sdk = create_sdk("op");
  if (sdk == 0) return;
  CHECK(capture_status(sdk) == MOVRA_STATUS_OK);
  CHECK(strstr(json, "\"state\":\"ready\"") != NULL);
  const movra_subscription_handle subscription = subscribe_output(sdk);
  CHECK(movra_sdk_start(sdk) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_run_background(sdk) == MOVRA_STATUS_OK);
  CHECK(feed_until(sdk, &package_commands, 5));
  CHECK(atomic_load(&other_commands) == 0);
  stop_runner(sdk);
  movra_subscription_handle unsubscribe = subscription;
  CHECK(movra_sdk_topic_unsubscribe(sdk, &unsubscribe) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
}

/* An operator without a capture: the automatic calibration captures at
 * start, announcing each stage that awaits an answer on the capture
 * progress topic, and the host answers through "glove.capture.action"; the
 * automatic calibration that follows activates the record. */
static void calibrate_automatically(void) {
  atomic_store(&package_commands, 0);
  atomic_store(&other_commands, 0);
  movra_sdk_handle sdk = create_sdk("other");
  if (sdk == 0) return;
  movra_subscription_handle progress =
      subscribe_topic(sdk, "glove.capture.progress", "glove.main.right", NULL, on_capture_progress);
  CHECK(progress != 0);
  const movra_subscription_handle subscription = subscribe_output(sdk);
  CHECK(movra_sdk_start(sdk) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_run_background(sdk) == MOVRA_STATUS_OK);

  char confirmed[128] = "";
  int confirmations = 0;
  for (int i = 0; i < 30000 && atomic_load(&package_commands) == 0; ++i) {
    CHECK(write_hand_frame(sdk, "glove.main.right", i) == MOVRA_STATUS_OK);
    char request[128];
    while (atomic_flag_test_and_set(&progress_lock)) {
    }
    memcpy(request, progress_request, sizeof request);
    atomic_flag_clear(&progress_lock);
    if (request[0] != '\0' && strcmp(request, confirmed) != 0) {
      const movra_status answered = confirm_capture_request(sdk, "glove.main.right", request);
      if (answered != MOVRA_STATUS_OK) fprintf(stderr, "confirm: %d %s\n", (int)answered, last_error());
      CHECK(answered == MOVRA_STATUS_OK);
      memcpy(confirmed, request, sizeof confirmed);
      ++confirmations;
    }
    pause_ms(1);
  }
  CHECK(confirmations == 2);
  CHECK(atomic_load(&capture_completed) == 1);
  CHECK(feed_until(sdk, &package_commands, 5));
  CHECK(atomic_load(&other_commands) == 0);
  stop_runner(sdk);
  movra_subscription_handle unsubscribe = subscription;
  CHECK(movra_sdk_topic_unsubscribe(sdk, &unsubscribe) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_topic_unsubscribe(sdk, &progress) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
}

int main(void) {
  CHECK(pkg_seam_begin() != NULL);
  CHECK(pkg_seam_write_stub_zip("stub.zip", (size_t)-1) == 1);
  CHECK(install_scratch_archive("stub.zip"));

  capture_and_calibrate();
  reuse_what_is_stored();
  calibrate_automatically();

  pkg_seam_end();
  return check_exit_code();
}
