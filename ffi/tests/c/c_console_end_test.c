/* A blocking run whose console can never answer, from C against the shared
 * library: MOVRA_INTERACTIVE_CONSOLE is "1" and standard input is at its end
 * (/dev/null, then a pipe whose writer is gone), so the console view runs.
 * An external glove's target names the stand-in package and needs a
 * capture, which the automatic calibration starts and the console prompts
 * for. The console cancels that capture once and says so, and the cancelled
 * route waits for the glove's next generation: over 5 s of frames the run's
 * standard error holds one capture prompt, not one per frame's new
 * capture. Then the same with the simulated glove on its serial port,
 * unplugged and plugged back in after that cancellation: the capture of its
 * new connection, which the console can no longer answer, is announced to
 * the application by one "capture_interaction_required" diagnostic, and
 * completed through "glove.capture.action". */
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
const char* test_glove_sim_start(void);
void test_glove_sim_unplug(void);
void test_glove_sim_replug(void);
void test_glove_sim_stop(void);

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
  read_text_file(stderr_path, drawn, sizeof drawn);
  const int prompts = occurrences(drawn, "[Capture] glove.main.right\n");
  if (prompts > 1 || !cancelled)
    fprintf(stderr, "%s: %d prompts, standard error:\n%s\n", closed_pipe ? "closed pipe" : "/dev/null",
            prompts, drawn);
  CHECK(prompts <= 1);
  CHECK(occurrences(drawn, "console input has ended") == 1);
}

/* The simulated glove's configuration: the port %s, the operator %s. */
static const char kSerialConfigFormat[] =
    "{\"devices\":[{\"type\":\"glove\",\"name\":\"main\",\"side\":\"right\","
    "\"connection\":{\"kind\":\"serial\",\"port\":\"%s\"}}],"
    "\"targets\":[{\"type\":\"hand\",\"name\":\"robot\",\"side\":\"right\","
    "\"source\":{\"type\":\"glove\",\"name\":\"main\"},\"algorithms\":[{\"id\":\"stub.hand\"}]}],"
    "\"algorithms\":{\"calibration\":{\"operator_id\":\"%s\"}}}";
static const char kSimSource[] = "glove.OGM-SIM-0001.right";
static const char kAnnounced[] =
    "capture_interaction_required: capture session is awaiting external interaction request_id=";

/* The glove's capture as the replug case sees it: the first session, the
 * newest session and its stage request awaiting confirmation, and whether
 * the newest session completed; under `lock`. */
static char first_session[128];
static char newest_session[128];
static char newest_request[128];
static atomic_int newest_completed;
static atomic_int losses;
static atomic_int connections;
static atomic_int poses;

static void on_sim_capture(const movra_topic_record* record, void* user_data) {
  (void)user_data;
  char copy[4096];
  copy_topic_record(record, copy, sizeof copy);
  char session[128];
  quoted_after(copy, "\"session_id\":\"", session, sizeof session);
  if (session[0] == '\0') return;
  char request[128] = "";
  const char* awaiting = strstr(copy, "\"state\":\"awaiting_confirmation\"");
  if (awaiting != NULL) quoted_after(awaiting, "\"request_id\":\"", request, sizeof request);
  while (atomic_flag_test_and_set(&lock)) {
  }
  if (first_session[0] == '\0') memcpy(first_session, session, sizeof session);
  if (strcmp(session, newest_session) != 0) {
    memcpy(newest_session, session, sizeof session);
    newest_request[0] = '\0';
    atomic_store(&newest_completed, 0);
  }
  if (request[0] != '\0') memcpy(newest_request, request, sizeof request);
  if (strstr(copy, "\"session_state\":\"completed\"") != NULL) atomic_store(&newest_completed, 1);
  atomic_flag_clear(&lock);
}

static int holds(const movra_topic_record* record, const char* needle) {
  const size_t n = strlen(needle);
  for (size_t at = 0; at + n <= record->length; ++at) {
    if (memcmp(record->data + at, needle, n) == 0) return 1;
  }
  return 0;
}

static void on_sim_status(const movra_topic_record* record, void* user_data) {
  (void)user_data;
  if (holds(record, "\"connected\":false")) atomic_fetch_add(&losses, 1);
  if (holds(record, "\"connected\":true")) atomic_fetch_add(&connections, 1);
}

static void on_sim_pose(const movra_topic_record* record, void* user_data) {
  (void)record;
  (void)user_data;
  atomic_fetch_add(&poses, 1);
}

/* The newest session's awaited request when it belongs to a session after
 * the first one; "" otherwise. */
static void later_request(char* out, size_t size) {
  while (atomic_flag_test_and_set(&lock)) {
  }
  const int later = strcmp(newest_session, first_session) != 0;
  snprintf(out, size, "%s", later ? newest_request : "");
  atomic_flag_clear(&lock);
}

static const char* read_file(const char* path) {
  static char drawn[1 << 20];
  return read_text_file(path, drawn, sizeof drawn);
}

/* Announcements of `request` on standard error. */
static int announcements(const char* drawn, const char* request) {
  char line[256];
  snprintf(line, sizeof line, "%s%s\n", kAnnounced, request);
  return occurrences(drawn, line);
}

static int wait_for_counter(atomic_int* counter, int above) {
  for (int i = 0; i < 4000 && atomic_load(counter) <= above; ++i) pause_ms(5);
  return atomic_load(counter) > above;
}

static void run_with_replug(void) {
  char stderr_path[1024];
  snprintf(stderr_path, sizeof stderr_path, "%s", pkg_seam_scratch_path("replug"));
  char config[2048];
  snprintf(config, sizeof config, kSerialConfigFormat, test_glove_sim_start(), "replug");
  movra_sdk_handle sdk = create_instance(config);
  CHECK(sdk != 0);
  if (sdk == 0) return;
  movra_subscription_handle progress =
      subscribe_topic(sdk, "glove.capture.progress", kSimSource, NULL, on_sim_capture);
  movra_subscription_handle status = subscribe_topic(sdk, "glove.status", kSimSource, NULL, on_sim_status);
  movra_subscription_handle pose = subscribe_topic(sdk, "glove.pose", kSimSource, NULL, on_sim_pose);
  CHECK(progress != 0 && status != 0 && pose != 0);

  CHECK(console_seam_begin(0, stderr_path) == 1);
  CHECK(movra_sdk_start(sdk) == MOVRA_STATUS_OK);
  void* runner = test_thread_start(run_forever, &sdk);
  CHECK(runner != NULL);

  /* The console cancels the first capture; then the cable is pulled and
   * put back. */
  int ended = 0;
  for (int i = 0; i < 4000 && !ended; ++i) {
    ended = occurrences(read_file(stderr_path), "console input has ended") > 0;
    if (!ended) pause_ms(5);
  }
  CHECK(ended);
  /* The console prints one warning of a glove per second; the first
   * capture may have been announced before the run took the console, so
   * 150 more poses (1.5 s of the simulator's 100 per second) keep the new
   * capture's announcement clear of it. */
  const int streamed = atomic_load(&poses);
  CHECK(wait_for_counter(&poses, streamed + 150));
  const int lost = atomic_load(&losses);
  test_glove_sim_unplug();
  CHECK(wait_for_counter(&losses, lost));
  const int connected = atomic_load(&connections);
  test_glove_sim_replug();
  CHECK(wait_for_counter(&connections, connected));

  /* The new capture is announced; the application answers it, and each
   * later stage, from the capture progress. */
  char first_request[128] = "";
  char answered[128] = "";
  for (int i = 0; i < 6000 && !atomic_load(&newest_completed); ++i) {
    char request[128];
    later_request(request, sizeof request);
    const int announced = first_request[0] != '\0' || announcements(read_file(stderr_path), request) > 0;
    if (request[0] != '\0' && strcmp(request, answered) != 0 && announced) {
      if (first_request[0] == '\0') snprintf(first_request, sizeof first_request, "%s", request);
      /* A stage's request is refused once it is stale, which is fine. */
      (void)confirm_capture_request(sdk, kSimSource, request);
      snprintf(answered, sizeof answered, "%s", request);
    }
    pause_ms(5);
  }
  CHECK(first_request[0] != '\0');
  CHECK(atomic_load(&newest_completed));

  CHECK(movra_sdk_request_stop(sdk) == MOVRA_STATUS_OK);
  test_thread_join(runner);
  console_seam_end();
  CHECK(movra_sdk_topic_unsubscribe(sdk, &progress) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_topic_unsubscribe(sdk, &status) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_topic_unsubscribe(sdk, &pose) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
  test_glove_sim_stop();

  /* The console prompted the first capture alone, and said once that it
   * can answer no more; the new capture was announced once. */
  const char* drawn = read_file(stderr_path);
  const int once = first_request[0] != '\0' && announcements(drawn, first_request) == 1;
  CHECK(occurrences(drawn, "console input has ended") == 1);
  CHECK(occurrences(drawn, "[Capture] glove.OGM-SIM-0001.right\n") == 1);
  if (!once || !atomic_load(&newest_completed)) fprintf(stderr, "replug: standard error:\n%s\n", drawn);
  CHECK(once);
}

int main(void) {
  CHECK(pkg_seam_begin() != NULL);
  CHECK(pkg_seam_write_stub_zip("stub.zip", (size_t)-1) == 1);
  CHECK(install_scratch_archive("stub.zip"));

  run_with_ended_input(0, "null-input");
  run_with_ended_input(1, "closed-pipe");
  run_with_replug();

  pkg_seam_end();
  return check_exit_code();
}
