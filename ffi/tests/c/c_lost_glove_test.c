/* A glove on the simulated serial port that goes away, from C against the
 * shared library: the simulator quits while no update cycle runs, and
 * stop and destroy must still succeed at their first call (a lost glove has
 * nothing left to switch off), while a glove that is there and refuses or
 * ignores the stop keeps its link, and each retry asks it again until it
 * acknowledges; and a destroy must end another thread's wait for the next
 * update, which the lost glove's recovery would otherwise keep asleep for
 * seconds. */
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "check.h"
#include "movra/movra.h"
#include "sdk_helpers.h"

const char* test_glove_ctl_start(void);
void test_glove_ctl_stop(void);
void test_glove_ctl_answer(const char* prefix, const char* line);
void test_glove_ctl_ignore(const char* command);
void test_glove_ctl_answer_again(const char* command);
int test_glove_ctl_telemetry_on(void);
int test_glove_ctl_count_lines(const char* prefix);
void* test_thread_start(int (*body)(void*), void* arg);
void test_thread_join(void* thread);

static const char* const kSource = "glove.OGM-SIM-0001.right";

/* What "glove.status" said last (read once its subscription is gone), and
 * how many values told a loss. */
static char last_status[1024];
static atomic_int losses_told;

static void on_status(const movra_topic_record* record, void* user_data) {
  (void)user_data;
  const size_t length = record->length < sizeof last_status - 1 ? record->length : sizeof last_status - 1;
  memcpy(last_status, record->data, length);
  last_status[length] = '\0';
  if (strstr(last_status, "\"connected\":false") != NULL &&
      strstr(last_status, "\"last_error\":\"glove serial read failed: ") != NULL) {
    atomic_fetch_add(&losses_told, 1);
  }
}

/* Keeps the glove's telemetry on, so a stop has "telemetry off" to send. */
static void ignore(const movra_topic_record* record, void* user_data) {
  (void)record;
  (void)user_data;
}

static double now_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* A started instance of the simulated glove, subscribed (before its start)
 * to its poses and its status; 0 when any step failed. */
static movra_sdk_handle started_glove(void) {
  char config[1024];
  simulated_glove_config(config, sizeof config, test_glove_ctl_start());
  movra_sdk_handle sdk = create_instance(config);
  if (sdk == 0) return 0;
  const int subscribed = subscribe_topic(sdk, "glove.pose", kSource, NULL, ignore) != 0 &&
                         subscribe_topic(sdk, "glove.status", kSource, NULL, on_status) != 0;
  CHECK(subscribed);
  CHECK(start_instance(sdk));
  return sdk;
}

/* Whether the instance's diagnostics report the end of the glove's link
 * within `milliseconds`: its receive side saw the port go, while no update
 * cycle has run to take the loss up. */
static int link_end_reported(movra_sdk_handle sdk, long milliseconds) {
  char health[4096];
  for (long waited = 0; waited <= milliseconds; waited += 5) {
    movra_json_output_buffer out = MOVRA_JSON_OUTPUT_BUFFER_INIT(health, sizeof health - 1);
    if (movra_sdk_get_health(sdk, &out) != MOVRA_STATUS_OK) return 0;
    health[out.length] = '\0';
    if (strstr(health, "\"last_error\":\"glove_serial_read_failed\"") != NULL) return 1;
    pause_ms(5);
  }
  return 0;
}

/* Whether a status that tells the loss arrives within `milliseconds`. */
static int told_lost_within(long milliseconds) {
  for (long waited = 0; waited < milliseconds && atomic_load(&losses_told) == 0; waited += 5) pause_ms(5);
  return atomic_load(&losses_told) > 0;
}

/* The status of movra_sdk_stop, or of movra_sdk_destroy (which zeroes *sdk
 * on success). */
static movra_status end_call(movra_sdk_handle* sdk, int by_stop) {
  return by_stop ? movra_sdk_stop(*sdk) : movra_sdk_destroy(sdk);
}

/* Whether the health snapshot shows the glove connected. */
static int health_connected(movra_sdk_handle sdk) {
  char health[4096];
  movra_json_output_buffer out = MOVRA_JSON_OUTPUT_BUFFER_INIT(health, sizeof health - 1);
  if (movra_sdk_get_health(sdk, &out) != MOVRA_STATUS_OK) return 0;
  health[out.length] = '\0';
  return strstr(health, "\"connected\":true") != NULL;
}

/* How the glove meets the stop. */
enum stop_answer {
  GLOVE_LOST,    /* the simulator quits first */
  GLOVE_REFUSES, /* answers "telemetry off" with an error */
  GLOVE_IGNORES, /* neither switches off nor answers */
};

/* Stop or destroy, the glove gone, refusing or ignoring the stop, and what
 * the first call answers. A lost glove needs no command. A glove that is
 * there is left as it was by a refused call: still connected and streaming,
 * so each retry sends "telemetry off" again (once a call), is refused again
 * while the glove refuses, and succeeds once the glove acknowledges; the
 * glove's stream is then off. */
static void test_first_stop_or_destroy(void) {
  static const char kRefusal[] =
      "{\"type\":\"error\",\"cmd\":\"telemetry off\",\"code\":\"busy\",\"message\":\"streams locked\"}";
  static const struct {
    const char* what;
    enum stop_answer glove;
    int by_stop; /* else destroy alone */
    movra_status first;
    const char* first_error; /* part of the first call's last error */
  } cases[] = {
      {"lost, stop", GLOVE_LOST, 1, MOVRA_STATUS_OK, ""},
      {"lost, destroy", GLOVE_LOST, 0, MOVRA_STATUS_OK, ""},
      {"refusing, stop", GLOVE_REFUSES, 1, MOVRA_STATUS_INVALID_STATE,
       "clear failed for glove.OGM-SIM-0001.right: device rejected telemetry off: busy (streams locked)"},
      {"refusing, destroy", GLOVE_REFUSES, 0, MOVRA_STATUS_INVALID_STATE,
       "SDK close cleanup failed: clear failed for glove.OGM-SIM-0001.right: device rejected telemetry off"},
      {"ignoring, stop", GLOVE_IGNORES, 1, MOVRA_STATUS_INVALID_STATE,
       "clear failed for glove.OGM-SIM-0001.right: glove command timed out: telemetry off"},
      {"ignoring, destroy", GLOVE_IGNORES, 0, MOVRA_STATUS_INVALID_STATE,
       "SDK close cleanup failed: clear failed for glove.OGM-SIM-0001.right: glove command timed out: "
       "telemetry off"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    atomic_store(&losses_told, 0);
    movra_sdk_handle sdk = started_glove();
    CHECK(sdk != 0);
    if (sdk == 0) {
      test_glove_ctl_stop();
      continue;
    }
    const int there = cases[i].glove != GLOVE_LOST;
    if (cases[i].glove == GLOVE_REFUSES) {
      test_glove_ctl_answer("telemetry off", kRefusal);
    } else if (cases[i].glove == GLOVE_IGNORES) {
      test_glove_ctl_ignore("telemetry off");
    } else {
      test_glove_ctl_stop();
      CHECK(link_end_reported(sdk, 10000));
    }
    const movra_sdk_handle before = sdk;
    int told = 1;
    const movra_status first = end_call(&sdk, cases[i].by_stop);
    const char* error = first == MOVRA_STATUS_OK ? "" : last_error();
    if (first != cases[i].first || strstr(error, cases[i].first_error) == NULL) {
      fprintf(stderr, "%s: first call %d, expected %d: %s\n", cases[i].what, (int)first, (int)cases[i].first,
              error);
    }
    CHECK(first == cases[i].first);
    CHECK(strstr(error, cases[i].first_error) != NULL);
    if (there) {
      CHECK(sdk == before);
      CHECK(test_glove_ctl_count_lines("telemetry off") == 1);
      CHECK(test_glove_ctl_telemetry_on() == 1);
      /* Still connected: a command's time-out or refusal is no lost link. */
      if (cases[i].by_stop) CHECK(health_connected(sdk));
      /* The retry asks again, and is refused again. */
      CHECK(end_call(&sdk, cases[i].by_stop) == cases[i].first);
      CHECK(sdk == before);
      CHECK(test_glove_ctl_count_lines("telemetry off") == 2);
      /* Once the glove answers, the retry succeeds, and only then. */
      test_glove_ctl_answer_again("telemetry off");
      CHECK(end_call(&sdk, cases[i].by_stop) == MOVRA_STATUS_OK);
      CHECK(test_glove_ctl_count_lines("telemetry off") == 3);
      CHECK(test_glove_ctl_telemetry_on() == 0);
      if (cases[i].by_stop) CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
    } else if (cases[i].by_stop) {
      CHECK(sdk == before);
      /* A glove that went away while no cycle ran is still told lost, as a
       * cycle would tell it. (A destroy ends the subscriptions, so what it
       * publishes itself may never be delivered.) */
      told = told_lost_within(10000);
      CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
    }
    CHECK(sdk == 0);
    if (!told) fprintf(stderr, "%s: the loss was not told; last status %s\n", cases[i].what, last_status);
    CHECK(told);
    if (sdk != 0) movra_sdk_destroy(&sdk);
    test_glove_ctl_stop();
  }
}

/* One call of movra_sdk_wait_next_update on a thread of its own. */
typedef struct {
  movra_sdk_handle sdk;
  uint64_t token;
  movra_status status;
  uint32_t outcome;
  atomic_int done;
} waiter;

static int wait_body(void* arg) {
  waiter* w = arg;
  movra_wait_result result = MOVRA_WAIT_RESULT_INIT;
  w->status = movra_sdk_wait_next_update(w->sdk, w->token, &result);
  w->outcome = result.outcome;
  atomic_store(&w->done, 1);
  return 0;
}

/* Whether `w` is done within `milliseconds`. */
static int done_within(waiter* w, long milliseconds) {
  for (long waited = 0; waited < milliseconds && !atomic_load(&w->done); ++waited) pause_ms(1);
  return atomic_load(&w->done);
}

/* A lost glove's recovery backs off to one attempt every 5 s, so the wait
 * for the next cycle sleeps that long; a destroy on another thread must end
 * that wait (MOVRA_WAIT_STOPPED, as a stop request would) instead of
 * waiting it out. */
static void test_destroy_ends_a_wait(void) {
  movra_sdk_handle sdk = started_glove();
  CHECK(sdk != 0);
  if (sdk == 0) {
    test_glove_ctl_stop();
    return;
  }
  test_glove_ctl_stop();

  /* Cycles on this thread until one wait has slept for the 2 s pause of
   * the back-off: the pause after the next attempt is 5 s. */
  int backed_off = 0;
  const double deadline = now_seconds() + 60.0;
  while (!backed_off && now_seconds() < deadline) {
    movra_update_result update = MOVRA_UPDATE_RESULT_INIT;
    if (movra_sdk_update(sdk, &update) != MOVRA_STATUS_OK) break;
    movra_wait_result wait = MOVRA_WAIT_RESULT_INIT;
    const double began = now_seconds();
    if (movra_sdk_wait_next_update(sdk, update.update_token, &wait) != MOVRA_STATUS_OK) break;
    backed_off = now_seconds() - began > 1.5;
  }
  CHECK(backed_off);

  /* Then two threads wait on each update: the one refused as the second
   * waiter shows that the other is asleep in the wait. A wait still asleep
   * after half a second is the long one (a recovery attempt in flight is
   * looked at every 10 ms), and the destroy comes then. */
  int destroyed = 0;
  for (int cycle = 0; backed_off && !destroyed && cycle < 1000; ++cycle) {
    movra_update_result update = MOVRA_UPDATE_RESULT_INIT;
    if (movra_sdk_update(sdk, &update) != MOVRA_STATUS_OK) break;
    waiter waiters[2];
    void* threads[2];
    for (int w = 0; w < 2; ++w) {
      waiters[w].sdk = sdk;
      waiters[w].token = update.update_token;
      waiters[w].status = MOVRA_STATUS_OK;
      waiters[w].outcome = 0;
      atomic_init(&waiters[w].done, 0);
      threads[w] = test_thread_start(wait_body, &waiters[w]);
    }
    waiter* asleep = NULL;
    for (long waited = 0; waited < 10000 && asleep == NULL; ++waited) {
      const int a = atomic_load(&waiters[0].done), b = atomic_load(&waiters[1].done);
      if (a && b) break;
      if (a && waiters[0].status == MOVRA_STATUS_INVALID_STATE) asleep = &waiters[1];
      if (b && waiters[1].status == MOVRA_STATUS_INVALID_STATE) asleep = &waiters[0];
      if (asleep == NULL) pause_ms(1);
    }
    if (asleep != NULL && !done_within(asleep, 500)) {
      const double began = now_seconds();
      const movra_status status = movra_sdk_destroy(&sdk);
      const double took = now_seconds() - began;
      CHECK(status == MOVRA_STATUS_OK);
      CHECK(sdk == 0);
      CHECK(atomic_load(&asleep->done));
      if (asleep->status != MOVRA_STATUS_OK || asleep->outcome != MOVRA_WAIT_STOPPED) {
        fprintf(stderr, "the wait ended with status %d, outcome %u\n", (int)asleep->status, asleep->outcome);
      }
      CHECK(asleep->status == MOVRA_STATUS_OK);
      CHECK(asleep->outcome == MOVRA_WAIT_STOPPED);
      if (took >= 4.0) fprintf(stderr, "destroy took %.3f s\n", took);
      CHECK(took < 4.0);
      destroyed = 1;
    }
    for (int w = 0; w < 2; ++w) test_thread_join(threads[w]);
  }
  CHECK(destroyed);
  if (sdk != 0) movra_sdk_destroy(&sdk);
}

int main(void) {
  test_first_stop_or_destroy();
  test_destroy_ends_a_wait();
  return check_exit_code();
}
