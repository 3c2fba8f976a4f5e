/* Two programs on one data home, each calibrating a glove of its own through
 * the C interface, while the stand-in hand library takes 5 s to create each
 * engine: every calibration is saved and activated. The programs take turns:
 * each one starts its next calibration once the other is inside the library's
 * creation of the engine its last calibration activates (read from the
 * other's stand-in trace), so every save lands while the other program
 * creates a route. Both calibrate twice from one capture.
 *
 * The test program runs itself twice as those two programs ("program 0" and
 * "program 1"), on the data home and the installed package it prepared.
 * Proves C10 (docs/stores.md). */
#include <stddef.h>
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
int pkg_seam_write_stub_zip_with(const char* relative, int nocal, const char* key, const char* value);
int pkg_seam_home_file_count(const char* relative);
int cal_seam_hold_calibrations(void);
int cal_seam_release_calibrations(void);
int pkg_seam_start_program(int index, const char* program, const char* argument);
int pkg_seam_wait_program(int index);

enum { kTurns = 4, kDeadlineMs = 120000 };

static char json[16384];
static char trace[1 << 16];
static awaited_request_box awaited = AWAITED_REQUEST_BOX_INIT;

static void on_capture_progress(const movra_topic_record* record, void* user_data) {
  (void)user_data;
  note_awaited_request(&awaited, record);
}

/* How often the library of the program whose stand-in trace is `path` has
 * begun to create a calibrated engine. */
static int engine_creations(const char* path) {
  return occurrences(read_text_file(path, trace, sizeof trace), " enter mh_engine_create\n");
}

/* A capture of the glove `name` completed: frames written and each stage
 * that awaits its confirmation confirmed. 1 on success. */
static int capture(movra_sdk_handle sdk, const char* name, const char* source, movra_session_handle* out) {
  movra_glove_device_selector glove = MOVRA_GLOVE_DEVICE_SELECTOR_INIT;
  glove.name = text(name);
  movra_capture_start_args args = MOVRA_CAPTURE_START_ARGS_INIT;
  args.package_ids_json = text("[\"stub.hand\"]");
  args.operator_id = text("op");
  args.side = MOVRA_CAPTURE_SIDE_RIGHT;
  args.force = 1;
  movra_subscription_handle progress =
      subscribe_topic(sdk, "glove.capture.progress", source, NULL, on_capture_progress);
  if (progress == 0 || movra_glove_start_capture(sdk, &glove, &args, out) != MOVRA_STATUS_OK ||
      !start_instance(sdk) || movra_sdk_run_background(sdk) != MOVRA_STATUS_OK) {
    fprintf(stderr, "capture start: %s\n", last_error());
    return 0;
  }
  char confirmed[sizeof awaited.request] = "";
  movra_status captured = MOVRA_STATUS_NO_VALUE;
  for (int i = 0; i < kDeadlineMs && captured == MOVRA_STATUS_NO_VALUE; ++i) {
    (void)write_hand_frame(sdk, source, i);
    char request[sizeof awaited.request];
    newest_awaited_request(&awaited, request);
    if (request[0] != '\0' && strcmp(request, confirmed) != 0) {
      (void)movra_capture_session_confirm(sdk, *out, request, strlen(request));
      memcpy(confirmed, request, sizeof confirmed);
    }
    movra_json_output_buffer output = MOVRA_JSON_OUTPUT_BUFFER_INIT(json, sizeof json - 1);
    captured = movra_capture_session_result(sdk, *out, &output);
    if (captured == MOVRA_STATUS_NO_VALUE) pause_ms(1);
  }
  if (captured != MOVRA_STATUS_OK) fprintf(stderr, "capture: %d %s\n", (int)captured, last_error());
  CHECK(movra_sdk_topic_unsubscribe(sdk, &progress) == MOVRA_STATUS_OK);
  return captured == MOVRA_STATUS_OK;
}

/* An instance with the external right glove `name` and its hand target
 * "robot" running the stand-in package, or 0. */
static movra_sdk_handle create_glove_instance(const char* name) {
  char config[1024];
  snprintf(config, sizeof config,
           "{\"devices\":[{\"type\":\"glove\",\"name\":\"%s\",\"side\":\"right\","
           "\"connection\":{\"kind\":\"external\"}}],"
           "\"targets\":[{\"type\":\"hand\",\"name\":\"robot\",\"side\":\"right\","
           "\"source\":{\"type\":\"glove\",\"name\":\"%s\"},\"algorithms\":[{\"id\":\"stub.hand\"}]}],"
           "\"algorithms\":{\"calibration\":{\"interaction\":\"external\",\"operator_id\":\"op\"}}}",
           name, name);
  return create_instance(config);
}

/* A calibration of "robot" from the completed capture, waited for: its
 * status, the records (or nothing) in json, the failure's text and details
 * in failure and failure_details. */
static char failure[4096];
static char failure_details[4096];
static movra_status calibrate(movra_sdk_handle sdk, movra_session_handle captured) {
  movra_session_handle calibration = 0;
  const movra_status started = start_output_calibration(sdk, captured, "robot", &calibration);
  json[0] = '\0';
  if (started != MOVRA_STATUS_OK) return started;
  movra_json_output_buffer output = MOVRA_JSON_OUTPUT_BUFFER_INIT(json, sizeof json - 1);
  const movra_status done = movra_calibration_session_wait(sdk, calibration, &output);
  json[done == MOVRA_STATUS_OK ? output.length : 0] = '\0';
  snprintf(failure, sizeof failure, "%s", done == MOVRA_STATUS_OK ? "" : last_error());
  snprintf(failure_details, sizeof failure_details, "%s",
           done == MOVRA_STATUS_OK ? "" : last_error_details());
  CHECK(movra_calibration_session_release(sdk, &calibration) == MOVRA_STATUS_OK);
  return done;
}

static void finish(movra_sdk_handle sdk, movra_session_handle captured) {
  CHECK(movra_capture_session_release(sdk, &captured) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_request_stop(sdk) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_join(sdk) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
}

/* A save refused because another process holds the store keeps the
 * capture: the same capture session calibrates again once it lets go. */
static void retry_from_the_same_capture(void) {
  movra_sdk_handle sdk = create_glove_instance("c");
  if (sdk == 0) return;
  movra_session_handle captured = 0;
  CHECK(capture(sdk, "c", "glove.c.right", &captured));
  CHECK(cal_seam_hold_calibrations());
  CHECK(calibrate(sdk, captured) == MOVRA_STATUS_INTERNAL);
  CHECK(strstr(failure, "calibration store I/O failed: lock file ") == failure);
  CHECK(strstr(failure, "/glove/.calibrations.lock is held by another process") != NULL);
  CHECK(strstr(failure_details, "\"code\":\"persistence\"") != NULL);
  CHECK(cal_seam_release_calibrations() == 0);
  const movra_status again = calibrate(sdk, captured);
  if (again != MOVRA_STATUS_OK) fprintf(stderr, "again: %d %s\n", (int)again, failure);
  CHECK(again == MOVRA_STATUS_OK);
  CHECK(strstr(json, "\"source\":\"glove.c.right\"") != NULL);
  finish(sdk, captured);
}

/* One of the two programs: its glove, its capture and its turns. */
static int run_program(int self, const char* own_trace, const char* other_trace) {
  if (setenv("MH_STUB_TRACE", own_trace, 1) != 0) return 1;
  const char* name = self == 0 ? "a" : "b";
  char source[64];
  snprintf(source, sizeof source, "glove.%s.right", name);
  movra_sdk_handle sdk = create_glove_instance(name);
  if (sdk == 0) return 1;
  movra_session_handle captured = 0;
  CHECK(capture(sdk, name, source, &captured));
  int saved = 0;
  for (int turn = self; turn < kTurns && captured != 0; turn += 2) {
    /* The other program's calibrations so far, each activated by one
     * engine creation: wait until it has begun the last one. */
    const int others = (turn + self) / 2;
    for (int waited = 0; engine_creations(other_trace) < others && waited < kDeadlineMs; waited += 5) {
      pause_ms(5);
    }
    CHECK(engine_creations(other_trace) >= others);
    const movra_status done = calibrate(sdk, captured);
    if (done != MOVRA_STATUS_OK) {
      fprintf(stderr, "program %d, turn %d: %d %s %s\n", self, turn, (int)done, failure, failure_details);
    } else if (strstr(json, source) != NULL) {
      ++saved;
    }
  }
  CHECK(saved == kTurns / 2);
  finish(sdk, captured);
  return check_exit_code();
}

int main(int argc, char** argv) {
  if (argc == 3) { /* one of the two programs */
    const int self = atoi(argv[1]);
    char own[4096];
    char other[4096];
    snprintf(own, sizeof own, "%s/trace-%d", argv[2], self);
    snprintf(other, sizeof other, "%s/trace-%d", argv[2], 1 - self);
    return run_program(self, own, other);
  }

  if (pkg_seam_begin() == NULL) return 1;
  CHECK(pkg_seam_write_stub_zip_with("slow.zip", 0, "delay_ms.mh_engine_create", "5000"));
  CHECK(install_scratch_archive("slow.zip"));
  retry_from_the_same_capture();
  /* Each program finds its own trace and the other's in the scratch folder. */
  char scratch[4096];
  snprintf(scratch, sizeof scratch, "%s", pkg_seam_scratch_path(""));
  for (int k = 0; k < 2; ++k) CHECK(pkg_seam_start_program(k, argv[0], scratch));
  for (int k = 0; k < 2; ++k) {
    const int code = pkg_seam_wait_program(k);
    if (code != 0) fprintf(stderr, "program %d: exit code %d\n", k, code);
    CHECK(code == 0);
  }
  /* A record folder per glove and one of the store tool's, each with its
   * "record.yaml", its artifact and its "generation", and nothing left of
   * the saves. */
  CHECK(pkg_seam_home_file_count("glove/calibrations") == 12);
  pkg_seam_end();
  return check_exit_code();
}
