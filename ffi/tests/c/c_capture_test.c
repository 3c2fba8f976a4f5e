/* The capture session functions from C, on a temporary data home with the
 * stand-in hand package installed through the package functions: a glove's
 * readiness, a session run stage by stage to its completed capture, the
 * handles, the argument checks with their texts, and the result of a
 * cancelled session. The instance has the real glove module; its capture
 * services are the stand-in ones, whose collecting stages the seam feeds. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "movra/movra.h"
#include "sdk_helpers.h"

/* Drives one glove capture through the C API and checks every step by its status, its last error
   text and its JSON. The main function prepares the scratch home, the package and the capture
   services before it creates an instance, then runs four checks in turn on that same instance. The
   helpers that read status, snapshot and result all write into one static buffer, so a check must
   look at the text before the next helper call replaces it. The order of the checks matters: the
   first needs a glove with no stored capture and leaves one behind, and each check ends its own
   sessions so that the next can start on the same glove. */
const char* pkg_seam_begin(void);
void pkg_seam_end(void);
const char* pkg_seam_scratch_path(const char* relative);
int pkg_seam_write_stub_zip(const char* relative, size_t keep);
int cap_seam_install(void);
void cap_seam_without_services(void);
void cap_seam_uninstall(void);
void cap_seam_feed(const char* source);
const char* cap_seam_last_operator(void);
uint64_t cap_seam_calibration_handle(uint64_t sdk);

/* These asserts pin the binary layout for 64-bit pointers and stop the build when a field moves.
   Each text takes 16 bytes, so the ids at 8 put the operator at 24 and the side at 40; the 4-byte
   side puts force at 44, and padding rounds the size up to 48. */
_Static_assert(sizeof(movra_capture_start_args) == 48, "start args size");
_Static_assert(offsetof(movra_capture_start_args, package_ids_json) == 8, "start args ids");
_Static_assert(offsetof(movra_capture_start_args, operator_id) == 24, "start args operator");
_Static_assert(offsetof(movra_capture_start_args, side) == 40, "start args side");
_Static_assert(offsetof(movra_capture_start_args, force) == 44, "start args force");
_Static_assert(sizeof(movra_capture_status_args) == 48, "status args size");
_Static_assert(offsetof(movra_capture_status_args, force) == 44, "status args force");

/* The two gloves sit on opposite sides, which lets the side mismatch case ask the left one for a
   right-hand capture. */
static const char kConfig[] =
    "{\"devices\":["
    "{\"type\":\"glove\",\"name\":\"main\",\"side\":\"right\",\"connection\":{\"kind\":\"external\"}},"
    "{\"type\":\"glove\",\"name\":\"aux\",\"side\":\"left\",\"connection\":{\"kind\":\"external\"}}]}";
/* The name the SDK gives the first glove, made of type, name and side. It has to agree with the
   configuration above, or the fed samples would be meant for another source. */
static const char kSource[] = "glove.main.right";
static const char kIds[] = "[\"stub.hand\"]";

/* Shared by all the JSON helpers and terminated by them, so the checks can use plain string
   functions on it. */
static char json[16384];

/* Returns 0 when creation fails, after recording the failure, so a caller can test the handle
   before going on. The length passed leaves out the terminator that sizeof counts. */
static movra_sdk_handle create_sdk(void) {
  const movra_create_args args = MOVRA_CREATE_ARGS_INIT(kConfig, sizeof kConfig - 1, "1.0", 3);
  movra_sdk_handle sdk = 0;
  const movra_status created = movra_sdk_create(&args, &sdk);
  if (created != MOVRA_STATUS_OK) fprintf(stderr, "create: %d %s\n", (int)created, last_error());
  CHECK(created == MOVRA_STATUS_OK);
  return sdk;
}

static movra_glove_device_selector glove(const char* name) {
  movra_glove_device_selector selector = MOVRA_GLOVE_DEVICE_SELECTOR_INIT;
  selector.name = text(name);
  return selector;
}

/* Compares the complete details text, so an additional member or a non-empty list of missing
   requirements fails too. Call it straight after the refused call, before another call can change
   the last error. */
static int has_workflow_code(const char* workflow, const char* code) {
  char wanted[256];
  snprintf(wanted, sizeof wanted,
           "{\"type\":\"workflow\",\"workflow\":\"%s\",\"code\":\"%s\",\"missing_requirements\":[]}",
           workflow, code);
  const char* got = last_error_details();
  if (strcmp(got, wanted) != 0) fprintf(stderr, "details: %s\n  wanted: %s\n", got, wanted);
  return strcmp(got, wanted) == 0;
}

/* Starts with the fixed package list and operator "op" and hands the status back unchecked, since
   callers use it for refusals as well as for successful starts. */
static movra_status start(movra_sdk_handle sdk, const char* name, uint32_t side, uint8_t force,
                          movra_session_handle* out) {
  movra_glove_device_selector selector = glove(name);
  movra_capture_start_args args = MOVRA_CAPTURE_START_ARGS_INIT;
  args.package_ids_json = text(kIds);
  args.operator_id = text("op");
  args.side = side;
  args.force = force;
  return movra_glove_start_capture(sdk, &selector, &args, out);
}

/* Asks for the right side of the main glove. The force value 7 is one the start call would refuse,
   so an OK status here also shows that the field plays no part. */
static movra_status status_json(movra_sdk_handle sdk) {
  movra_glove_device_selector selector = glove("main");
  movra_capture_status_args args = MOVRA_CAPTURE_STATUS_ARGS_INIT;
  args.package_ids_json = text(kIds);
  args.operator_id = text("op");
  args.side = MOVRA_CAPTURE_SIDE_RIGHT;
  args.force = 7; /* never read */
  /* The library writes no terminator, so one byte is held back for it: with 16384 bytes the
     longest text is 16383, and the zero then lands on the last index. */
  movra_json_output_buffer output = MOVRA_JSON_OUTPUT_BUFFER_INIT(json, sizeof json - 1);
  const movra_status status = movra_glove_capture_status(sdk, &selector, &args, &output);
  /* A failed call leaves an empty string, so text from an earlier call cannot satisfy a later
     search. */
  json[status == MOVRA_STATUS_OK ? output.length : 0] = '\0';
  return status;
}

static movra_status snapshot(movra_sdk_handle sdk, movra_session_handle session) {
  movra_json_output_buffer output = MOVRA_JSON_OUTPUT_BUFFER_INIT(json, sizeof json - 1);
  const movra_status status = movra_capture_session_snapshot(sdk, session, &output);
  json[status == MOVRA_STATUS_OK ? output.length : 0] = '\0';
  return status;
}

/* Hands the reported length back on failure too, which lets a caller check that a pending or
   refused result reports 0. Pass NULL when the length does not matter. */
static movra_status result(movra_sdk_handle sdk, movra_session_handle session, size_t* length) {
  movra_json_output_buffer output = MOVRA_JSON_OUTPUT_BUFFER_INIT(json, sizeof json - 1);
  const movra_status status = movra_capture_session_result(sdk, session, &output);
  json[status == MOVRA_STATUS_OK ? output.length : 0] = '\0';
  if (length != NULL) *length = output.length;
  return status;
}

/* The snapshot's "request_id" into `out` ("" when null). */
static const char* request_id(char* out, size_t size) {
  const char* at = strstr(json, "\"request_id\":\"");
  out[0] = '\0';
  /* The top-level member comes after "remaining_stages" in byte order. */
  const char* top = strstr(json, "\"remaining_stages\":");
  /* The search leaves out the value's opening quote so that it finds a null request as well, which
     the next line then tells apart. */
  if (top != NULL) at = strstr(top, "\"request_id\":");
  if (at == NULL || strncmp(at, "\"request_id\":null", 17) == 0) return out;
  /* Moves past the key, the colon and the opening quote to the first character of the id. */
  at += strlen("\"request_id\":\"");
  size_t n = 0;
  /* Stops at the closing quote or when only the terminator still fits: a 128-byte buffer takes at
     most 127 characters of the id. */
  while (at[n] != '"' && n + 1 < size) {
    out[n] = at[n];
    ++n;
  }
  out[n] = '\0';
  return out;
}

/* The top-level keys of the snapshot are in byte order, and the hidden ones
 * are absent. */
static void check_snapshot_shape(void) {
  /* The leading brace or comma ties each fragment to the start of a member. Some fragments carry
     values too, so the plan, the side and the first stage's prompt and count are checked along
     with the order. */
  static const char* const keys[] = {
      "{\"allowed_operations\":",
      ",\"collected_sample_count\":",
      ",\"current_stage\":",
      ",\"failure\":",
      ",\"next_action\":",
      ",\"plan\":{\"package_ids\":[\"stub.hand\"],\"stages\":[{\"optional\":false,"
      "\"prompt\":\"Open your hand\",\"required_sample_count\":2,"
      "\"stage_id\":\"open_hand\"}",
      ",\"remaining_stages\":",
      ",\"request_id\":",
      ",\"required_sample_count\":",
      ",\"side\":\"right\"",
      ",\"stage_progress\":[{\"collected_sample_count\":",
      ",\"state\":"};
  const char* at = json;
  /* Each search begins where the last match ended, so a key that comes too early is not found.
     After a miss the position stays put, and the remaining keys are still checked from the last
     one found. */
  for (size_t i = 0; i < sizeof keys / sizeof keys[0]; ++i) {
    const char* found = strstr(at, keys[i]);
    if (found == NULL) fprintf(stderr, "snapshot key %s missing or out of order in %s\n", keys[i], json);
    CHECK(found != NULL);
    if (found != NULL) at = found + strlen(keys[i]);
  }
  CHECK(strstr(json, "session_id") == NULL);
  CHECK(strstr(json, "\"source\"") == NULL);
  CHECK(strstr(json, "\"operator\"") == NULL);
  CHECK(strstr(json, "current_capture_progress") == NULL);
  CHECK(strstr(json, "resolved_packages") == NULL);
}

/* A session from its start to its completed capture. */
static void check_capture_round(movra_sdk_handle sdk) {
  /* Must run before any capture is stored for this operator, because both stages are expected to
     need one. */
  CHECK(status_json(sdk) == MOVRA_STATUS_OK);
  /* The whole document is compared, member order included. Here a stage begins with its id and
     ends with "optional", while the snapshot lists the same members in byte order. */
  CHECK(
      strcmp(
          json,
          "{\"state\":\"needs_capture\",\"plan\":{\"package_ids\":[\"stub.hand\"],\"stages\":["
          "{\"stage_id\":\"open_hand\",\"prompt\":\"Open your hand\",\"required_sample_count\":2,"
          "\"optional\":false},"
          "{\"stage_id\":\"fist\",\"prompt\":\"Make a "
          "fist\",\"required_sample_count\":1,\"optional\":true}]},"
          "\"stages\":[{\"stage_id\":\"open_hand\",\"required_sample_count\":2,\"state\":\"needs_capture\"},"
          "{\"stage_id\":\"fist\",\"required_sample_count\":1,\"state\":\"needs_capture\"}]}") == 0);

  movra_session_handle session = 0;
  const movra_status started = start(sdk, "main", MOVRA_CAPTURE_SIDE_RIGHT, 0, &session);
  if (started != MOVRA_STATUS_OK) fprintf(stderr, "start: %d %s\n", (int)started, last_error());
  CHECK(started == MOVRA_STATUS_OK);
  /* Shifting by 56 leaves the top byte of the 64-bit handle, which is 0xC1 for a capture session.
     The retained handle further down must carry the same byte. */
  CHECK((session >> 56) == 0xC1);

  /* Running without a completed capture: pending, nothing written, the
   * previous last error kept. */
  movra_session_handle ignored = 0;
  /* The glove already has a running session, so a second start conflicts. The refusal also sets
     the last error that the pending result below must leave alone. */
  CHECK(start(sdk, "main", MOVRA_CAPTURE_SIDE_RIGHT, 0, &ignored) == MOVRA_STATUS_INVALID_STATE);
  CHECK(has_workflow_code("capture_session", "capture_conflict"));
  CHECK(ignored == 0);
  char previous[512]; /* as large as last_error's buffer: a cut copy would not compare */
  snprintf(previous, sizeof previous, "%s", last_error());
  /* 99 cannot pass for the answer: the helper has to overwrite it with the reported length, which
     is 0 while the session is pending. */
  size_t length = 99;
  CHECK(result(sdk, session, &length) == MOVRA_STATUS_NO_VALUE);
  CHECK(length == 0);
  CHECK(strcmp(last_error(), previous) == 0);

  /* A snapshot sized with a zero capacity first. */
  movra_json_output_buffer sizing = MOVRA_JSON_OUTPUT_BUFFER_INIT(NULL, 0);
  /* The size stays valid for the next call because nothing advances the session in between, so the
     full snapshot must have exactly this length. */
  CHECK(movra_capture_session_snapshot(sdk, session, &sizing) == MOVRA_STATUS_BUFFER_TOO_SMALL);
  CHECK(sizing.length > 0);
  CHECK(snapshot(sdk, session) == MOVRA_STATUS_OK);
  CHECK(strlen(json) == sizing.length);
  check_snapshot_shape();
  /* The 42 characters run through the closing bracket, so the list must hold these two operations
     and no more. The first stage is required and has none before it, hence no skip and no retry. */
  CHECK(strncmp(json, "{\"allowed_operations\":[\"confirm\",\"cancel\"]", 42) == 0);
  CHECK(strstr(json, "\"next_action\":\"confirm\"") != NULL);

  /* Stage by stage: confirm with the snapshot's request id, then feed. */
  char id[128];
  int rounds = 0;
  /* The state is the snapshot's last member, so the closing brace in the pattern picks the
     session's own state and not one nested deeper. The snapshot is taken first in the condition,
     which gives each pass fresh text, and the limit of 10 ends the loop if the session stops
     advancing. */
  while (snapshot(sdk, session) == MOVRA_STATUS_OK && strstr(json, "\"state\":\"running\"}") != NULL &&
         rounds < 10) {
    ++rounds;
    if (strstr(json, "\"next_action\":\"confirm\"") != NULL) {
      request_id(id, sizeof id);
      CHECK(id[0] != '\0');
      if (rounds == 2) {
        /* The optional second stage may be skipped, and an earlier one
         * retried. */
        CHECK(strncmp(json, "{\"allowed_operations\":[\"confirm\",\"skip\",\"retry\",\"cancel\"]", 55) == 0);
        /* A stale id must be refused without using up the pending request, since the true id is
           confirmed right after it. */
        CHECK(movra_capture_session_confirm(sdk, session, "stale", 5) == MOVRA_STATUS_STALE);
        CHECK(strcmp(last_error(), "capture request is stale") == 0);
        CHECK(has_workflow_code("capture_session", "stale_request"));
      }
      CHECK(movra_capture_session_confirm(sdk, session, id, strlen(id)) == MOVRA_STATUS_OK);
    } else {
      /* When no confirmation is asked for, the stage is waiting for samples, and the seam supplies
         them for the glove's source. */
      cap_seam_feed(kSource);
    }
  }
  /* The buffer still holds the snapshot that ended the loop, so no new call is needed. */
  CHECK(strstr(json, "\"state\":\"completed\"}") != NULL);
  CHECK(strncmp(json, "{\"allowed_operations\":[]", 24) == 0);
  /* A completed session is terminal, so cancelling it is an argument error and leaves the result
     readable. */
  CHECK(movra_capture_session_cancel(sdk, session) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "capture session is already terminal") == 0);
  CHECK(has_workflow_code("capture_session", "invalid_control"));

  CHECK(result(sdk, session, &length) == MOVRA_STATUS_OK);
  /* The comparison stops after the "created_at" key because its value changes from run to run; the
     part after it is searched for separately. */
  CHECK(strncmp(json, "{\"operator_id\":\"op\",\"side\":\"right\",\"created_at\":", 48) == 0);
  /* The frame counts match the plan's required counts, 2 for the open hand and 1 for the fist. */
  CHECK(strstr(json,
               ",\"stage_samples\":[{\"stage_id\":\"open_hand\",\"frame_count\":2},"
               "{\"stage_id\":\"fist\",\"frame_count\":1}]}") != NULL);
  CHECK(strlen(json) == length);

  /* The stored capture now serves the plan. */
  CHECK(status_json(sdk) == MOVRA_STATUS_OK);
  /* The 16 characters include the closing quote, so a longer state name that begins with "ready"
     would not match. */
  CHECK(strncmp(json, "{\"state\":\"ready\"", 16) == 0);
  CHECK(strstr(json, "\"stage_id\":\"open_hand\",\"required_sample_count\":2,\"state\":\"reusable\"") !=
        NULL);

  /* Handles: retain mints another; each releases once. */
  movra_session_handle second = 0;
  CHECK(movra_capture_session_retain(sdk, session, &second) == MOVRA_STATUS_OK);
  CHECK(second != session && (second >> 56) == 0xC1);
  CHECK(movra_capture_session_retain(sdk, session, NULL) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "capture_session output is null") == 0);
  /* Release clears the variable it is given, so it works on a copy and the old value stays in
     "session" for the second attempt below. */
  movra_session_handle first = session;
  CHECK(movra_capture_session_release(sdk, &first) == MOVRA_STATUS_OK);
  CHECK(first == 0);
  /* The session outlives its first handle: the retained one still reads the result. */
  CHECK(result(sdk, second, NULL) == MOVRA_STATUS_OK);
  /* Puts the released value back to show that it is refused a second time, and that a failed
     release leaves the caller's variable as it was. */
  first = session;
  CHECK(movra_capture_session_release(sdk, &first) == MOVRA_STATUS_INVALID_HANDLE);
  CHECK(first == session);
  CHECK(movra_capture_session_release(sdk, NULL) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "capture_session pointer is null") == 0);
  CHECK(movra_capture_session_release(sdk, &second) == MOVRA_STATUS_OK);
}

/* A session cancelled before it completed: pending while it ran, then
 * refused for good instead of pending for ever. */
static void check_cancelled_result(movra_sdk_handle sdk) {
  movra_session_handle session = 0;
  /* The earlier round left a reusable capture for this operator and side, so force is 1 to ask for
     a new one. */
  CHECK(start(sdk, "main", MOVRA_CAPTURE_SIDE_RIGHT, 1, &session) == MOVRA_STATUS_OK);
  CHECK(result(sdk, session, NULL) == MOVRA_STATUS_NO_VALUE);
  CHECK(movra_capture_session_cancel(sdk, session) == MOVRA_STATUS_OK);
  CHECK(snapshot(sdk, session) == MOVRA_STATUS_OK);
  CHECK(strstr(json, "\"next_action\":\"cancelled\"") != NULL);
  size_t length = 99;
  /* The same call gave no value while the session ran. The workflow code equals that of cancelling
     a finished session, but the status is invalid state here and invalid argument there. */
  CHECK(result(sdk, session, &length) == MOVRA_STATUS_INVALID_STATE);
  CHECK(length == 0);
  CHECK(has_workflow_code("capture_session", "invalid_control"));
  CHECK(movra_capture_session_release(sdk, &session) == MOVRA_STATUS_OK);
}

/* One refused start: the arguments to pass and the last error they must produce. The name only
   labels the failure printout. */
struct start_case {
  const char* name;
  const char* ids; /* NULL: the empty text */
  const char* operator_id;
  uint32_t side;
  uint8_t force;
  const char* message; /* exact, or a prefix when `prefix` */
  int prefix;
};

/* A row breaks one argument and keeps the others valid, apart from the first, which breaks force
   and side together to fix which is reported. The calls after the table cover null pointers,
   accepted edge cases and the status call's own checks. */
static void check_start_table(movra_sdk_handle sdk) {
  const struct start_case cases[] = {
      {"force 2 before side 7", kIds, "op", 7, 2, "capture force must be 0 or 1", 0},
      {"side 7", kIds, "op", 7, 0, "capture side must be left or right", 0},
      {"empty ids", NULL, "op", 1, 0, "package_ids_json must be a JSON string array: ", 1},
      {"object ids", "{}", "op", 1, 0, "package_ids_json must be a JSON string array: invalid type: map", 1},
      {"number ids", "[1]", "op", 1, 0, "package_ids_json must be a JSON string array: invalid type: integer",
       1},
      {"trailing ids", "[] x", "op", 1, 0, "package_ids_json must be a JSON string array: ", 1},
      {"blank operator", kIds, "   ", 1, 0, "operator_id must not be empty", 0},
      {"utf8 operator", kIds, "\xff", 1, 0, "operator_id must be UTF-8", 0},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    movra_glove_device_selector selector = glove("main");
    movra_capture_start_args args = MOVRA_CAPTURE_START_ARGS_INIT;
    args.package_ids_json = text(cases[i].ids);
    args.operator_id = text(cases[i].operator_id);
    args.side = cases[i].side;
    args.force = cases[i].force;
    /* A value other than 0 shows that a refused start clears the output handle. */
    movra_session_handle out = 42;
    const movra_status status = movra_glove_start_capture(sdk, &selector, &args, &out);
    const char* error = last_error();
    const int matches = cases[i].prefix ? strncmp(error, cases[i].message, strlen(cases[i].message)) == 0
                                        : strcmp(error, cases[i].message) == 0;
    if (status != MOVRA_STATUS_INVALID_ARGUMENT || !matches)
      fprintf(stderr, "%s: %d %s\n", cases[i].name, (int)status, error);
    CHECK(status == MOVRA_STATUS_INVALID_ARGUMENT && matches);
    CHECK(out == 0);
  }
  /* The empty text's and the trailing text's descriptions are the reader's
   * own, after the prefix. */
  movra_session_handle out = 42;
  movra_glove_device_selector selector = glove("main");
  /* Both the arguments and the output are null, and the error names the output, so that is checked
     first. */
  CHECK(movra_glove_start_capture(sdk, &selector, NULL, NULL) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "capture session output is null") == 0);
  CHECK(movra_glove_start_capture(sdk, &selector, NULL, &out) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "capture start args is null") == 0);
  CHECK(out == 0);

  /* An empty array passes the decoding; the services refuse it. */
  movra_capture_start_args args = MOVRA_CAPTURE_START_ARGS_INIT;
  /* White space after the array is accepted, unlike the trailing "x" in the table. */
  args.package_ids_json = text("[] \n");
  args.operator_id = text("op");
  args.side = MOVRA_CAPTURE_SIDE_RIGHT;
  CHECK(movra_glove_start_capture(sdk, &selector, &args, &out) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(has_workflow_code("capture_plan", "empty_candidates"));

  /* The operator id is passed on untrimmed. */
  args.package_ids_json = text(kIds);
  args.operator_id = text(" a ");
  CHECK(movra_glove_start_capture(sdk, &selector, &args, &out) == MOVRA_STATUS_OK);
  CHECK(strcmp(cap_seam_last_operator(), " a ") == 0);
  /* The session has to end here, because a running one would make the next start on this glove a
     conflict. */
  CHECK(movra_capture_session_cancel(sdk, out) == MOVRA_STATUS_OK);
  CHECK(movra_capture_session_release(sdk, &out) == MOVRA_STATUS_OK);

  /* Side right on the left glove. */
  CHECK(start(sdk, "aux", MOVRA_CAPTURE_SIDE_RIGHT, 0, &out) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "requested capture side right does not match glove side left") == 0);
  CHECK(has_workflow_code("capture_session", "side_mismatch"));
  CHECK(out == 0);

  /* The status never reads force, and refuses what the start refuses. */
  movra_capture_status_args status_args = MOVRA_CAPTURE_STATUS_ARGS_INIT;
  status_args.package_ids_json = text(kIds);
  status_args.operator_id = text("op");
  status_args.side = 9;
  /* The full capacity is passed because both calls are refused, so no terminator has to be added. */
  movra_json_output_buffer output = MOVRA_JSON_OUTPUT_BUFFER_INIT(json, sizeof json);
  CHECK(movra_glove_capture_status(sdk, &selector, &status_args, &output) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "capture side must be left or right") == 0);
  CHECK(movra_glove_capture_status(sdk, &selector, NULL, &output) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "capture status args is null") == 0);
}

/* Needs two live instances, since a session handle must be valid only with the one that issued it. */
static void check_session_arguments(movra_sdk_handle sdk, movra_sdk_handle other) {
  /* The text is decoded before the handle is looked up. */
  CHECK(movra_capture_session_confirm(sdk, 12345, "", 0) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "request_id must not be empty") == 0);
  CHECK(movra_capture_session_skip(sdk, 12345, " \t", 2) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "request_id must not be empty") == 0);
  /* 0xC3 opens a two-byte UTF-8 sequence whose second byte is absent. Retry names a stage, so its
     error speaks of stage_id where confirm and skip speak of request_id. */
  CHECK(movra_capture_session_retry(sdk, 12345, "\xc3", 1) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "stage_id must be UTF-8") == 0);
  CHECK(movra_capture_session_confirm(sdk, 12345, NULL, 3) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "data is null") == 0);
  /* With a valid text the same made-up handle is finally looked up and refused. */
  CHECK(movra_capture_session_confirm(sdk, 12345, "x", 1) == MOVRA_STATUS_INVALID_HANDLE);

  /* A calibration handle, and a capture handle given with another SDK. */
  const uint64_t calibration = cap_seam_calibration_handle(sdk);
  CHECK(movra_capture_session_cancel(sdk, calibration) == MOVRA_STATUS_INVALID_HANDLE);
  CHECK(strcmp(last_error(), "invalid SDK handle") == 0);
  CHECK(snapshot(sdk, calibration) == MOVRA_STATUS_INVALID_HANDLE);
  movra_session_handle session = 0;
  CHECK(start(sdk, "main", MOVRA_CAPTURE_SIDE_RIGHT, 1, &session) == MOVRA_STATUS_OK);
  CHECK(snapshot(other, session) == MOVRA_STATUS_INVALID_HANDLE);
  /* The refused release must neither clear this copy nor end the session, which its own instance
     cancels next. */
  movra_session_handle copy = session;
  CHECK(movra_capture_session_release(other, &copy) == MOVRA_STATUS_INVALID_HANDLE);
  CHECK(copy == session);
  CHECK(movra_capture_session_cancel(sdk, session) == MOVRA_STATUS_OK);
  CHECK(movra_capture_session_release(sdk, &session) == MOVRA_STATUS_OK);
}

int main(void) {
  if (pkg_seam_begin() == NULL) return 1;
  CHECK(pkg_seam_write_stub_zip("stub.zip", (size_t)-1));
  movra_package_archive_install_args install = MOVRA_PACKAGE_ARCHIVE_INSTALL_ARGS_INIT;
  install.domain = text("glove");
  install.input_archive = text(pkg_seam_scratch_path("stub.zip"));
  movra_owned_json report = MOVRA_OWNED_JSON_INIT;
  /* The package has to be installed before the captures, whose plans are built from its stages.
     The report belongs to the caller and is destroyed at once. */
  CHECK(movra_algorithm_packages_install_from_archive(&install, &report) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_owned_json_destroy(&report) == MOVRA_STATUS_OK);

  CHECK(cap_seam_install());
  movra_sdk_handle sdk = create_sdk();
  movra_sdk_handle other = create_sdk();
  /* A failed creation was already recorded, so the checks are skipped instead of run on a zero
     handle. */
  if (sdk != 0 && other != 0) {
    check_capture_round(sdk);
    check_cancelled_result(sdk);
    check_start_table(sdk);
    check_session_arguments(sdk, other);
  }
  CHECK(movra_sdk_destroy(&other) == MOVRA_STATUS_OK);

  /* Without capture services the workflow is unavailable. */
  cap_seam_without_services();
  /* Only an instance created after the switch lacks the services; the first one still starts a
     capture below. */
  movra_sdk_handle bare = create_sdk();
  movra_session_handle session = 0;
  CHECK(start(bare, "main", MOVRA_CAPTURE_SIDE_RIGHT, 0, &session) == MOVRA_STATUS_UNAVAILABLE);
  CHECK(strcmp(last_error(), "capture workflow for glove.main.right is unavailable") == 0);
  CHECK(movra_sdk_destroy(&bare) == MOVRA_STATUS_OK);

  /* The instance's handles go with it. */
  movra_session_handle left_over = 0;
  /* This handle is deliberately not released: destroying the instance must succeed while its
     session is still running. */
  CHECK(start(sdk, "main", MOVRA_CAPTURE_SIDE_RIGHT, 1, &left_over) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
  cap_seam_uninstall();
  pkg_seam_end();
  return check_exit_code();
}
