/* One glove on the simulated serial port, from C against the shared library:
 * the instance is created from a configuration naming the port (the glove is
 * asked who it is) and started. Telemetry is switched on for a glove whose
 * stream something consumes: here a subscription to its "glove.pose". */
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "movra/movra.h"
#include "sdk_helpers.h"

const char* test_glove_sim_start(void);
int test_glove_sim_wait_for_line(const char* line, long milliseconds);
void test_glove_sim_stop(void);

static void ignore_pose(const movra_topic_record* record, void* user_data) {
  (void)record;
  (void)user_data;
}

int main(void) {
  const char* port = test_glove_sim_start();
  char config[1024];
  snprintf(config, sizeof config,
           "{\"devices\":[{\"type\":\"glove\",\"name\":\"main\",\"side\":\"right\","
           "\"connection\":{\"kind\":\"serial\",\"port\":\"%s\"}}]}",
           port);
  const movra_create_args args = MOVRA_CREATE_ARGS_INIT(config, strlen(config), "1.0", 3);
  movra_sdk_handle sdk = 0;
  const movra_status created = movra_sdk_create(&args, &sdk);
  if (created != MOVRA_STATUS_OK) fprintf(stderr, "create: %d %s\n", (int)created, last_error());
  CHECK(created == MOVRA_STATUS_OK);
  if (created == MOVRA_STATUS_OK) {
    /* The preparation names the glove after the serial number it reports. */
    movra_topic_query query = MOVRA_TOPIC_QUERY_INIT;
    query.topic = text("glove.pose");
    query.source = text("glove.OGM-SIM-0001.right");
    movra_subscription_handle subscription = 0;
    CHECK(movra_sdk_topic_subscribe(sdk, &query, ignore_pose, NULL, &subscription) == MOVRA_STATUS_OK);
    const movra_status started = movra_sdk_start(sdk);
    if (started != MOVRA_STATUS_OK) fprintf(stderr, "start: %d %s\n", (int)started, last_error());
    CHECK(started == MOVRA_STATUS_OK);
    /* A generous deadline: the glove logs each command as it arrives. */
    CHECK(test_glove_sim_wait_for_line("id", 10000) == 1);
    CHECK(test_glove_sim_wait_for_line("telemetry on", 10000) == 1);
    CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
  }
  test_glove_sim_stop();
  return check_exit_code();
}
