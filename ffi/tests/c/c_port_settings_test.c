/* A serial port's settings after the library let go of it, from C against
 * the shared library: they equal what they were before it opened the port,
 * whether the port was a terminal on which nothing answers (the user's own
 * terminal named by mistake: the instance is refused) or the simulated
 * glove, which streamed poses to an instance until its destroy. Each port
 * first gets a speed no B constant names (31,250 baud, set as a rate); the
 * seam records every field of the port's settings, both speeds included,
 * and compares them after. */
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "movra/movra.h"
#include "sdk_helpers.h"

const char* test_glove_sim_start(void);
void test_glove_sim_stop(void);
const char* port_seam_silent_begin(void);
void port_seam_silent_end(void);
int port_seam_set_speed(const char* port, unsigned baud);
int port_seam_record(const char* port);
int port_seam_unchanged(const char* port);

static atomic_int poses;

static void count_pose(const movra_topic_record* record, void* user_data) {
  (void)record;
  (void)user_data;
  atomic_fetch_add(&poses, 1);
}

/* Nothing answers the identification: creation fails, the port is closed. */
static void refused_on_a_silent_terminal(void) {
  const char* port = port_seam_silent_begin();
  CHECK(port != NULL);
  if (port == NULL) return;
  char copy[256];
  snprintf(copy, sizeof copy, "%s", port);
  CHECK(port_seam_set_speed(copy, 31250) == 1);
  CHECK(port_seam_record(copy) == 1);
  char config[1024];
  simulated_glove_config(config, sizeof config, copy);
  const movra_create_args args = MOVRA_CREATE_ARGS_INIT(config, strlen(config), "1.0", 3);
  movra_sdk_handle sdk = 0;
  CHECK(movra_sdk_create(&args, &sdk) != MOVRA_STATUS_OK);
  CHECK(sdk == 0);
  CHECK(port_seam_unchanged(copy) == 1);
  port_seam_silent_end();
}

/* Poses stream from the simulated glove until the instance is destroyed. */
static void restored_after_a_session(void) {
  const char* port = test_glove_sim_start();
  char copy[1024];
  snprintf(copy, sizeof copy, "%s", port);
  CHECK(port_seam_set_speed(copy, 31250) == 1);
  CHECK(port_seam_record(copy) == 1);
  char config[2048];
  simulated_glove_config(config, sizeof config, copy);
  movra_sdk_handle sdk = create_instance(config);
  CHECK(sdk != 0);
  if (sdk != 0) {
    CHECK(subscribe_topic(sdk, "glove.pose", "glove.OGM-SIM-0001.right", NULL, count_pose) != 0);
    CHECK(start_instance(sdk));
    for (int i = 0; i < 2000 && atomic_load(&poses) == 0; ++i) pause_ms(5);
    CHECK(atomic_load(&poses) > 0);
    CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
  }
  CHECK(port_seam_unchanged(copy) == 1);
  test_glove_sim_stop();
}

int main(void) {
  refused_on_a_silent_terminal();
  restored_after_a_session();
  return check_exit_code();
}
