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
#include "stand_in_hand.h"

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
/* The newest stage request id that awaits confirmation. */
static awaited_request_box awaited = AWAITED_REQUEST_BOX_INIT;
/* Failed calibration jobs seen, one per calibration session, and the
 * session of the newest one. */
static atomic_int failed_jobs;
static char failed_session[128];

static void on_capture_progress(const movra_topic_record* record, void* user_data) {
  (void)user_data;
  note_awaited_request(&awaited, record);
}

static void on_calibration_progress(const movra_topic_record* record, void* user_data) {
  (void)user_data;
  char copy[4096];
  copy_topic_record(record, copy, sizeof copy);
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

/* Confirms the stage that awaits it, once per request. */
static void answer_capture(movra_sdk_handle sdk, char* confirmed, size_t size) {
  char request[sizeof awaited.request];
  newest_awaited_request(&awaited, request);
  if (request[0] == '\0' || strcmp(request, confirmed) == 0) return;
  /* A stale request is refused, which is fine. */
  (void)confirm_capture_request(sdk, "glove.main.right", request);
  snprintf(confirmed, size, "%s", request);
}

/* Frames, answering the capture, until `failures` jobs have failed (with a
 * generous deadline), then kFramesAfterFailure more. */
static void run_generation(movra_sdk_handle sdk, int failures) {
  char confirmed[128] = "";
  int i = 0;
  for (; i < 30000 && atomic_load(&failed_jobs) < failures; ++i) {
    CHECK(write_hand_frame(sdk, "glove.main.right", i) == MOVRA_STATUS_OK);
    answer_capture(sdk, confirmed, sizeof confirmed);
    pause_ms(2);
  }
  CHECK(atomic_load(&failed_jobs) >= failures);
  for (int k = 0; k < kFramesAfterFailure; ++k, ++i) {
    CHECK(write_hand_frame(sdk, "glove.main.right", i) == MOVRA_STATUS_OK);
    answer_capture(sdk, confirmed, sizeof confirmed);
    pause_ms(20);
  }
}

static movra_subscription_handle subscribe(movra_sdk_handle sdk, const char* topic, const char* target,
                                           movra_topic_callback callback) {
  const movra_subscription_handle subscription =
      subscribe_topic(sdk, topic, "glove.main.right", target, callback);
  CHECK(subscription != 0);
  return subscription;
}

static void fail_once_per_generation(const char* operator_id, const char* capture) {
  atomic_store(&failed_jobs, 0);
  failed_session[0] = '\0';
  awaited.request[0] = '\0';
  char config[1024];
  snprintf(config, sizeof config, kConfigFormat, capture, operator_id);
  movra_sdk_handle sdk = create_instance(config);
  CHECK(sdk != 0);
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
  CHECK(install_scratch_archive("failing.zip"));

  fail_once_per_generation("op", "");
  fail_once_per_generation("forced", "\"capture\":{\"force\":true},");

  pkg_seam_end();
  return check_exit_code();
}
