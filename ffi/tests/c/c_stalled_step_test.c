/* A hand library whose step sleeps 3 s, from C against the shared library:
 * an external glove drives two routes, "robot" through the stand-in package
 * "stub.nocal" (its library told to sleep in every step) and "plain" as a
 * pass-through. While a step has not returned for a second the route is
 * reported by a warning naming the route and the call, withdrawn when the
 * step returns; the pass-through route keeps receiving its commands
 * meanwhile. The diagnostics are read from the console lines on standard
 * error, which the console seam puts in a file. */
#include <stdatomic.h>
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
int pkg_seam_write_stub_zip_with(const char* relative, int nocal, const char* key, const char* value);
int console_seam_begin(int closed_pipe, const char* stderr_path);
void console_seam_end(void);

static const char kConfig[] =
    "{\"devices\":[{\"type\":\"glove\",\"name\":\"main\",\"side\":\"right\","
    "\"connection\":{\"kind\":\"external\"}}],"
    "\"targets\":[{\"type\":\"hand\",\"name\":\"robot\",\"side\":\"right\","
    "\"source\":{\"type\":\"glove\",\"name\":\"main\"},\"algorithms\":[{\"id\":\"stub.nocal\"}]},"
    "{\"type\":\"hand\",\"name\":\"plain\",\"side\":\"right\",\"source\":{\"type\":\"glove\",\"name\":"
    "\"main\"}}],"
    "\"algorithms\":{\"calibration\":{\"interaction\":\"external\"}}}";

static const char kStalled[] =
    "[movra-sdk][warning][glove.main.right] route_call_stalled: retargeting route native call has not "
    "returned call=step target=hand.robot.right";
static const char kReturned[] =
    "[movra-sdk][info][glove.main.right] route_call_stalled: retargeting route native call returned "
    "call=step target=hand.robot.right";

static atomic_int plain_commands;

static void on_plain(const movra_topic_record* record, void* user_data) {
  (void)record;
  (void)user_data;
  atomic_fetch_add(&plain_commands, 1);
}

/* What standard error holds so far. */
static const char* console_text(const char* path) {
  static char text_copy[1 << 20];
  return read_text_file(path, text_copy, sizeof text_copy);
}

int main(void) {
  CHECK(pkg_seam_begin() != NULL);
  CHECK(pkg_seam_write_stub_zip_with("slow.zip", 1, "delay_ms.mh_engine_step", "3000") == 1);
  CHECK(install_scratch_archive("slow.zip"));
  char path[1024];
  snprintf(path, sizeof path, "%s", pkg_seam_scratch_path("stderr.txt"));

  movra_sdk_handle sdk = create_instance(kConfig);
  CHECK(sdk != 0);
  if (sdk == 0) return check_exit_code();
  movra_subscription_handle plain =
      subscribe_topic(sdk, "glove.output", "glove.main.right", "hand.plain.right", on_plain);
  CHECK(plain != 0);

  CHECK(console_seam_begin(0, path) == 1);
  CHECK(movra_sdk_start(sdk) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_run_background(sdk) == MOVRA_STATUS_OK);

  /* Frames until the stall is reported, then until it is withdrawn; the
   * pass-through route's commands are counted in between. */
  int i = 0;
  int stalled = 0;
  for (; i < 4000 && !stalled; ++i) {
    CHECK(write_hand_frame(sdk, "glove.main.right", i) == MOVRA_STATUS_OK);
    pause_ms(5);
    if (i % 10 == 0) stalled = strstr(console_text(path), kStalled) != NULL;
  }
  const int at_stall = atomic_load(&plain_commands);
  const char* returned = NULL;
  for (; i < 8000 && returned == NULL; ++i) {
    CHECK(write_hand_frame(sdk, "glove.main.right", i) == MOVRA_STATUS_OK);
    pause_ms(5);
    if (i % 10 == 0) returned = strstr(console_text(path), kReturned);
  }
  const int at_return = atomic_load(&plain_commands);
  const char* drawn = console_text(path);
  const char* first_stall = strstr(drawn, kStalled);
  const char* first_return = strstr(drawn, kReturned);

  CHECK(movra_sdk_request_stop(sdk) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_join(sdk) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_topic_unsubscribe(sdk, &plain) == MOVRA_STATUS_OK);
  /* Waits for the step still sleeping, if any. */
  CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
  console_seam_end();

  CHECK(stalled);
  CHECK(first_stall != NULL && first_return != NULL && first_stall < first_return);
  /* The other route was served while the step slept. */
  if (!(at_return > at_stall))
    fprintf(stderr, "plain commands: %d at the stall, %d at its end\n", at_stall, at_return);
  CHECK(at_return > at_stall);
  if (!stalled || first_return == NULL) fprintf(stderr, "standard error:\n%s\n", console_text(path));
  pkg_seam_end();
  return check_exit_code();
}
