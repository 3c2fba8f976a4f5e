/* A blocking run whose console can never answer, from C against the shared
 * library: MOVRA_INTERACTIVE_CONSOLE is "1" and standard input is at its end
 * (/dev/null, then a pipe whose writer is gone), so the console view runs.
 * An external glove's target names the stand-in package and needs a
 * capture, which the automatic calibration starts and the console prompts
 * for. The console cancels that capture once and says so, and the cancelled
 * route waits for the glove's next generation: over 5 s of frames the run's
 * standard error holds one capture prompt, not one per frame's new
 * capture. */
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
int pkg_seam_write_stub_zip(const char* relative, size_t keep);
int console_seam_begin(int closed_pipe, const char* stderr_path);
void console_seam_end(void);
void* test_thread_start(int (*body)(void*), void* arg);
void test_thread_join(void* thread);

/* The configuration, its automatic calibration for the operator %s. */
static const char kConfigFormat[] =
    "{\"devices\":[{\"type\":\"glove\",\"name\":\"main\",\"side\":\"right\","
    "\"connection\":{\"kind\":\"external\"}}],"
    "\"targets\":[{\"type\":\"hand\",\"name\":\"robot\",\"side\":\"right\","
    "\"source\":{\"type\":\"glove\",\"name\":\"main\"},\"algorithms\":[{\"id\":\"stub.hand\"}]}],"
    "\"algorithms\":{\"calibration\":{\"operator_id\":\"%s\"}}}";

/* 5 s of a glove's frames at 50 per second. */
enum { kFrames = 250 };

/* Capture sessions of glove.main.right seen awaiting an answer, and seen
 * cancelled; the newest session of each. */
static atomic_flag lock = ATOMIC_FLAG_INIT;
static atomic_int awaiting_sessions;
static atomic_int cancelled_sessions;
static char last_awaiting[128];
static char last_cancelled[128];

static void note_session(const char* copy, const char* marker, char* last, atomic_int* count) {
  if (strstr(copy, marker) == NULL) return;
  char session[128];
  quoted_after(copy, "\"session_id\":\"", session, sizeof session);
  if (session[0] == '\0') return;
  while (atomic_flag_test_and_set(&lock)) {
  }
  if (strcmp(session, last) != 0) {
    memcpy(last, session, sizeof session);
    atomic_fetch_add(count, 1);
  }
  atomic_flag_clear(&lock);
}

static void on_capture_progress(const movra_topic_record* record, void* user_data) {
  (void)user_data;
  char copy[4096];
  copy_topic_record(record, copy, sizeof copy);
  note_session(copy, "\"state\":\"awaiting_confirmation\"", last_awaiting, &awaiting_sessions);
  note_session(copy, "\"session_state\":\"cancelled\"", last_cancelled, &cancelled_sessions);
}

static int run_forever(void* sdk) { return (int)movra_sdk_run_forever(*(movra_sdk_handle*)sdk); }

/* Frames on both gloves until `counter` reaches `count` (a generous
 * deadline), then
 * `after` more at 50 per second. */
static int feed(movra_sdk_handle sdk, atomic_int* counter, int count, int after) {
  int i = 0;
  for (; i < 30000 && atomic_load(counter) < count; ++i) {
    (void)write_hand_frame(sdk, "glove.main.right", i);
    pause_ms(2);
  }
  const int reached = atomic_load(counter) >= count;
  for (int k = 0; k < after; ++k, ++i) {
    (void)write_hand_frame(sdk, "glove.main.right", i);
    pause_ms(20);
  }
  return reached;
}

static int occurrences(const char* text, const char* part) {
  int count = 0;
  for (const char* at = strstr(text, part); at != NULL; at = strstr(at + strlen(part), part)) ++count;
  return count;
}

static void run_with_ended_input(int closed_pipe, const char* operator_id) {
  atomic_store(&awaiting_sessions, 0);
  atomic_store(&cancelled_sessions, 0);
  last_awaiting[0] = '\0';
  last_cancelled[0] = '\0';
  char stderr_path[1024];
  snprintf(stderr_path, sizeof stderr_path, "%s", pkg_seam_scratch_path(operator_id));
  char config[2048];
  snprintf(config, sizeof config, kConfigFormat, operator_id);
  movra_sdk_handle sdk = create_instance(config);
  CHECK(sdk != 0);
  if (sdk == 0) return;
  movra_subscription_handle progress =
      subscribe_topic(sdk, "glove.capture.progress", "glove.main.right", NULL, on_capture_progress);
  CHECK(progress != 0);

  CHECK(console_seam_begin(closed_pipe, stderr_path) == 1);
  CHECK(movra_sdk_start(sdk) == MOVRA_STATUS_OK);
  void* runner = test_thread_start(run_forever, &sdk);
  CHECK(runner != NULL);

  /* The console finds its input ended and cancels the capture; 5 s of
   * frames follow. */
  const int cancelled = feed(sdk, &cancelled_sessions, 1, kFrames);

  CHECK(movra_sdk_request_stop(sdk) == MOVRA_STATUS_OK);
  test_thread_join(runner);
  console_seam_end();
  CHECK(cancelled);
  CHECK(atomic_load(&awaiting_sessions) == 1);
  CHECK(atomic_load(&cancelled_sessions) == 1);

  CHECK(movra_sdk_topic_unsubscribe(sdk, &progress) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);

  static char drawn[1 << 20];
  FILE* file = fopen(stderr_path, "rb");
  CHECK(file != NULL);
  size_t length = 0;
  if (file != NULL) {
    length = fread(drawn, 1, sizeof drawn - 1, file);
    fclose(file);
  }
  drawn[length] = '\0';
  const int prompts = occurrences(drawn, "[Capture] glove.main.right\n");
  if (prompts > 1 || !cancelled)
    fprintf(stderr, "%s: %d prompts, standard error:\n%s\n", closed_pipe ? "closed pipe" : "/dev/null",
            prompts, drawn);
  CHECK(prompts <= 1);
  CHECK(occurrences(drawn, "console input has ended") == 1);
}

int main(void) {
  CHECK(pkg_seam_begin() != NULL);
  CHECK(pkg_seam_write_stub_zip("stub.zip", (size_t)-1) == 1);
  CHECK(install_scratch_archive("stub.zip"));

  run_with_ended_input(0, "null-input");
  run_with_ended_input(1, "closed-pipe");

  pkg_seam_end();
  return check_exit_code();
}
