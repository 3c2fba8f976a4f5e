/* answer_capture: captures and calibrates a glove's output from the host.
 *
 *   answer_capture CONFIG.json PACKAGE_ID [OPERATOR]
 *
 * Creates an instance from the configuration, starts a capture session for
 * its one glove with the package PACKAGE_ID (before the gloves start, so the
 * automatic capture does not start), starts the gloves with a background
 * runner, and answers the session from its snapshots: each stage that waits
 * for a confirmation is confirmed, until the capture has ended. Then it fits
 * the calibration of the glove's first target from that capture, waits for
 * it, prints the stored records and stops and destroys the instance. */
#define _POSIX_C_SOURCE 200809L
#include <movra/movra.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "../printable.h"

/* A refusal prints the last error, and its details when it has some. */
static int failed(movra_status status, const char* what) {
  if (status == MOVRA_STATUS_OK) return 0;
  print_refusal("answer_capture", what, status);
  return 1;
}

/* Copies the string value of `key` in a JSON text of the SDK: its first
 * occurrence, or with `last` its last one; 0 when the key is absent or its
 * value is not a string (null). */
static int find_text(const char* json, const char* key, int last, char* out, size_t capacity) {
  char pattern[64];
  snprintf(pattern, sizeof pattern, "\"%s\":", key);
  const char* at = strstr(json, pattern);
  for (const char* next = at; last && next != NULL; next = strstr(next + 1, pattern)) at = next;
  if (at == NULL || at[strlen(pattern)] != '"') return 0;
  at += strlen(pattern) + 1;
  const size_t length = strcspn(at, "\"");
  if (length >= capacity) return 0;
  memcpy(out, at, length);
  out[length] = '\0';
  return 1;
}

/* Answers the capture until it has ended; returns its final state. */
static int answer(movra_sdk_handle sdk, movra_session_handle capture, char* state, size_t capacity) {
  static char snapshot[1 << 16], shown[1 << 18];
  char next_action[32] = "", request_id[128] = "", stage[128] = "", confirmed[128] = "";
  /* A stage collects its samples from the glove's frames; a bounded number
   * of 20 ms pauses (ten minutes) ends a capture that never finishes. */
  for (int round = 0; round < 30000; ++round) {
    movra_json_output_buffer output = MOVRA_JSON_OUTPUT_BUFFER_INIT(snapshot, sizeof snapshot - 1);
    if (failed(movra_capture_session_snapshot(sdk, capture, &output), "snapshot")) return 1;
    snapshot[output.length] = '\0';
    /* The keys are sorted at every level: each stage of "stage_progress"
     * has a "state" too, and the session's own "state" is the last key of
     * the object. "next_action", "request_id" and "current_stage" occur
     * once, at the top level. */
    if (!find_text(snapshot, "state", 1, state, capacity) ||
        !find_text(snapshot, "next_action", 0, next_action, sizeof next_action)) {
      fprintf(stderr, "answer_capture: unexpected snapshot %s\n",
              printable(snapshot, strlen(snapshot), shown, sizeof shown));
      return 1;
    }
    if (strcmp(state, "running") != 0) return 0; /* "completed", "failed" or "cancelled" */
    /* "confirm": the current stage waits for the operator to begin it;
     * "collecting": it is gathering its samples. */
    if (strcmp(next_action, "confirm") == 0 &&
        find_text(snapshot, "request_id", 0, request_id, sizeof request_id) &&
        strcmp(request_id, confirmed) != 0) {
      find_text(snapshot, "current_stage", 0, stage, sizeof stage);
      printf("confirming stage %s\n", printable(stage, strlen(stage), shown, sizeof shown));
      fflush(stdout);
      const movra_status status = movra_capture_session_confirm(sdk, capture, request_id, strlen(request_id));
      /* Stale: the stage moved on meanwhile; the next snapshot tells. */
      if (status != MOVRA_STATUS_STALE && failed(status, "confirm")) return 1;
      snprintf(confirmed, sizeof confirmed, "%s", request_id);
    }
    const struct timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  fprintf(stderr, "answer_capture: the capture did not end\n");
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: answer_capture CONFIG.json PACKAGE_ID [OPERATOR]\n");
    return 2;
  }
  const char* operator_id = argc > 3 ? argv[3] : "default";
  static char config[1 << 16];
  FILE* file = fopen(argv[1], "rb");
  const size_t config_length = file != NULL ? fread(config, 1, sizeof config, file) : 0;
  if (file != NULL) fclose(file);

  movra_sdk_handle sdk = 0;
  const char* version = movra_sdk_version();
  const movra_create_args args = MOVRA_CREATE_ARGS_INIT(config, config_length, version, strlen(version));
  if (failed(movra_sdk_create(&args, &sdk), "create")) return 1;

  /* The one glove's side and its first target's name, from the glove's
   * {"type","name","side","source_id","targets":[{"type","name",...}]}. */
  char info[4096], side[16] = "", output_name[128] = "";
  const movra_glove_device_selector glove = MOVRA_GLOVE_DEVICE_SELECTOR_INIT;
  movra_json_output_buffer output = MOVRA_JSON_OUTPUT_BUFFER_INIT(info, sizeof info - 1);
  int status = failed(movra_glove_device_info(sdk, &glove, &output), "device info");
  if (!status) {
    info[output.length] = '\0';
    const char* targets = strstr(info, "\"targets\":[");
    if (!find_text(info, "side", 0, side, sizeof side) || targets == NULL ||
        !find_text(targets, "name", 0, output_name, sizeof output_name)) {
      char shown[4 * sizeof info];
      fprintf(stderr, "answer_capture: the glove has no side or no named target: %s\n",
              printable(info, strlen(info), shown, sizeof shown));
      status = 1;
    }
  }

  movra_session_handle capture = 0, calibration = 0;
  char packages[256];
  snprintf(packages, sizeof packages, "[\"%s\"]", argv[2]);
  movra_capture_start_args start = MOVRA_CAPTURE_START_ARGS_INIT;
  start.package_ids_json = (movra_bytes){packages, strlen(packages)};
  start.operator_id = (movra_bytes){operator_id, strlen(operator_id)};
  start.side = strcmp(side, "left") == 0 ? MOVRA_CAPTURE_SIDE_LEFT : MOVRA_CAPTURE_SIDE_RIGHT;
  if (!status) status = failed(movra_glove_start_capture(sdk, &glove, &start, &capture), "start capture");
  if (!status) status = failed(movra_sdk_start(sdk), "start");
  if (!status) {
    status = failed(movra_sdk_run_background(sdk), "run in the background");
    const int running = !status;
    char state[32] = "";
    if (!status) status = answer(sdk, capture, state, sizeof state);
    if (!status) printf("capture %s\n", state);
    if (!status && strcmp(state, "completed") != 0) status = 1;

    /* The output is named by its target's configured name. */
    movra_glove_output_selector target = MOVRA_GLOVE_OUTPUT_SELECTOR_INIT;
    target.name = (movra_bytes){output_name, strlen(output_name)};
    movra_calibration_start_args fit = MOVRA_CALIBRATION_START_ARGS_INIT;
    fit.targets = &target;
    fit.target_count = 1;
    if (!status)
      status = failed(movra_glove_start_calibration(sdk, capture, &fit, &calibration), "calibrate");
    static char records[1 << 14], shown[4 * sizeof records];
    output = (movra_json_output_buffer)MOVRA_JSON_OUTPUT_BUFFER_INIT(records, sizeof records);
    if (!status) status = failed(movra_calibration_session_wait(sdk, calibration, &output), "calibration");
    if (!status) printf("calibration records %s\n", printable(records, output.length, shown, sizeof shown));

    if (running) {
      movra_status stopped = movra_sdk_request_stop(sdk);
      if (stopped == MOVRA_STATUS_OK) stopped = movra_sdk_join(sdk);
      status |= failed(stopped, "end the runner");
    }
    status |= failed(movra_sdk_stop(sdk), "stop");
  }
  if (calibration != 0) status |= failed(movra_calibration_session_release(sdk, &calibration), "release");
  if (capture != 0) status |= failed(movra_capture_session_release(sdk, &capture), "release");
  status |= failed(movra_sdk_destroy(&sdk), "destroy");
  return status;
}
