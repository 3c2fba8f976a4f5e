/* A glove on the simulated serial port unplugged and plugged back again and
 * again, from C against the shared library: an application that subscribes
 * to "glove.status" with a callback must hear of every loss, as a status
 * with "connected" false, and of every return. The runtime clears what is
 * still queued for a lost glove's subscribers right after the loss is
 * published, so the loss itself must survive that clear. */
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "movra/movra.h"
#include "sdk_helpers.h"

const char* test_glove_sim_start(void);
void test_glove_sim_unplug(void);
void test_glove_sim_replug(void);
void test_glove_sim_stop(void);

enum { kUnplugs = 20 };

static atomic_int losses;      /* statuses with "connected":false */
static atomic_int connections; /* statuses with "connected":true */

static int holds(const char* data, size_t length, const char* needle) {
  const size_t n = strlen(needle);
  for (size_t at = 0; at + n <= length; ++at) {
    if (memcmp(data + at, needle, n) == 0) return 1;
  }
  return 0;
}

static void on_status(const movra_topic_record* record, void* user_data) {
  (void)user_data;
  if (holds(record->data, record->length, "\"connected\":false")) atomic_fetch_add(&losses, 1);
  if (holds(record->data, record->length, "\"connected\":true")) atomic_fetch_add(&connections, 1);
}

/* Runs update cycles (they take up the link's failure and drive its
 * recovery) until `counter` has passed `seen`, for at most `milliseconds`;
 * 1 when it did. */
static int update_until(movra_sdk_handle sdk, atomic_int* counter, int seen, long milliseconds) {
  for (long waited = 0; waited < milliseconds; waited += 5) {
    movra_update_result update = MOVRA_UPDATE_RESULT_INIT;
    const movra_status status = movra_sdk_update(sdk, &update);
    if (status != MOVRA_STATUS_OK) {
      fprintf(stderr, "update: %d %s\n", (int)status, last_error());
      return 0;
    }
    if (atomic_load(counter) > seen) return 1;
    pause_ms(5);
  }
  return atomic_load(counter) > seen;
}

int main(void) {
  char config[1024];
  simulated_glove_config(config, sizeof config, test_glove_sim_start());
  movra_sdk_handle sdk = create_instance(config);
  CHECK(sdk != 0);
  if (sdk != 0) {
    movra_subscription_handle subscription =
        subscribe_topic(sdk, "glove.status", "glove.OGM-SIM-0001.right", NULL, on_status);
    CHECK(subscription != 0);
    const int started = start_instance(sdk);
    CHECK(started == 1);
    CHECK(update_until(sdk, &connections, 0, 10000) == 1);

    int heard = 0;
    for (int i = 0; i < kUnplugs && started; ++i) {
      const int lost_before = atomic_load(&losses);
      test_glove_sim_unplug();
      if (update_until(sdk, &losses, lost_before, 10000)) {
        ++heard;
      } else {
        fprintf(stderr, "unplug %d: no status with connected false\n", i + 1);
      }
      const int connected_before = atomic_load(&connections);
      test_glove_sim_replug();
      const int back = update_until(sdk, &connections, connected_before, 20000);
      if (!back) fprintf(stderr, "replug %d: no status with connected true\n", i + 1);
      CHECK(back == 1);
      if (!back) break;
    }
    if (heard != kUnplugs) fprintf(stderr, "%d of %d unplugs heard\n", heard, kUnplugs);
    CHECK(heard == kUnplugs);
    CHECK(movra_sdk_topic_unsubscribe(sdk, &subscription) == MOVRA_STATUS_OK);
    CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
  }
  test_glove_sim_stop();
  return check_exit_code();
}
