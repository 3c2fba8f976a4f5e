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
  const char* at = strstr(copy, "\"session_id\":\"");
  if (at == NULL) return;
  at += strlen("\"session_id\":\"");
  char session[128];
  size_t k = 0;
  while (at[k] != '"' && at[k] != '\0' && k + 1 < sizeof session) {
    session[k] = at[k];
    ++k;
  }
  session[k] = '\0';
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
  const size_t n = record->length < sizeof copy - 1 ? record->length : sizeof copy - 1;
  memcpy(copy, record->data, n);
  copy[n] = '\0';
  note_session(copy, "\"state\":\"awaiting_confirmation\"", last_awaiting, &awaiting_sessions);
  note_session(copy, "\"session_state\":\"cancelled\"", last_cancelled, &cancelled_sessions);
}

static movra_status write_frame(movra_sdk_handle sdk, const char* source, int i) {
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

static int run_forever(void* sdk) {
  return (int)movra_sdk_run_forever(*(movra_sdk_handle*)sdk);
}

/* Frames on both gloves until `counter` reaches `count` (a generous
 * deadline), then
 * `after` more at 50 per second. */
static int feed(movra_sdk_handle sdk, atomic_int* counter, int count, int after) {
  int i = 0;
  for (; i < 30000 && atomic_load(counter) < count; ++i) {
    (void)write_frame(sdk, "glove.main.right", i);
    pause_ms(2);
  }
  const int reached = atomic_load(counter) >= count;
  for (int k = 0; k < after; ++k, ++i) {
    (void)write_frame(sdk, "glove.main.right", i);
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
  const movra_create_args args = MOVRA_CREATE_ARGS_INIT(config, strlen(config), "1.0", 3);
  movra_sdk_handle sdk = 0;
  const movra_status created = movra_sdk_create(&args, &sdk);
  if (created != MOVRA_STATUS_OK) fprintf(stderr, "create: %d %s\n", (int)created, last_error());
  CHECK(created == MOVRA_STATUS_OK);
  if (sdk == 0) return;
  movra_topic_query query = MOVRA_TOPIC_QUERY_INIT;
  query.topic = text("glove.capture.progress");
  query.source = text("glove.main.right");
  movra_subscription_handle progress = 0;
  CHECK(movra_sdk_topic_subscribe(sdk, &query, on_capture_progress, NULL, &progress) == MOVRA_STATUS_OK);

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
    fprintf(stderr, "%s: %d prompts, standard error:\n%s\n", closed_pipe ? "closed pipe" : "/dev/null", prompts,
            drawn);
  CHECK(prompts <= 1);
  CHECK(occurrences(drawn, "console input has ended") == 1);
}

int main(void) {
  CHECK(pkg_seam_begin() != NULL);
  CHECK(pkg_seam_write_stub_zip("stub.zip", (size_t)-1) == 1);
  movra_package_archive_install_args install = MOVRA_PACKAGE_ARCHIVE_INSTALL_ARGS_INIT;
  install.domain = text("glove");
  install.input_archive = text(pkg_seam_scratch_path("stub.zip"));
  movra_owned_json report = MOVRA_OWNED_JSON_INIT;
  CHECK(movra_algorithm_packages_install_from_archive(&install, &report) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_owned_json_destroy(&report) == MOVRA_STATUS_OK);

  run_with_ended_input(0, "null-input");
  run_with_ended_input(1, "closed-pipe");

  pkg_seam_end();
  return check_exit_code();
}
