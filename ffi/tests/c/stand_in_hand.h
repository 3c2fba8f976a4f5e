/* What the C programs over the stand-in hand package share: an instance
 * made from a configuration, one hand frame written to an external glove's
 * "glove.input", a capture stage confirmed through "glove.capture.action",
 * the installation of a package archive the package seam wrote, and the
 * reading of topic values. */
#ifndef MOVRA_TESTS_C_STAND_IN_HAND_H
#define MOVRA_TESTS_C_STAND_IN_HAND_H

#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "movra/movra.h"
#include "sdk_helpers.h"

const char* pkg_seam_scratch_path(const char* relative);

/* One frame of `source` at the runtime's clock, the thumb's x moving with
 * `i`. */
static inline movra_status write_hand_frame(movra_sdk_handle sdk, const char* source, int i) {
  char frame[512];
  snprintf(frame, sizeof frame,
           "{\"thumb\":[[%g,0,0],[0,0,0,1]],\"index\":[[0,0.1,0],[0,0,0,1]],\"middle\":[[0,0,0.1],[0,0,0,1]],"
           "\"ring\":[[0,0,0],[0,0,0,1]],\"pinky\":[[0,0,0],[0,0,0,1]]}",
           0.01 * (i % 10));
  movra_topic_write write = MOVRA_TOPIC_WRITE_INIT;
  write.topic = text("glove.input");
  write.source = text(source);
  write.value = text(frame);
  return movra_sdk_topic_set(sdk, &write);
}

/* The record's value as a C string in `out` (cut to `size` - 1 bytes). */
static inline void copy_topic_record(const movra_topic_record* record, char* out, size_t size) {
  const size_t n = record->length < size - 1 ? record->length : size - 1;
  memcpy(out, record->data, n);
  out[n] = '\0';
}

/* The text between the quotes after `key` in `text` into `out` ("" when
 * absent). */
static inline void quoted_after(const char* text, const char* key, char* out, size_t size) {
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

/* The request id of the stage a "glove.capture.progress" value shows
 * awaiting its confirmation, into `out` ("" when it shows none). */
static inline void awaited_request_id(const movra_topic_record* record, char* out, size_t size) {
  char copy[4096];
  copy_topic_record(record, copy, sizeof copy);
  out[0] = '\0';
  const char* awaiting = strstr(copy, "\"state\":\"awaiting_confirmation\"");
  if (awaiting != NULL) quoted_after(awaiting, "\"request_id\":\"", out, size);
}

/* The newest stage request that awaits its confirmation: written by a
 * "glove.capture.progress" callback, read by the thread that answers. */
typedef struct {
  atomic_flag lock;
  char request[128];
} awaited_request_box;
#define AWAITED_REQUEST_BOX_INIT \
  { ATOMIC_FLAG_INIT, "" }

/* Keeps the request `record` shows awaiting its confirmation, if any. */
static inline void note_awaited_request(awaited_request_box* box, const movra_topic_record* record) {
  char request[sizeof box->request];
  awaited_request_id(record, request, sizeof request);
  if (request[0] == '\0') return;
  while (atomic_flag_test_and_set(&box->lock)) {
  }
  memcpy(box->request, request, sizeof request);
  atomic_flag_clear(&box->lock);
}

/* The newest awaited request into `out` (of sizeof box->request bytes; ""
 * for none). */
static inline void newest_awaited_request(awaited_request_box* box, char* out) {
  while (atomic_flag_test_and_set(&box->lock)) {
  }
  memcpy(out, box->request, sizeof box->request);
  atomic_flag_clear(&box->lock);
}

/* Starts a capture of the right glove "main" for the stand-in package and
 * the operator "op"; with `force`, every stage is captured anew. */
static inline movra_status start_stub_capture(movra_sdk_handle sdk, int force,
                                              movra_session_handle* capture) {
  movra_glove_device_selector glove = MOVRA_GLOVE_DEVICE_SELECTOR_INIT;
  glove.name = text("main");
  movra_capture_start_args args = MOVRA_CAPTURE_START_ARGS_INIT;
  args.package_ids_json = text("[\"stub.hand\"]");
  args.operator_id = text("op");
  args.side = MOVRA_CAPTURE_SIDE_RIGHT;
  args.force = (uint8_t)(force != 0);
  return movra_glove_start_capture(sdk, &glove, &args, capture);
}

/* Starts a calibration of the one output `name` from the completed
 * `capture`. */
static inline movra_status start_output_calibration(movra_sdk_handle sdk, movra_session_handle capture,
                                                    const char* name, movra_session_handle* calibration) {
  movra_glove_output_selector output = MOVRA_GLOVE_OUTPUT_SELECTOR_INIT;
  output.name = text(name);
  movra_calibration_start_args args = MOVRA_CALIBRATION_START_ARGS_INIT;
  args.targets = &output;
  args.target_count = 1;
  return movra_glove_start_calibration(sdk, capture, &args, calibration);
}

/* Confirms the capture stage of `source` that awaits `request_id`. */
static inline movra_status confirm_capture_request(movra_sdk_handle sdk, const char* source,
                                                   const char* request_id) {
  char action[256];
  snprintf(action, sizeof action, "{\"action\":\"confirm\",\"request_id\":\"%s\"}", request_id);
  movra_topic_write write = MOVRA_TOPIC_WRITE_INIT;
  write.topic = text("glove.capture.action");
  write.source = text(source);
  write.value = text(action);
  return movra_sdk_topic_set(sdk, &write);
}

/* Installs <scratch>/<relative> into the data domain "glove": 1 on success. */
static inline int install_scratch_archive(const char* relative) {
  movra_package_archive_install_args install = MOVRA_PACKAGE_ARCHIVE_INSTALL_ARGS_INIT;
  install.domain = text("glove");
  install.input_archive = text(pkg_seam_scratch_path(relative));
  movra_owned_json report = MOVRA_OWNED_JSON_INIT;
  if (movra_algorithm_packages_install_from_archive(&install, &report) != MOVRA_STATUS_OK) return 0;
  return movra_sdk_owned_json_destroy(&report) == MOVRA_STATUS_OK;
}

/* An instance of an external glove "main"/right whose hand target "robot"
 * runs the package `package_id`. */
static inline movra_status create_with_package(const char* package_id, movra_sdk_handle* sdk) {
  char config[1024];
  snprintf(config, sizeof config,
           "{\"devices\":[{\"type\":\"glove\",\"name\":\"main\",\"side\":\"right\","
           "\"connection\":{\"kind\":\"external\"}}],"
           "\"targets\":[{\"type\":\"hand\",\"name\":\"robot\",\"side\":\"right\","
           "\"source\":{\"type\":\"glove\",\"name\":\"main\"},\"algorithms\":[{\"id\":\"%s\"}]}]}",
           package_id);
  return create_from_config(config, sdk);
}

#endif
