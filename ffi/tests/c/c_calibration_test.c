/* The calibration session functions from C: a session started from a
 * completed capture for the output "robot", its snapshot while it runs, wait
 * and result once the stand-in service has stored its record, cancel, the
 * handles, the matching of outputs against the capture's targets with its
 * selection details, and the argument checks with their texts. The capture
 * and calibration services are the stand-in ones the seam lends. */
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
int cap_seam_install(void);
void cap_seam_uninstall(void);
void cap_seam_feed(const char* source);
int cap_seam_set_targets(const char* const* targets, size_t count);
void cap_seam_calibration_service(int present);
void cal_seam_finish_all(double created_at);

/* The layout is pinned at compile time: eight bytes ahead of the pointer, the pointer at 8 and the
   count at 16, 24 in all. A member added or reordered in the header stops the build here, before a
   C caller could pass a struct the library reads differently. */
_Static_assert(sizeof(movra_calibration_start_args) == 24, "start args size");
_Static_assert(offsetof(movra_calibration_start_args, targets) == 8, "start args targets");
_Static_assert(offsetof(movra_calibration_start_args, target_count) == 16, "start args count");

/* One external glove and no hand targets: the outputs that calibration can select come from the
   list main gives to cap_seam_set_targets, not from this configuration. */
static const char kConfig[] =
    "{\"devices\":["
    "{\"type\":\"glove\",\"name\":\"main\",\"side\":\"right\",\"connection\":{\"kind\":\"external\"}}]}";
static const char kSource[] = "glove.main.right";

/* Shared scratch for every JSON read. Calls are offered one byte less than its size so that a
   terminator always fits, and each read overwrites the last, so a text must be checked before the
   next call that fills it. */
static char json[16384];

static movra_sdk_handle create_sdk(void) {
  const movra_create_args args = MOVRA_CREATE_ARGS_INIT(kConfig, sizeof kConfig - 1, "1.0", 3);
  movra_sdk_handle sdk = 0;
  CHECK(movra_sdk_create(&args, &sdk) == MOVRA_STATUS_OK);
  return sdk;
}

/* Compares the whole details text, so a wrong workflow name or an unexpected missing requirement
   fails as well as a wrong code. It reads the last error, so it belongs directly after the call
   being checked. */
static int has_code(const char* code) {
  char wanted[256];
  snprintf(wanted, sizeof wanted,
           "{\"type\":\"workflow\",\"workflow\":\"calibration_session\",\"code\":\"%s\",\"missing_"
           "requirements\":[]}",
           code);
  const char* got = last_error_details();
  if (strcmp(got, wanted) != 0) fprintf(stderr, "details: %s\n  wanted: %s\n", got, wanted);
  return strcmp(got, wanted) == 0;
}

/* A capture session run to completion: confirm each stage, feed it. */
static movra_session_handle completed_capture(movra_sdk_handle sdk) {
  movra_session_handle capture = 0;
  CHECK(start_stub_capture(sdk, 1, &capture) == MOVRA_STATUS_OK);
  /* Each round takes one snapshot and one step, either a confirmation or a feed. The bound ends
     the loop even if the session never completes; the handle is returned either way, and a
     calibration start on an unfinished capture is then refused. */
  for (int round = 0; round < 10; ++round) {
    movra_json_output_buffer output = MOVRA_JSON_OUTPUT_BUFFER_INIT(json, sizeof json - 1);
    if (movra_capture_session_snapshot(sdk, capture, &output) != MOVRA_STATUS_OK) break;
    json[output.length] = '\0';
    /* The closing bracket before and the brace after tie the match to the session's own state at
       the end of the object, so a single completed stage does not end the loop early. */
    if (strstr(json, "],\"state\":\"completed\"}") != NULL) break;
    if (strstr(json, "\"next_action\":\"confirm\"") != NULL) {
      /* The search starts at "remaining_stages" because members are in byte order and the
         session's own request id follows it; a request id nested in an earlier member is passed
         over. */
      const char* at =
          strstr(strstr(json, "\"remaining_stages\":"), "\"request_id\":\"") + strlen("\"request_id\":\"");
      /* Zero-filled, and at most 63 characters are copied, so the id is terminated whatever its
         length. */
      char id[64] = {0};
      for (size_t n = 0; at[n] != '"' && n + 1 < sizeof id; ++n) id[n] = at[n];
      CHECK(movra_capture_session_confirm(sdk, capture, id, strlen(id)) == MOVRA_STATUS_OK);
    } else {
      cap_seam_feed(kSource);
    }
  }
  return capture;
}

static movra_glove_output_selector output(const char* name) {
  movra_glove_output_selector selector = MOVRA_GLOVE_OUTPUT_SELECTOR_INIT;
  selector.name = text(name);
  return selector;
}

/* Hands pointer and count on unchecked, so that combinations such as a null pointer with a huge
   count reach the library's own checks. */
static movra_status start(movra_sdk_handle sdk, movra_session_handle capture,
                          const movra_glove_output_selector* targets, size_t count,
                          movra_session_handle* out) {
  movra_calibration_start_args args = MOVRA_CALIBRATION_START_ARGS_INIT;
  args.targets = targets;
  args.target_count = count;
  return movra_glove_start_calibration(sdk, capture, &args, out);
}

/* Snapshot, result and wait share one signature, so one helper serves all three. On any status but
   OK, json becomes the empty string and cannot show an earlier answer, while the length is still
   passed back as the call left it. */
static movra_status read_json(movra_status (*call)(movra_sdk_handle, movra_session_handle,
                                                   movra_json_output_buffer*),
                              movra_sdk_handle sdk, movra_session_handle session, size_t* length) {
  movra_json_output_buffer out = MOVRA_JSON_OUTPUT_BUFFER_INIT(json, sizeof json - 1);
  const movra_status status = call(sdk, session, &out);
  json[status == MOVRA_STATUS_OK ? out.length : 0] = '\0';
  if (length != NULL) *length = out.length;
  return status;
}

/* Takes one session from running to completed, then tests its handles, then cancels a second
   session. The order matters: the later steps reuse the session and handle variables the earlier
   ones leave behind. */
static void check_session_round(movra_sdk_handle sdk, movra_session_handle capture) {
  const movra_glove_output_selector robot = output("robot");
  movra_session_handle session = 0;
  const movra_status started = start(sdk, capture, &robot, 1, &session);
  if (started != MOVRA_STATUS_OK) fprintf(stderr, "start: %d %s\n", (int)started, last_error());
  CHECK(started == MOVRA_STATUS_OK);
  /* Shifting by 56 leaves the top byte of the 64-bit handle, which is 0xC1 for a calibration
     session; the retained handle below must carry it too. */
  CHECK((session >> 56) == 0xC1);

  CHECK(read_json(movra_calibration_session_snapshot, sdk, session, NULL) == MOVRA_STATUS_OK);
  CHECK(strcmp(json,
               "{\"state\":\"running\",\"jobs\":[{\"target\":\"hand.robot.right\",\"state\":\"pending\","
               "\"failure\":null}]}") == 0);
  /* 99 cannot be mistaken for the expected 0, so the check below passes only if a length was
     really written back. */
  size_t length = 99;
  CHECK(read_json(movra_calibration_session_result, sdk, session, &length) == MOVRA_STATUS_NO_VALUE);
  CHECK(length == 0);
  /* A null buffer of capacity 0 asks for the size: the call fails, yet reports the bytes needed,
     without a terminator. */
  movra_json_output_buffer sizing = MOVRA_JSON_OUTPUT_BUFFER_INIT(NULL, 0);
  CHECK(movra_calibration_session_snapshot(sdk, session, &sizing) == MOVRA_STATUS_BUFFER_TOO_SMALL);
  CHECK(sizing.length == strlen("{\"state\":\"running\",\"jobs\":[{\"target\":\"hand.robot.right\",\"state\":"
                                "\"pending\",\"failure\":null}]}"));

  /* This thread is the one that ends the pending job, so it must do so before it calls wait. The
     1234.5 given here comes back as the record's "created_at". */
  cal_seam_finish_all(1234.5);
  CHECK(read_json(movra_calibration_session_wait, sdk, session, &length) == MOVRA_STATUS_OK);
  CHECK(strcmp(json,
               "[{\"record_id\":\"record-1\",\"source\":\"glove.main.right\",\"target\":\"hand.robot.right\","
               "\"created_at\":1234.5}]") == 0);
  CHECK(length == strlen(json));
  /* Wait does not use up the records: result still returns them afterwards. */
  CHECK(read_json(movra_calibration_session_result, sdk, session, NULL) == MOVRA_STATUS_OK);
  CHECK(strstr(json, "\"target\":\"hand.robot.right\"") != NULL);
  CHECK(read_json(movra_calibration_session_snapshot, sdk, session, NULL) == MOVRA_STATUS_OK);
  CHECK(strcmp(json,
               "{\"state\":\"completed\",\"jobs\":[{\"target\":\"hand.robot.right\",\"state\":\"completed\","
               "\"failure\":null}]}") == 0);
  CHECK(movra_calibration_session_cancel(sdk, session) == MOVRA_STATUS_INVALID_STATE);
  CHECK(strcmp(last_error(), "calibration session is already terminal") == 0);

  /* Handles. */
  movra_session_handle second = 0;
  CHECK(movra_calibration_session_retain(sdk, session, &second) == MOVRA_STATUS_OK);
  CHECK(second != session && (second >> 56) == 0xC1);
  CHECK(movra_calibration_session_retain(sdk, session, NULL) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "calibration_session output is null") == 0);
  /* Release zeroes the variable it is given, so a copy is released and session keeps the old value
     for the stale-handle check below. The session itself lives on through second. */
  movra_session_handle first = session;
  CHECK(movra_calibration_session_release(sdk, &first) == MOVRA_STATUS_OK && first == 0);
  CHECK(read_json(movra_calibration_session_result, sdk, second, NULL) == MOVRA_STATUS_OK);
  /* The released value is tried again: it is refused, and a refused release leaves the caller's
     variable as it was. */
  first = session;
  CHECK(movra_calibration_session_release(sdk, &first) == MOVRA_STATUS_INVALID_HANDLE && first == session);
  CHECK(movra_calibration_session_release(sdk, NULL) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "calibration_session pointer is null") == 0);
  /* A capture handle is no calibration handle, nor the reverse. */
  CHECK(movra_calibration_session_cancel(sdk, capture) == MOVRA_STATUS_INVALID_HANDLE);
  /* second is a live calibration handle, so the refusal is about its kind, not about a released
     session. */
  CHECK(start(sdk, second, &robot, 1, &first) == MOVRA_STATUS_INVALID_HANDLE);
  CHECK(movra_calibration_session_release(sdk, &second) == MOVRA_STATUS_OK);

  /* Cancelled before it ended: result and wait report it. */
  CHECK(start(sdk, capture, &robot, 1, &session) == MOVRA_STATUS_OK);
  CHECK(movra_calibration_session_cancel(sdk, session) == MOVRA_STATUS_OK);
  CHECK(movra_calibration_session_cancel(sdk, session) == MOVRA_STATUS_INVALID_STATE);
  /* A cancelled session reports an error rather than NO_VALUE, so a host that polls for the result
     stops instead of waiting for a record that will not come. */
  CHECK(read_json(movra_calibration_session_result, sdk, session, NULL) == MOVRA_STATUS_INTERNAL);
  CHECK(strcmp(last_error(), "calibration session was cancelled") == 0);
  CHECK(has_code("calibration"));
  CHECK(read_json(movra_calibration_session_wait, sdk, session, NULL) == MOVRA_STATUS_INTERNAL);
  CHECK(has_code("calibration"));
  CHECK(movra_calibration_session_release(sdk, &session) == MOVRA_STATUS_OK);
}

/* Refused starts, one after another. other is an instance that does not own the capture, and
   collecting is a session of sdk that has not completed. */
static void check_start_table(movra_sdk_handle sdk, movra_sdk_handle other, movra_session_handle capture,
                              movra_session_handle collecting) {
  const movra_glove_output_selector robot = output("robot");
  /* A nonzero start value shows that a failed call resets the output to 0 and does not merely
     leave it alone. */
  movra_session_handle out = 7;
  /* Arguments and output are both null here, and the message names the output, so that check comes
     first. */
  CHECK(movra_glove_start_calibration(sdk, capture, NULL, NULL) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "calibration session output is null") == 0);
  CHECK(start(sdk, collecting, &robot, 1, &out) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "capture session must complete before calibration starts") == 0);
  CHECK(strcmp(last_error_details(), "") == 0);
  CHECK(out == 0);
  out = 7;
  CHECK(start(other, capture, &robot, 1, &out) == MOVRA_STATUS_INVALID_HANDLE);
  CHECK(out == 0);
  CHECK(movra_glove_start_calibration(sdk, capture, NULL, &out) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "calibration start args is null") == 0);

  /* The count is checked against the ABI maximum before anything is
   * reserved, and the pointer before any element is read. */
  CHECK(start(sdk, capture, NULL, (size_t)1 << 59, &out) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "data length exceeds ABI maximum") == 0);
  CHECK(start(sdk, capture, NULL, (size_t)1 << 58, &out) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "calibration targets are null") == 0);

  /* A count of 0 reaches the service. */
  CHECK(start(sdk, capture, NULL, 0, &out) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "calibration requires at least one target") == 0);
  CHECK(has_code("empty_targets"));
  /* The message names hand.robot.right, not "robot": duplicates are found among the targets the
     selectors resolve to. */
  const movra_glove_output_selector twice[2] = {output("robot"), output("robot")};
  CHECK(start(sdk, capture, twice, 2, &out) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "calibration target hand.robot.right is duplicated") == 0);
  CHECK(has_code("duplicate_target"));
  CHECK(out == 0);

  /* Matching by name only, with the capture's targets as candidates. */
  const movra_glove_output_selector unnamed = output(NULL);
  /* Without a name all five targets match. The candidates keep the order of the list in main,
     "shared" appears once for each side, and the name "~" is shown as "<unnamed>". */
  CHECK(start(sdk, capture, &unnamed, 1, &out) == MOVRA_STATUS_AMBIGUOUS);
  CHECK(strcmp(last_error(), "calibration target selection is ambiguous") == 0);
  CHECK(strcmp(last_error_details(),
               "{\"message\":\"calibration target selection is ambiguous\",\"selector_kind\":\"name\","
               "\"selector_value\":null,\"candidates\":[\"robot\",\"shared\",\"shared\",\"<unnamed>\","
               "\"<unnamed>\"]}") == 0);
  /* Matches hand.shared.left and hand.shared.right; the side is not used to choose between them. */
  const movra_glove_output_selector shared = output("shared");
  CHECK(start(sdk, capture, &shared, 1, &out) == MOVRA_STATUS_AMBIGUOUS);
  const movra_glove_output_selector missing = output("nope");
  CHECK(start(sdk, capture, &missing, 1, &out) == MOVRA_STATUS_NOT_FOUND);
  CHECK(strcmp(last_error(), "calibration target is not part of the completed capture") == 0);
  CHECK(strstr(last_error_details(), "\"selector_value\":\"nope\"") != NULL);

  /* An element is read at the stride of 24 whatever its own size, and
   * decoded with the output selector's checks. */
  movra_glove_output_selector bad[2] = {output("robot"), output("  ")};
  /* Were struct_size the stride, the second element would be looked for 4096 bytes on, outside the
     array. The complaint about an empty name proves that bad[1] was read 24 bytes on, that bad[0]
     was accepted despite its size, and that a name of blanks counts as empty. */
  bad[0].struct_size = 4096;
  CHECK(start(sdk, capture, bad, 2, &out) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "glove output name must not be empty") == 0);
  CHECK(out == 0);
}

int main(void) {
  if (pkg_seam_begin() == NULL) return 1;
  CHECK(pkg_seam_write_stub_zip("stub.zip", (size_t)-1));
  movra_package_archive_install_args install = MOVRA_PACKAGE_ARCHIVE_INSTALL_ARGS_INIT;
  install.domain = text("glove");
  install.input_archive = text(pkg_seam_scratch_path("stub.zip"));
  movra_owned_json report = MOVRA_OWNED_JSON_INIT;
  CHECK(movra_algorithm_packages_install_from_archive(&install, &report) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_owned_json_destroy(&report) == MOVRA_STATUS_OK);

  CHECK(cap_seam_install());
  /* Chosen for the selection checks: "robot" is unique, "shared" exists on both sides, and two
     targets have no name. */
  static const char* const targets[] = {"hand.robot.right", "hand.shared.left", "hand.shared.right",
                                        "hand.~.left", "hand.~.right"};
  CHECK(cap_seam_set_targets(targets, 5));
  movra_sdk_handle sdk = create_sdk();
  movra_sdk_handle other = create_sdk();
  const movra_session_handle capture = completed_capture(sdk);
  check_session_round(sdk, capture);

  /* A capture still collecting. */
  movra_glove_device_selector selector = MOVRA_GLOVE_DEVICE_SELECTOR_INIT;
  movra_capture_start_args args = MOVRA_CAPTURE_START_ARGS_INIT;
  args.package_ids_json = text("[\"stub.hand\"]");
  args.operator_id = text("op");
  args.side = MOVRA_CAPTURE_SIDE_RIGHT;
  args.force = 1;
  /* This session is neither confirmed nor fed, so it stays incomplete while the table runs, and it
     is cancelled straight afterwards. */
  movra_session_handle collecting = 0;
  CHECK(movra_glove_start_capture(sdk, &selector, &args, &collecting) == MOVRA_STATUS_OK);
  check_start_table(sdk, other, capture, collecting);
  CHECK(movra_capture_session_cancel(sdk, collecting) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_destroy(&other) == MOVRA_STATUS_OK);

  /* Without a calibration service. */
  cap_seam_calibration_service(0);
  movra_sdk_handle bare = create_sdk();
  const movra_session_handle bare_capture = completed_capture(bare);
  const movra_glove_output_selector robot = output("robot");
  movra_session_handle out = 0;
  CHECK(start(bare, bare_capture, &robot, 1, &out) == MOVRA_STATUS_UNAVAILABLE);
  CHECK(strcmp(last_error(), "calibration session workflow for glove.main.right is unavailable") == 0);
  CHECK(movra_sdk_destroy(&bare) == MOVRA_STATUS_OK);

  CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
  cap_seam_uninstall();
  pkg_seam_end();
  return check_exit_code();
}
