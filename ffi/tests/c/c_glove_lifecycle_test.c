/* The glove functions from C against the shared library, with a glove on the
 * simulated serial port: connect's one notice, start, update and wait,
 * the glove runner, health, close (also from a glove topic's callback), a
 * glove that refuses "telemetry on", and an instance without gloves. */
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "movra/movra.h"
#include "sdk_helpers.h"

/* Takes three instances through their lives one after another: one with a working glove, one whose
   glove refuses telemetry, and one without devices. On the first, check_runtime_functions ends
   with the glove stopped and disconnected but its domain open, and check_close then closes that
   domain for good, so the two cannot change places. The close tried inside a pose callback reports
   through file-level variables that the main thread polls. The simulated glove is stopped and
   started anew before the refusal is scripted, which keeps the first instance clear of it. */
const char* test_glove_ctl_start(void);
void test_glove_ctl_stop(void);
void test_glove_ctl_answer(const char* prefix, const char* line);
int test_glove_ctl_count_lines(const char* prefix);
void test_pause_ms(int milliseconds);

/* A failed status is only printed here. Callers judge by the handle, which starts at 0, and count
   the failure with their own CHECK. */
static movra_sdk_handle create(const char* config) {
  const movra_create_args args = MOVRA_CREATE_ARGS_INIT(config, strlen(config), "1.0", 3);
  movra_sdk_handle sdk = 0;
  const movra_status created = movra_sdk_create(&args, &sdk);
  if (created != MOVRA_STATUS_OK) fprintf(stderr, "create: %d %s\n", (int)created, last_error());
  return sdk;
}

static movra_sdk_handle create_glove(const char* port) {
  char config[1024];
  snprintf(config, sizeof config,
           "{\"devices\":[{\"type\":\"glove\",\"name\":\"main\",\"side\":\"right\","
           "\"connection\":{\"kind\":\"serial\",\"port\":\"%s\"}}]}",
           port);
  return create(config);
}

/* The source uses the serial number the glove reports, not the configured name "main". No user
   data is passed, so a callback that has something to report needs file-level variables. */
static movra_status subscribe_pose(movra_sdk_handle sdk, movra_topic_callback callback,
                                   movra_subscription_handle* out) {
  movra_topic_query query = MOVRA_TOPIC_QUERY_INIT;
  query.topic = text("glove.pose");
  query.source = text("glove.OGM-SIM-0001.right");
  return movra_sdk_topic_subscribe(sdk, &query, callback, NULL, out);
}

/* The instance's whole health JSON, NUL-terminated. */
static const char* sdk_health(movra_sdk_handle sdk) {
  /* One static buffer serves every call, so a returned text lasts only until the next call. A
     failed read gives an empty string, in which strstr finds nothing, so a polling loop simply
     goes on. */
  static char json[4096];
  movra_json_output_buffer out = {MOVRA_ABI_VERSION, (uint32_t)sizeof out, json, sizeof json - 1, 0};
  if (movra_sdk_get_health(sdk, &out) != MOVRA_STATUS_OK) return "";
  json[out.length] = '\0';
  return json;
}

/* What the close from a callback saw. */
static movra_sdk_handle callback_sdk;
/* The callback stores this last, and the main thread reads the other results only after seeing 1.
   That order is what protects callback_message, which is not atomic. Nothing resets it, so
   check_close can run only once in a process. */
static atomic_int callback_closes;
static atomic_int callback_status;
static atomic_int callback_flags;
static char callback_message[512];

static void close_from_callback(const movra_topic_record* record, void* user_data) {
  (void)record;
  (void)user_data;
  /* Later poses return here, so the outcome of the first attempt is not overwritten while the main
     thread reads it. */
  if (atomic_load(&callback_closes) != 0) return;
  movra_close_result result = MOVRA_CLOSE_RESULT_INIT;
  /* Values no close would report, to show that a refused close clears the result. Packed as tens
     and ones below, an untouched result would read 77, a completed close 11, and the expected
     refusal 0. */
  result.scope_closed = 7;
  result.subscriptions_released = 7;
  const movra_status status = movra_glove_close(callback_sdk, &result);
  /* Copied right after the close, before another SDK call can replace the last error. */
  snprintf(callback_message, sizeof callback_message, "%s", last_error());
  atomic_store(&callback_flags, result.scope_closed * 10 + result.subscriptions_released);
  atomic_store(&callback_status, status);
  atomic_store(&callback_closes, 1);
}

static void check_runtime_functions(movra_sdk_handle sdk) {
  int i;
  /* Two connects, one notice (a warning without a source: the whole
   * instance's health counts it). */
  CHECK(movra_glove_connect(sdk) == MOVRA_STATUS_OK);
  CHECK(movra_glove_connect(sdk) == MOVRA_STATUS_OK);
  /* Polls for up to ten seconds, 1000 rounds of 10 ms, because the notice need not be counted by
     the time connect returns. */
  for (i = 0; i < 1000 && strstr(sdk_health(sdk), "\"warning_count\":1") == NULL; ++i) test_pause_ms(10);
  /* The trailing comma makes the number exact: without it, a count of 10 or 12 would match as
     well. */
  CHECK(strstr(sdk_health(sdk), "\"warning_count\":1,") != NULL);

  CHECK(movra_glove_start(sdk) == MOVRA_STATUS_OK);
  movra_update_result update = MOVRA_UPDATE_RESULT_INIT;
  CHECK(movra_glove_update(sdk, &update) == MOVRA_STATUS_OK);
  CHECK(update.update_token != 0 && update.cycle != 0);
  movra_wait_result wait = MOVRA_WAIT_RESULT_INIT;
  CHECK(movra_glove_wait_next_update(sdk, 0, &wait) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "update token must be nonzero") == 0);
  /* The handle is looked at before the token. */
  CHECK(movra_glove_wait_next_update(sdk + 1, 0, &wait) == MOVRA_STATUS_INVALID_HANDLE);

  /* The glove's retargeting task is scheduled, targets or not, so the
   * runner keeps running until it is asked to stop, and then joins cleanly;
   * the outcome is the same on a busy machine. */
  CHECK(movra_glove_run_background(sdk) == MOVRA_STATUS_OK);
  CHECK(movra_glove_request_stop(sdk) == MOVRA_STATUS_OK);
  CHECK(movra_glove_join(sdk) == MOVRA_STATUS_OK);

  /* No runner left to stop. */
  CHECK(movra_glove_request_stop(sdk) == MOVRA_STATUS_INVALID_STATE);
  CHECK(strcmp(last_error(), "runtime runner is not active") == 0);
  /* The join fails with the same status as the stop request but with a text of its own, so both
     messages are checked. */
  CHECK(movra_glove_join(sdk) == MOVRA_STATUS_INVALID_STATE);
  CHECK(strcmp(last_error(), "background runner is not active") == 0);

  char small[1];
  /* Capacity 0 asks only how much room is needed. The second call must report the same length, so
     nothing that changes the health text may come between the two. */
  movra_json_output_buffer out = {MOVRA_ABI_VERSION, (uint32_t)sizeof out, small, 0, 0};
  CHECK(movra_glove_get_health(sdk, &out) == MOVRA_STATUS_BUFFER_TOO_SMALL);
  CHECK(out.length > 0);
  char health[4096];
  movra_json_output_buffer full = {MOVRA_ABI_VERSION, (uint32_t)sizeof full, health, sizeof health, 0};
  CHECK(movra_glove_get_health(sdk, &full) == MOVRA_STATUS_OK);
  CHECK(full.length == out.length && strstr(health, "\"glove.OGM-SIM-0001.right\"") != NULL);

  /* Stops and disconnects without closing the domain; check_close starts the glove again from this
     state. */
  CHECK(movra_glove_stop(sdk) == MOVRA_STATUS_OK);
  CHECK(movra_glove_disconnect(sdk) == MOVRA_STATUS_OK);
}

static void check_close(movra_sdk_handle sdk) {
  int i;
  movra_subscription_handle subscription = 0;
  /* A missing result is refused before anything closes, as the successful start further down
     confirms. */
  CHECK(movra_glove_close(sdk, NULL) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "close result is null") == 0);

  /* From a glove topic's callback the close is refused before anything
   * closes. */
  callback_sdk = sdk;
  /* This is the only subscription on the domain, and the close below is expected to release
     exactly one. Another one added here would change that count. */
  CHECK(subscribe_pose(sdk, close_from_callback, &subscription) == MOVRA_STATUS_OK);
  CHECK(movra_glove_start(sdk) == MOVRA_STATUS_OK);
  for (i = 0; i < 1000 && atomic_load(&callback_closes) == 0; ++i) test_pause_ms(10);
  CHECK(atomic_load(&callback_closes) == 1);
  CHECK(atomic_load(&callback_status) == MOVRA_STATUS_INVALID_STATE);
  CHECK(strcmp(callback_message, "Glove cannot be closed from its topic callback") == 0);
  CHECK(atomic_load(&callback_flags) == 0);
  movra_update_result update = MOVRA_UPDATE_RESULT_INIT;
  /* A working update shows that the refused close left the domain open. */
  CHECK(movra_glove_update(sdk, &update) == MOVRA_STATUS_OK);

  movra_close_result result = MOVRA_CLOSE_RESULT_INIT;
  /* Set to a nonzero value to show that the close writes the reserved entries too. */
  result.reserved[0] = 9;
  CHECK(movra_glove_close(sdk, &result) == MOVRA_STATUS_OK);
  CHECK(result.scope_closed == 1 && result.subscriptions_released == 1 && result.reserved[0] == 0);
  /* The subscription went with the domain. */
  CHECK(movra_sdk_topic_unsubscribe(sdk, &subscription) == MOVRA_STATUS_INVALID_HANDLE);

  CHECK(movra_glove_start(sdk) == MOVRA_STATUS_CLOSED);
  CHECK(strcmp(last_error(), "runtime domain is closed: glove") == 0);
  CHECK(movra_glove_connect(sdk) == MOVRA_STATUS_CLOSED);
  CHECK(movra_glove_update(sdk, &update) == MOVRA_STATUS_CLOSED);

  /* Closing again is answered with the closed status, yet the result still tells the outcome of
     the first close, 1 and 1, and not zeros. */
  movra_close_result again = MOVRA_CLOSE_RESULT_INIT;
  CHECK(movra_glove_close(sdk, &again) == MOVRA_STATUS_CLOSED);
  CHECK(again.scope_closed == 1 && again.subscriptions_released == 1);
}

/* Its only use is to give the pose stream a consumer, which is what makes start send "telemetry
   on". */
static void ignore_pose(const movra_topic_record* record, void* user_data) {
  (void)record;
  (void)user_data;
}

/* A glove that refuses "telemetry on": start reports the glove's refusal. */
static void check_refused_telemetry(void) {
  const char* port = test_glove_ctl_start();
  /* The answer must be in place before start, which is the call that sends this line. */
  test_glove_ctl_answer("telemetry on", "{\"type\":\"error\",\"cmd\":\"telemetry on\",\"code\":\"E7\"}");
  movra_sdk_handle sdk = create_glove(port);
  CHECK(sdk != 0);
  if (sdk != 0) {
    movra_subscription_handle subscription = 0;
    CHECK(subscribe_pose(sdk, ignore_pose, &subscription) == MOVRA_STATUS_OK);
    CHECK(movra_glove_start(sdk) == MOVRA_STATUS_REJECTED);
    /* The line did arrive, so the refusal is the glove's answer and not a check on the host side. */
    CHECK(test_glove_ctl_count_lines("telemetry on") >= 1);
    const char* details = last_error_details();
    CHECK(strstr(details, "\"type\":\"glove_control\"") != NULL);
    /* Matched as one piece, so the order of these keys counts too. The device code is the E7
       scripted above. */
    CHECK(strstr(details, "\"kind\":11,\"command\":\"telemetry on\",\"device_code\":\"E7\"") != NULL);
    CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
  }
  test_glove_ctl_stop();
}

/* A configuration without devices is valid for create; only the start is refused. */
static void check_without_gloves(void) {
  movra_sdk_handle sdk = create("{\"devices\":[]}");
  CHECK(sdk != 0);
  if (sdk == 0) return;
  CHECK(movra_glove_start(sdk) == MOVRA_STATUS_INVALID_STATE);
  CHECK(strcmp(last_error(), "robot system has no enabled devices") == 0);
  CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
}

int main(void) {
  const char* port = test_glove_ctl_start();
  movra_sdk_handle sdk = create_glove(port);
  CHECK(sdk != 0);
  if (sdk != 0) {
    check_runtime_functions(sdk);
    check_close(sdk);
    CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
  }
  /* Stopped only after the instance is destroyed, so the port stays present for as long as the
     library may use it. */
  test_glove_ctl_stop();
  check_refused_telemetry();
  check_without_gloves();
  return check_exit_code();
}
