/* Automatic calibration whose fit always fails, from C against the shared
 * library: an external glove whose hand target names the stand-in package
 * (its calibrator told to fail every fit), on a temporary data home, the
 * capture stages confirmed through "glove.capture.action". A failed route is
 * reported once and then waits for the glove's next generation: one start of
 * the glove gives exactly one failed calibration job however many frames
 * follow, and a restart of the glove exactly one more. The same with
 * "capture":{"force":true}, which captures anew for every generation. */
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "movra/movra.h"
#include "sdk_helpers.h"

const char* pkg_seam_begin(void);
void pkg_seam_end(void);
const char* pkg_seam_scratch_path(const char* relative);
int pkg_seam_write_stub_zip_with(const char* relative, int nocal, const char* key, const char* value);

/* The configuration: the operator %s, the capture settings %s. */
static const char kConfigFormat[] =
    "{\"devices\":[{\"type\":\"glove\",\"name\":\"main\",\"side\":\"right\","
    "\"connection\":{\"kind\":\"external\"}}],"
    "\"targets\":[{\"type\":\"hand\",\"name\":\"robot\",\"side\":\"right\","
    "\"source\":{\"type\":\"glove\",\"name\":\"main\"},\"algorithms\":[{\"id\":\"stub.hand\"}]}],"
    "\"algorithms\":{%s\"calibration\":{\"interaction\":\"external\",\"operator_id\":\"%s\"}}}";

/* Frames written after the first failure of a generation: 5 s of a glove's
 * frames at 50 per second. Each one re-armed the failed route before. */
enum { kFramesAfterFailure = 250 };

static atomic_flag lock = ATOMIC_FLAG_INIT;
/* The newest stage request id that awaits confirmation ("" for none). */
static char awaited_request[128];
/* Failed calibration jobs seen, one per calibration session, and the
 * session of the newest one. */
static atomic_int failed_jobs;
static char failed_session[128];

static void copy_record(const movra_topic_record* record, char* out, size_t size) {
  const size_t n = record->length < size - 1 ? record->length : size - 1;
  memcpy(out, record->data, n);
  out[n] = '\0';
}

/* The quoted text after `key` in `text` into `out` ("" when absent). */
static void quoted_after(const char* text, const char* key, char* out, size_t size) {
  out[0] = '\0';
  const char* at = strstr(text, key);
  if (at == NULL) return;
  at += strlen(key);
  size_t k = 0;
  while (at[k] != '"' && at[k] != '\0' && k + 1 < size) {
    out[k] = at[k];
    ++k;
  }
  out[k] = '\0';
}

static void on_capture_progress(const movra_topic_record* record, void* user_data) {
  (void)user_data;
  char copy[4096];
  copy_record(record, copy, sizeof copy);
  const char* at = strstr(copy, "\"state\":\"awaiting_confirmation\"");
  if (at == NULL) return;
  char request[128];
  quoted_after(at, "\"request_id\":\"", request, sizeof request);
  if (request[0] == '\0') return;
  while (atomic_flag_test_and_set(&lock)) {
  }
  memcpy(awaited_request, request, sizeof awaited_request);
  atomic_flag_clear(&lock);
}

static void on_calibration_progress(const movra_topic_record* record, void* user_data) {
  (void)user_data;
  char copy[4096];
  copy_record(record, copy, sizeof copy);
  if (strstr(copy, "\"state\":\"failed\"") == NULL) return;
  char session[128];
  quoted_after(copy, "\"session_id\":\"", session, sizeof session);
  while (atomic_flag_test_and_set(&lock)) {
  }
  if (strcmp(session, failed_session) != 0) {
    memcpy(failed_session, session, sizeof failed_session);
    atomic_fetch_add(&failed_jobs, 1);
  }
  atomic_flag_clear(&lock);
}

static movra_glove_device_selector main_glove(void) {
  movra_glove_device_selector selector = MOVRA_GLOVE_DEVICE_SELECTOR_INIT;
  selector.name = text("main");
  return selector;
}

static void write_frame(movra_sdk_handle sdk, int i) {
  char frame[512];
  snprintf(frame, sizeof frame,
           "{\"thumb\":[[%g,0,0],[0,0,0,1]],\"index\":[[0,0.1,0],[0,0,0,1]],\"middle\":[[0,0,0.1],[0,0,0,1]],"
           "\"ring\":[[0,0,0],[0,0,0,1]],\"pinky\":[[0,0,0],[0,0,0,1]]}",
           0.01 * (i % 10));
  movra_topic_write write = MOVRA_TOPIC_WRITE_INIT;
  write.topic = text("glove.input");
  write.source = text("glove.main.right");
  write.value = text(frame);
  CHECK(movra_sdk_topic_set(sdk, &write) == MOVRA_STATUS_OK);
}

/* Confirms the stage that awaits it, once per request. */
static void answer_capture(movra_sdk_handle sdk, char* confirmed, size_t size) {
  char request[128];
  while (atomic_flag_test_and_set(&lock)) {
  }
  memcpy(request, awaited_request, sizeof request);
  atomic_flag_clear(&lock);
  if (request[0] == '\0' || strcmp(request, confirmed) == 0) return;
  char action[256];
  snprintf(action, sizeof action, "{\"action\":\"confirm\",\"request_id\":\"%s\"}", request);
  movra_topic_write write = MOVRA_TOPIC_WRITE_INIT;
  write.topic = text("glove.capture.action");
  write.source = text("glove.main.right");
  write.value = text(action);
  (void)movra_sdk_topic_set(sdk, &write); /* a stale request is refused, which is fine */
  snprintf(confirmed, size, "%s", request);
}

/* Frames, answering the capture, until `failures` jobs have failed (with a
 * generous deadline), then kFramesAfterFailure more. */
static void run_generation(movra_sdk_handle sdk, int failures) {
  char confirmed[128] = "";
  int i = 0;
  for (; i < 30000 && atomic_load(&failed_jobs) < failures; ++i) {
    write_frame(sdk, i);
    answer_capture(sdk, confirmed, sizeof confirmed);
    pause_ms(2);
  }
  CHECK(atomic_load(&failed_jobs) >= failures);
  for (int k = 0; k < kFramesAfterFailure; ++k, ++i) {
    write_frame(sdk, i);
    answer_capture(sdk, confirmed, sizeof confirmed);
    pause_ms(20);
  }
}

static movra_subscription_handle subscribe(movra_sdk_handle sdk, const char* topic, const char* target,
                                           movra_topic_callback callback) {
  movra_topic_query query = MOVRA_TOPIC_QUERY_INIT;
  query.topic = text(topic);
  query.source = text("glove.main.right");
  if (target != NULL) query.target = text(target);
  movra_subscription_handle subscription = 0;
  CHECK(movra_sdk_topic_subscribe(sdk, &query, callback, NULL, &subscription) == MOVRA_STATUS_OK);
  return subscription;
}

static void fail_once_per_generation(const char* operator_id, const char* capture) {
  atomic_store(&failed_jobs, 0);
  failed_session[0] = '\0';
  awaited_request[0] = '\0';
  char config[1024];
  snprintf(config, sizeof config, kConfigFormat, capture, operator_id);
  const movra_create_args args = MOVRA_CREATE_ARGS_INIT(config, strlen(config), "1.0", 3);
  movra_sdk_handle sdk = 0;
  const movra_status created = movra_sdk_create(&args, &sdk);
  if (created != MOVRA_STATUS_OK) fprintf(stderr, "create: %d %s\n", (int)created, last_error());
  CHECK(created == MOVRA_STATUS_OK);
  if (sdk == 0) return;
  movra_subscription_handle progress = subscribe(sdk, "glove.capture.progress", NULL, on_capture_progress);
  movra_subscription_handle calibration =
      subscribe(sdk, "glove.calibration.progress", "hand.robot.right", on_calibration_progress);
  CHECK(movra_sdk_start(sdk) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_run_background(sdk) == MOVRA_STATUS_OK);

  run_generation(sdk, 1);
  if (atomic_load(&failed_jobs) != 1)
    fprintf(stderr, "%s: %d failed jobs in one generation\n", operator_id, atomic_load(&failed_jobs));
  CHECK(atomic_load(&failed_jobs) == 1);

  /* The glove restarts (the runner first ends, as device control needs):
   * its next generation tries once more. */
  CHECK(movra_sdk_request_stop(sdk) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_join(sdk) == MOVRA_STATUS_OK);
  const movra_glove_device_selector glove = main_glove();
  const movra_status stopped = movra_glove_device_stop(sdk, &glove);
  if (stopped != MOVRA_STATUS_OK) fprintf(stderr, "stop: %d %s\n", (int)stopped, last_error());
  CHECK(stopped == MOVRA_STATUS_OK);
  const movra_status started = movra_glove_device_start(sdk, &glove);
  if (started != MOVRA_STATUS_OK) fprintf(stderr, "start: %d %s\n", (int)started, last_error());
  CHECK(started == MOVRA_STATUS_OK);
  CHECK(movra_sdk_run_background(sdk) == MOVRA_STATUS_OK);
  run_generation(sdk, 2);
  if (atomic_load(&failed_jobs) != 2)
    fprintf(stderr, "%s: %d failed jobs in two generations\n", operator_id, atomic_load(&failed_jobs));
  CHECK(atomic_load(&failed_jobs) == 2);

  CHECK(movra_sdk_request_stop(sdk) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_join(sdk) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_topic_unsubscribe(sdk, &progress) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_topic_unsubscribe(sdk, &calibration) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
}

int main(void) {
  CHECK(pkg_seam_begin() != NULL);
  CHECK(pkg_seam_write_stub_zip_with("failing.zip", 0, "fit", "fail") == 1);
  movra_package_archive_install_args install = MOVRA_PACKAGE_ARCHIVE_INSTALL_ARGS_INIT;
  install.domain = text("glove");
  install.input_archive = text(pkg_seam_scratch_path("failing.zip"));
  movra_owned_json report = MOVRA_OWNED_JSON_INIT;
  CHECK(movra_algorithm_packages_install_from_archive(&install, &report) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_owned_json_destroy(&report) == MOVRA_STATUS_OK);

  fail_once_per_generation("op", "");
  fail_once_per_generation("forced", "\"capture\":{\"force\":true},");

  pkg_seam_end();
  return check_exit_code();
}
