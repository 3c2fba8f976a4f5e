/* glove_demo: live hand motion from a glove, through the SDK's C interface
 * only (movra/movra.h, libmovra_sdk.so).
 *
 *   glove_demo [--terminal] [--package ZIP] [--output TARGET] [--record FILE]
 *              [--seconds N] [--commands N] CONFIG.json
 *
 * Creates an instance from the configuration, prints the glove's source id
 * and identity, starts the gloves with a background runner and subscribes
 * to "glove.pose" and "glove.status". With --terminal it redraws one bar per
 * finger (its flexion: the rotation angle of the fingertip's local
 * orientation) and a status line in place, below a log that keeps what was
 * printed before and the events and SDK diagnostics since; otherwise it
 * prints one plain line per frame. --record writes one JSON line per received pose sample,
 * --seconds ends the run by itself; Ctrl-C or SIGTERM ends it too. Every
 * failure prints the SDK's last error (and its details) and exits non-zero.
 *
 * --package first installs a ZIP algorithm package into the "glove" domain
 * of the data home and prints each package's id, version and status. With
 * --output (a target id, e.g. "hand.robot.right") the demo also follows the
 * capture and calibration progress: each capture stage that awaits a
 * confirmation is printed with its prompt and confirmed through
 * "glove.capture.action", each stage's completion and each calibration job
 * state is printed, and the target's joint commands ("glove.output") are
 * shown in place of the poses: with --terminal one bar per joint and a
 * status line (connected, calibration state, commands per second), else
 * one line per command; --record writes the commands, and --commands N
 * ends the run once N commands have arrived. */
#define _POSIX_C_SOURCE 200809L

#include <math.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "movra/movra.h"
#include "printable.h"

#define FINGER_COUNT 5
static const char* const kFingers[FINGER_COUNT] = {"thumb", "index", "middle", "ring", "pinky"};
static const double kPi = 3.14159265358979323846;

static volatile sig_atomic_t stop_requested = 0;

static void on_signal(int signal_number) {
  (void)signal_number;
  stop_requested = 1;
}

/* What the callbacks hand to the main thread. Each value is an atomic of
 * its own: a redraw may mix two frames' fingers, never a torn number. */
struct shared_view {
  _Atomic double flexion[FINGER_COUNT]; /* radians, 0 straight */
  atomic_ullong frames;
  atomic_ullong last_sequence;
  atomic_int connected;
  atomic_int stale;
  atomic_ullong reconnects;
  atomic_int have_status;
  atomic_int record_failed;
};

static struct shared_view view;
static int terminal_view = 0;
static char header[512];
static FILE* record_file = NULL;
static const char* output_target = NULL;

/* A capture stage awaiting a confirmation, handed from the progress
 * callback to the main thread, which writes the confirmation. */
static atomic_flag pending_flag = ATOMIC_FLAG_INIT; /* held for a few copies only */
static void lock_pending(void) {
  while (atomic_flag_test_and_set(&pending_flag)) {
  }
}
static void unlock_pending(void) { atomic_flag_clear(&pending_flag); }
static char pending_request[128];
static char pending_stage[64];
static char confirmed_request[128];
static atomic_ullong commands;
static double demo_started; /* monotonic seconds at the demo's start */

/* The newest joint command, for the terminal view: names and the
 * calibration state are texts, guarded like the pending request. */
#define MAX_JOINTS 24
static char joint_names[MAX_JOINTS][48];
static _Atomic double joint_values[MAX_JOINTS];
static atomic_int joint_count;
static char calibration_state[64] = "none";

/* The capture and calibration events: piped, one line each; on a terminal
 * they wait here for the main thread, which writes them above the redrawn
 * bars, so they scroll up with everything printed before the view. */
#define EVENT_LINES 64
static char events[EVENT_LINES][512];
static int event_first = 0, event_count = 0;
static unsigned long events_dropped = 0;

static void event(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void event(const char* format, ...) {
  char line[512];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  /* Prompts come from the package, a stage id from its manifest. */
  char safe[512] = "";
  append_printable(safe, sizeof safe, line, strlen(line));
  memcpy(line, safe, sizeof line);
  if (!terminal_view) {
    printf("%s\n", line);
    fflush(stdout);
    return;
  }
  lock_pending();
  if (event_count == EVENT_LINES) {
    ++events_dropped; /* the main thread has not drawn for a while */
  } else {
    snprintf(events[(event_first + event_count) % EVENT_LINES], sizeof events[0], "%s", line);
    ++event_count;
  }
  unlock_pending();
}

/* Some failures carry structured details (a package error's code, a
 * selection's candidates); print_refusal shows them too. */
static void print_last_error(const char* what, movra_status status) {
  print_refusal("glove_demo", what, status);
}

static double now_seconds(void) {
  struct timespec at;
  clock_gettime(CLOCK_MONOTONIC, &at);
  return (double)at.tv_sec + (double)at.tv_nsec / 1e9;
}

static void sleep_seconds(double seconds) {
  struct timespec wait = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
  nanosleep(&wait, NULL); /* a signal cuts it short, which is what we want */
}

/* ---- Reading the few values the demo needs out of the JSON texts. ------ */

/* The first occurrence of `needle` within [from, end), or NULL. The SDK's
 * texts carry no terminator, so strstr, which reads up to one, must not be
 * used on them. */
static const char* find_text(const char* from, const char* end, const char* needle) {
  const size_t length = strlen(needle);
  for (const char* at = from; at != NULL && (size_t)(end - at) >= length; ++at) {
    if (memcmp(at, needle, length) == 0) return at;
  }
  return NULL;
}

/* The text just after `"key":` within [from, end), or NULL. */
static const char* after_key(const char* from, const char* end, const char* key) {
  const size_t key_length = strlen(key);
  for (const char* at = from; at + key_length + 3 <= end; ++at) {
    if (at[0] == '"' && memcmp(at + 1, key, key_length) == 0 && at[key_length + 1] == '"' &&
        at[key_length + 2] == ':') {
      return at + key_length + 3;
    }
  }
  return NULL;
}

/* Copies the string value of `key` (no escapes expected) into `out`. */
static int string_value(const char* from, const char* end, const char* key, char* out, size_t capacity) {
  const char* at = after_key(from, end, key);
  if (at == NULL || at >= end || *at != '"') return 0;
  ++at;
  size_t length = 0;
  while (at + length < end && at[length] != '"') ++length;
  if (length + 1 > capacity) return 0;
  memcpy(out, at, length);
  out[length] = '\0';
  return 1;
}

static int bool_value(const char* from, const char* end, const char* key, int* out) {
  const char* at = after_key(from, end, key);
  if (at == NULL) return 0;
  if (end - at >= 4 && memcmp(at, "true", 4) == 0) {
    *out = 1;
    return 1;
  }
  if (end - at >= 5 && memcmp(at, "false", 5) == 0) {
    *out = 0;
    return 1;
  }
  return 0;
}

/* The rotation angle of a fingertip's local orientation: 2 acos |w|. */
static int finger_flexion(const char* local, const char* end, const char* finger, double* out) {
  const char* pose = after_key(local, end, finger);
  if (pose == NULL) return 0;
  const char* quaternion = after_key(pose, end, "quaternion_xyzw");
  if (quaternion == NULL || *quaternion != '[') return 0;
  double xyzw[4];
  const char* at = quaternion + 1;
  for (int i = 0; i < 4; ++i) {
    char* next = NULL;
    xyzw[i] = strtod(at, &next);
    if (next == at) return 0;
    at = next + 1; /* past the comma or the closing bracket */
  }
  const double norm = sqrt(xyzw[0] * xyzw[0] + xyzw[1] * xyzw[1] + xyzw[2] * xyzw[2] + xyzw[3] * xyzw[3]);
  if (!(norm > 0)) return 0;
  const double w = fabs(xyzw[3]) / norm;
  *out = 2.0 * acos(w > 1.0 ? 1.0 : w);
  return 1;
}

/* ---- The callbacks, on the SDK's subscription threads. ----------------- */

static void record_sample(const movra_topic_record* record) {
  char observed[40], source_time[40];
  snprintf(observed, sizeof observed, "%.17g", record->observed_at);
  if (record->has_source_time) {
    snprintf(source_time, sizeof source_time, "%.17g", record->source_time);
  } else {
    snprintf(source_time, sizeof source_time, "null");
  }
  const int written =
      fprintf(record_file, "{\"topic_sequence\":%llu,\"observed_at\":%s,\"source_time\":%s,\"value\":",
              (unsigned long long)record->topic_sequence, observed, source_time);
  const size_t value = fwrite(record->data, 1, record->length, record_file);
  if (written < 0 || value != record->length || fputs("}\n", record_file) == EOF) {
    atomic_store(&view.record_failed, 1);
  }
}

static void on_pose(const movra_topic_record* record, void* user_data) {
  (void)user_data;
  const char* text = record->data;
  const char* end = text + record->length;
  double flexion[FINGER_COUNT] = {0};
  const char* local = after_key(text, end, "fingertip_local");
  for (int i = 0; i < FINGER_COUNT; ++i) {
    if (local == NULL || !finger_flexion(local, end, kFingers[i], &flexion[i])) flexion[i] = NAN;
    atomic_store(&view.flexion[i], flexion[i]);
  }
  atomic_store(&view.last_sequence, record->topic_sequence);
  const unsigned long long frame = atomic_fetch_add(&view.frames, 1) + 1;
  if (record_file != NULL && output_target == NULL) record_sample(record);
  if (!terminal_view && output_target == NULL) {
    /* One plain line per frame, written with one call so that a status
     * line from the other callback never cuts it. */
    char line[256];
    int used =
        snprintf(line, sizeof line, "frame %llu seq %llu", frame, (unsigned long long)record->topic_sequence);
    for (int i = 0; i < FINGER_COUNT && used > 0 && (size_t)used < sizeof line; ++i) {
      used += snprintf(line + used, sizeof line - (size_t)used, " %s=%.0f", kFingers[i],
                       flexion[i] * 180.0 / kPi);
    }
    printf("%s\n", line);
    fflush(stdout);
  }
}

/* Each capture progress value carries one stage. A stage's state is
 * printed when it changes; a stage awaiting a confirmation leaves its
 * request id for the main thread, which confirms it. */
static void on_capture_progress(const movra_topic_record* record, void* user_data) {
  (void)user_data;
  /* Only this subscription's callback worker touches these. */
  static char seen_stages[16][64];
  static char seen_states[16][32];
  static int seen_count = 0;
  static char last_session_state[32];
  const char* text = record->data;
  const char* end = text + record->length;
  char session_state[32] = "", stage_id[64] = "", state[32] = "", prompt[256] = "", origin[32] = "";
  char request[128] = "";
  (void)string_value(text, end, "session_state", session_state, sizeof session_state);
  const char* stage = after_key(text, end, "stage");
  if (stage != NULL && string_value(stage, end, "stage_id", stage_id, sizeof stage_id) &&
      string_value(stage, end, "state", state, sizeof state)) {
    (void)string_value(stage, end, "prompt", prompt, sizeof prompt);
    (void)string_value(stage, end, "origin", origin, sizeof origin);
    (void)string_value(stage, end, "request_id", request, sizeof request);
    int slot = 0;
    while (slot < seen_count && strcmp(seen_stages[slot], stage_id) != 0) ++slot;
    if (slot == seen_count && seen_count < 16) {
      snprintf(seen_stages[seen_count], sizeof seen_stages[0], "%s", stage_id);
      seen_states[seen_count++][0] = '\0';
    }
    const int changed = slot < 16 && strcmp(seen_states[slot], state) != 0;
    if (changed) snprintf(seen_states[slot], sizeof seen_states[0], "%s", state);
    if (changed) {
      const char* collected = after_key(stage, end, "collected_sample_count");
      const char* required = after_key(stage, end, "required_sample_count");
      if (strcmp(state, "awaiting_confirmation") == 0) {
        event("capture: stage %s awaits confirmation: %s", stage_id, prompt);
      } else if (strcmp(state, "completed") == 0) {
        event("capture: stage %s completed (%llu of %llu samples, %s)", stage_id,
              collected != NULL ? strtoull(collected, NULL, 10) : 0ULL,
              required != NULL ? strtoull(required, NULL, 10) : 0ULL, origin);
      } else if (strcmp(state, "collecting") != 0) {
        /* Collecting follows the demo's own confirmation at once. */
        event("capture: stage %s %s", stage_id, state);
      }
    }
    if (strcmp(state, "awaiting_confirmation") == 0 && request[0] != '\0') {
      lock_pending();
      const int fresh = strcmp(request, confirmed_request) != 0 && strcmp(request, pending_request) != 0;
      if (fresh) {
        snprintf(pending_request, sizeof pending_request, "%s", request);
        snprintf(pending_stage, sizeof pending_stage, "%s", stage_id);
      }
      unlock_pending();
    }
  }
  if (session_state[0] != '\0' && strcmp(session_state, last_session_state) != 0) {
    snprintf(last_session_state, sizeof last_session_state, "%s", session_state);
    if (strcmp(session_state, "running") != 0) {
      char message[256] = "";
      const char* failure = after_key(text, end, "failure");
      if (failure != NULL && *failure == '{')
        (void)string_value(failure, end, "message", message, sizeof message);
      event("capture: %s%s%s", session_state, message[0] != '\0' ? ": " : "", message);
    }
  }
}

/* Each calibration job's state, printed when it changes. */
static void on_calibration_progress(const movra_topic_record* record, void* user_data) {
  (void)user_data;
  static char last[512];
  const char* text = record->data;
  const char* end = text + record->length;
  const char* job = after_key(text, end, "job");
  char target[128] = "", state[64] = "", message[256] = "";
  if (job == NULL || !string_value(job, end, "target", target, sizeof target) ||
      !string_value(job, end, "state", state, sizeof state)) {
    return;
  }
  const char* failure = after_key(job, end, "failure");
  if (failure != NULL && *failure == '{')
    (void)string_value(failure, end, "message", message, sizeof message);
  char line[512];
  snprintf(line, sizeof line, "calibration: job %s %s%s%s", target, state, message[0] != '\0' ? ": " : "",
           message);
  lock_pending();
  snprintf(calibration_state, sizeof calibration_state, "%s", state);
  unlock_pending();
  if (strcmp(line, last) != 0) {
    snprintf(last, sizeof last, "%s", line);
    event("%s", line);
  }
}

/* The joints of a command, `"joints":{"name":value,...}`: up to `capacity`
 * names and values (null, a non-finite angle, reads as NaN). Returns the
 * count, or -1 when the text is not of that form. */
static int read_joints(const char* text, const char* end, char names[][48], double* values, int capacity) {
  const char* at = after_key(text, end, "joints");
  if (at == NULL || at >= end || *at != '{') return -1;
  ++at;
  int count = 0;
  while (at < end && *at != '}') {
    if (*at != '"') return -1;
    const char* name = ++at;
    while (at < end && *at != '"') ++at;
    if (at + 1 >= end || at[1] != ':') return -1;
    const size_t length = (size_t)(at - name);
    at += 2;
    double value = NAN;
    if (end - at >= 4 && memcmp(at, "null", 4) == 0) {
      at += 4;
    } else {
      char* next = NULL;
      value = strtod(at, &next); /* the object's closing brace ends it */
      if (next == at) return -1;
      at = next;
    }
    if (count < capacity) {
      /* A joint's name comes from the package's library. */
      printable(name, length, names[count], sizeof names[0]);
      values[count] = value;
      ++count;
    }
    if (at < end && *at == ',') ++at;
  }
  return count;
}

/* One joint command of the output target. */
static void on_output(const movra_topic_record* record, void* user_data) {
  (void)user_data;
  const unsigned long long count = atomic_fetch_add(&commands, 1) + 1;
  if (record_file != NULL) record_sample(record);
  char names[MAX_JOINTS][48];
  double values[MAX_JOINTS];
  const int joints = read_joints(record->data, record->data + record->length, names, values, MAX_JOINTS);
  if (count == 1) event("first joint command %.2f s after the start", now_seconds() - demo_started);
  if (terminal_view) {
    if (joints < 0) return;
    lock_pending();
    for (int i = 0; i < joints; ++i) snprintf(joint_names[i], sizeof joint_names[0], "%s", names[i]);
    unlock_pending();
    for (int i = 0; i < joints; ++i) atomic_store(&joint_values[i], values[i]);
    atomic_store(&joint_count, joints);
    return;
  }
  /* One line per command, written with one call. */
  char line[1024];
  int used =
      snprintf(line, sizeof line, "command %llu seq %llu", count, (unsigned long long)record->topic_sequence);
  for (int i = 0; i < joints && used > 0 && (size_t)used < sizeof line; ++i) {
    used += snprintf(line + used, sizeof line - (size_t)used, " %s=%.3f", names[i], values[i]);
  }
  if (joints < 0)
    snprintf(line, sizeof line, "command %llu seq %llu (no joints)", count,
             (unsigned long long)record->topic_sequence);
  printf("%s\n", line);
  fflush(stdout);
}

/* Installs the package archive into the "glove" domain; prints each
 * package's id, version and status. */
static int install_package(const char* archive) {
  movra_package_archive_install_args args = MOVRA_PACKAGE_ARCHIVE_INSTALL_ARGS_INIT;
  args.domain.data = "glove";
  args.domain.length = 5;
  args.input_archive.data = archive;
  args.input_archive.length = strlen(archive);
  movra_owned_json report = MOVRA_OWNED_JSON_INIT;
  const movra_status status = movra_algorithm_packages_install_from_archive(&args, &report);
  if (status != MOVRA_STATUS_OK) {
    print_last_error("install the package", status);
    return 0;
  }
  const char* end = report.data + report.length;
  for (const char* at = after_key(report.data, end, "package_id"); at != NULL;
       at = after_key(at, end, "package_id")) {
    char id[128] = "", version[64] = "", state[32] = "";
    (void)string_value(at - 13, end, "package_id", id, sizeof id);
    (void)string_value(at, end, "package_version", version, sizeof version);
    (void)string_value(at, end, "status", state, sizeof state);
    char shown[3][4 * sizeof id];
    printf("package %s %s %s\n", printable(id, strlen(id), shown[0], sizeof shown[0]),
           printable(version, strlen(version), shown[1], sizeof shown[1]),
           printable(state, strlen(state), shown[2], sizeof shown[2]));
  }
  fflush(stdout);
  (void)movra_sdk_owned_json_destroy(&report);
  return 1;
}

/* Writes the confirmation the capture progress callback left, if any. */
static int confirm_pending(movra_sdk_handle sdk, const char* source) {
  char request[128], stage[64];
  lock_pending();
  snprintf(request, sizeof request, "%s", pending_request);
  snprintf(stage, sizeof stage, "%s", pending_stage);
  pending_request[0] = '\0';
  if (request[0] != '\0') snprintf(confirmed_request, sizeof confirmed_request, "%s", request);
  unlock_pending();
  if (request[0] == '\0') return 1;
  char value[256];
  snprintf(value, sizeof value, "{\"action\":\"confirm\",\"request_id\":\"%s\"}", request);
  movra_topic_write write = MOVRA_TOPIC_WRITE_INIT;
  write.topic.data = "glove.capture.action";
  write.topic.length = strlen("glove.capture.action");
  write.source.data = source;
  write.source.length = strlen(source);
  write.value.data = value;
  write.value.length = strlen(value);
  const movra_status status = movra_sdk_topic_set(sdk, &write);
  if (status != MOVRA_STATUS_OK) {
    print_last_error("confirm the capture stage", status);
    return 0;
  }
  event("capture: confirmed stage %s", stage);
  return 1;
}

static void on_status(const movra_topic_record* record, void* user_data) {
  (void)user_data;
  const char* text = record->data;
  const char* end = text + record->length;
  int connected = 0, stale = 0;
  if (!bool_value(text, end, "connected", &connected) || !bool_value(text, end, "stale", &stale)) return;
  /* A status that carries the link's failure is that of a lost link, which
   * the runtime is reconnecting. */
  char error[256];
  if (string_value(text, end, "last_error", error, sizeof error)) connected = 0;
  const char* count = after_key(text, end, "reconnect_count");
  const unsigned long long reconnects = count != NULL ? strtoull(count, NULL, 10) : 0;
  const int had_status = atomic_exchange(&view.have_status, 1);
  const int was_connected = atomic_exchange(&view.connected, connected);
  const int was_stale = atomic_exchange(&view.stale, stale);
  const unsigned long long had_reconnects = atomic_exchange(&view.reconnects, reconnects);
  const int changed =
      !had_status || was_connected != connected || was_stale != stale || had_reconnects != reconnects;
  if (!terminal_view && changed) {
    printf("status %s, %s, reconnects %llu\n", connected ? "connected" : "disconnected",
           stale ? "stale" : "live", reconnects);
    fflush(stdout);
  }
}

/* ---- The terminal view. ------------------------------------------------- */

/* The view is a log that scrolls (the package and glove lines, the events
 * and the SDK's diagnostics) above a block of bars that is redrawn in place
 * at the bottom. Only the main thread writes to the terminal: the SDK writes
 * its diagnostics to standard error from threads of its own, and a line
 * landing while the block is drawn would be overwritten by the next redraw,
 * so while the view runs standard error goes to a file whose new lines the
 * main thread copies into the log. */
static FILE* diagnostics_in = NULL; /* reads what standard error received */
static char diagnostics_partial[1024];
static int block_lines = 0; /* lines of the block on screen, the cursor below them */

/* Standard error into a temporary file, which is unlinked at once: what the
 * SDK writes to it stays readable through diagnostics_in. freopen keeps the
 * stream's descriptor 2, so the SDK's own writes go there too. */
static void capture_diagnostics(void) {
  const char* folder = getenv("TMPDIR");
  char path[4096];
  snprintf(path, sizeof path, "%s/glove_demo-diagnostics-XXXXXX",
           folder != NULL && folder[0] != '\0' ? folder : "/tmp");
  const int descriptor = mkstemp(path);
  if (descriptor < 0) return; /* the diagnostics then stay on the terminal */
  FILE* created = fdopen(descriptor, "r");
  if (created == NULL || freopen(path, "a", stderr) == NULL) {
    if (created != NULL) fclose(created);
    remove(path);
    return;
  }
  diagnostics_in = created;
  remove(path);
  setvbuf(stderr, NULL, _IONBF, 0);
}

/* One line standard error received (its line feed, if any, left out),
 * written to the log in the printable form like every outside text. */
static void log_diagnostic(const char* line) {
  static char shown[4 * sizeof diagnostics_partial];
  size_t length = strlen(line);
  if (length > 0 && line[length - 1] == '\n') --length;
  printf("%s\n", printable(line, length, shown, sizeof shown));
}

/* The lines standard error received since the last call, written to the
 * log; with `all` also a last line without its line feed. */
static void copy_diagnostics(int all) {
  if (diagnostics_in == NULL) return;
  char chunk[1024];
  while (fgets(chunk, sizeof chunk, diagnostics_in) != NULL) {
    const size_t used = strlen(diagnostics_partial);
    snprintf(diagnostics_partial + used, sizeof diagnostics_partial - used, "%s", chunk);
    const size_t length = strlen(diagnostics_partial);
    if (length > 0 && diagnostics_partial[length - 1] == '\n') {
      log_diagnostic(diagnostics_partial);
      diagnostics_partial[0] = '\0';
    } else if (length + 1 == sizeof diagnostics_partial) {
      log_diagnostic(diagnostics_partial); /* an overlong line, in pieces */
      diagnostics_partial[0] = '\0';
    }
  }
  clearerr(diagnostics_in); /* at the end of the file for now: read on next time */
  if (all && diagnostics_partial[0] != '\0') {
    log_diagnostic(diagnostics_partial);
    diagnostics_partial[0] = '\0';
  }
}

/* Back to the top of the block and erases it, then writes what came for
 * the log since the last redraw; the block follows. */
static void begin_redraw(void) {
  if (block_lines > 0) printf("\x1b[%dA", block_lines);
  printf("\r\x1b[J");
  char lines[EVENT_LINES][512];
  int count = 0;
  unsigned long dropped = 0;
  lock_pending();
  for (; count < event_count; ++count) {
    snprintf(lines[count], sizeof lines[0], "%s", events[(event_first + count) % EVENT_LINES]);
  }
  event_first = (event_first + event_count) % EVENT_LINES;
  event_count = 0;
  dropped = events_dropped;
  events_dropped = 0;
  unlock_pending();
  for (int i = 0; i < count; ++i) printf("%s\n", lines[i]);
  if (dropped > 0) printf("(%lu more events)\n", dropped);
  copy_diagnostics(0);
  block_lines = 0;
}

/* One line of the block. */
static void block_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void block_line(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vprintf(format, arguments);
  va_end(arguments);
  printf("\n");
  ++block_lines;
}

/* The block ends: the whole redraw reaches the terminal in one write. */
static void end_redraw(void) { fflush(stdout); }

/* A bar of 40 cells, `fraction` of it full. */
static void fill_bar(char bar[41], double fraction) {
  int filled = 0;
  if (fraction == fraction) { /* not NaN */
    filled = (int)lround(fraction * 40.0);
    if (filled < 0) filled = 0;
    if (filled > 40) filled = 40;
  }
  memset(bar, '#', (size_t)filled);
  memset(bar + filled, '.', (size_t)(40 - filled));
  bar[40] = '\0';
}

static void draw(double frames_per_second) {
  begin_redraw();
  for (int i = 0; i < FINGER_COUNT; ++i) {
    const double flexion = atomic_load(&view.flexion[i]);
    char bar[41];
    fill_bar(bar, flexion / (kPi / 2.0));
    if (flexion == flexion) {
      block_line("%-7s [%s] %5.1f deg", kFingers[i], bar, flexion * 180.0 / kPi);
    } else {
      block_line("%-7s [%s]   ---", kFingers[i], bar);
    }
  }
  const int have_status = atomic_load(&view.have_status);
  block_line("%s, %s, reconnects %llu, %.0f frames/s, %llu frames",
             !have_status ? "waiting" : (atomic_load(&view.connected) ? "connected" : "disconnected"),
             atomic_load(&view.stale) ? "stale" : "live", (unsigned long long)atomic_load(&view.reconnects),
             frames_per_second, (unsigned long long)atomic_load(&view.frames));
  block_line("Ctrl-C ends the demo");
  end_redraw();
}

/* The joint commands of the output target: one bar per joint (its angle,
 * a quarter turn full) and the status line. */
static void draw_joints(double commands_per_second) {
  char names[MAX_JOINTS][48];
  char calibration[64];
  const int count = atomic_load(&joint_count);
  lock_pending();
  for (int i = 0; i < count; ++i) snprintf(names[i], sizeof names[0], "%s", joint_names[i]);
  snprintf(calibration, sizeof calibration, "%s", calibration_state);
  unlock_pending();
  begin_redraw();
  if (count == 0) block_line("(no joint command yet)");
  for (int i = 0; i < count; ++i) {
    const double value = atomic_load(&joint_values[i]);
    char bar[41];
    fill_bar(bar, fabs(value) / (kPi / 2.0));
    if (value == value) {
      block_line("%-18.18s [%s] %+7.3f", names[i], bar, value);
    } else {
      block_line("%-18.18s [%s]   ---", names[i], bar);
    }
  }
  const int have_status = atomic_load(&view.have_status);
  char target[256]; /* a target's name comes from the configuration */
  block_line("%s: %s, calibration %s, %.0f commands/s, %llu commands",
             printable(output_target, strlen(output_target), target, sizeof target),
             !have_status ? "waiting" : (atomic_load(&view.connected) ? "connected" : "disconnected"),
             calibration, commands_per_second, (unsigned long long)atomic_load(&commands));
  block_line("Ctrl-C ends the demo");
  end_redraw();
}

/* ---- Set-up and the run. ------------------------------------------------ */

static char* read_file(const char* path, size_t* length) {
  FILE* file = fopen(path, "rb");
  if (file == NULL) return NULL;
  size_t capacity = 4096, used = 0;
  char* text = malloc(capacity);
  while (text != NULL) {
    used += fread(text + used, 1, capacity - used, file);
    if (used < capacity) break;
    capacity *= 2;
    char* grown = realloc(text, capacity);
    if (grown == NULL) free(text);
    text = grown;
  }
  const int failed = ferror(file);
  fclose(file);
  if (failed) {
    free(text);
    return NULL;
  }
  *length = used;
  return text;
}

/* The first glove of the device catalog: its source id, name (and whether
 * it has one) and side, and whether any device has a target. */
static int first_glove(movra_sdk_handle sdk, char* source, size_t source_capacity, char* name,
                       size_t name_capacity, int* named, char* side, size_t side_capacity, int* has_targets) {
  char catalog[16384];
  movra_json_output_buffer output = MOVRA_JSON_OUTPUT_BUFFER_INIT(catalog, sizeof catalog);
  const movra_status status = movra_sdk_device_catalog(sdk, &output);
  if (status != MOVRA_STATUS_OK) {
    if (status == MOVRA_STATUS_BUFFER_TOO_SMALL) {
      fprintf(stderr, "glove_demo: the device catalog needs %zu bytes\n", output.length);
    } else {
      print_last_error("device catalog", status);
    }
    return 0;
  }
  const char* end = catalog + output.length;
  const char* glove = find_text(catalog, end, "{\"type\":\"glove\"");
  if (glove == NULL) {
    fprintf(stderr, "glove_demo: the configuration has no enabled glove\n");
    return 0;
  }
  if (!string_value(glove, end, "source_id", source, source_capacity)) return 0;
  *named = string_value(glove, end, "name", name, name_capacity);
  if (!*named) snprintf(name, name_capacity, "(unnamed)");
  if (!string_value(glove, end, "side", side, side_capacity)) side[0] = '\0';
  *has_targets = find_text(catalog, end, "\"targets\":[{") != NULL;
  return 1;
}

/* The identity the glove reported when the configuration was resolved:
 * serial number, model and firmware, appended to `line`. A glove that
 * reports none (an external one) leaves the line as it is. */
static void append_identity(movra_sdk_handle sdk, const char* name, const char* side, char* line,
                            size_t line_capacity) {
  movra_glove_device_selector device = MOVRA_GLOVE_DEVICE_SELECTOR_INIT;
  if (name != NULL) {
    device.name.data = name;
    device.name.length = strlen(name);
  } else if (side[0] != '\0') {
    device.side.data = side;
    device.side.length = strlen(side);
  }
  char texts[4096];
  movra_glove_device_info_result info = MOVRA_GLOVE_DEVICE_INFO_RESULT_INIT(texts, sizeof texts);
  const movra_status status = movra_glove_device_get_device_info(sdk, &device, &info);
  if (status != MOVRA_STATUS_OK) {
    if (status != MOVRA_STATUS_UNAVAILABLE) print_last_error("device info", status);
    return;
  }
  append_printable(line, line_capacity, ", serial ", 9);
  append_printable(line, line_capacity, texts + info.canonical_sn_offset, info.canonical_sn_length);
  append_printable(line, line_capacity, ", model ", 8);
  append_printable(line, line_capacity, texts + info.model_offset, info.model_length);
  append_printable(line, line_capacity, ", firmware ", 11);
  append_printable(line, line_capacity, texts + info.firmware_version_offset, info.firmware_version_length);
}

static int subscribe_to(movra_sdk_handle sdk, const char* topic, const char* source, const char* target,
                        movra_topic_callback callback, movra_subscription_handle* out) {
  movra_topic_query query = MOVRA_TOPIC_QUERY_INIT;
  query.topic.data = topic;
  query.topic.length = strlen(topic);
  query.source.data = source;
  query.source.length = strlen(source);
  if (target != NULL) {
    query.target.data = target;
    query.target.length = strlen(target);
  }
  const movra_status status = movra_sdk_topic_subscribe(sdk, &query, callback, NULL, out);
  if (status != MOVRA_STATUS_OK) {
    char what[64];
    snprintf(what, sizeof what, "subscribe to %s", topic);
    print_last_error(what, status);
    return 0;
  }
  return 1;
}

/* A subscription sees only what is published after it; the status of the
 * connection made by the start is read once. */
static void show_latest_status(movra_sdk_handle sdk, const char* source) {
  char text[4096];
  movra_topic_query query = MOVRA_TOPIC_QUERY_INIT;
  query.topic.data = "glove.status";
  query.topic.length = strlen("glove.status");
  query.source.data = source;
  query.source.length = strlen(source);
  movra_topic_record record = MOVRA_TOPIC_RECORD_INIT(text, sizeof text);
  if (movra_sdk_topic_latest(sdk, &query, &record) == MOVRA_STATUS_OK && !atomic_load(&view.have_status)) {
    on_status(&record, NULL);
  }
}

static int subscribe(movra_sdk_handle sdk, const char* topic, const char* source,
                     movra_topic_callback callback, movra_subscription_handle* out) {
  return subscribe_to(sdk, topic, source, NULL, callback, out);
}

static int usage(void) {
  fprintf(stderr,
          "usage: glove_demo [--terminal] [--package ZIP] [--output TARGET] [--record FILE] [--seconds N] "
          "[--commands N] CONFIG.json\n");
  return 2;
}

int main(int argc, char** argv) {
  const char* config_path = NULL;
  const char* record_path = NULL;
  const char* package_path = NULL;
  double run_seconds = 0;
  unsigned long long run_commands = 0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--terminal") == 0) {
      terminal_view = 1;
    } else if (strcmp(argv[i], "--package") == 0 && i + 1 < argc) {
      package_path = argv[++i];
    } else if (strcmp(argv[i], "--output") == 0 && i + 1 < argc) {
      output_target = argv[++i];
    } else if (strcmp(argv[i], "--record") == 0 && i + 1 < argc) {
      record_path = argv[++i];
    } else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      char* end = NULL;
      run_seconds = strtod(argv[++i], &end);
      if (end == argv[i] || *end != '\0' || !(run_seconds > 0)) return usage();
    } else if (strcmp(argv[i], "--commands") == 0 && i + 1 < argc) {
      char* end = NULL;
      run_commands = strtoull(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || run_commands == 0) return usage();
    } else if (argv[i][0] == '-' || config_path != NULL) {
      return usage();
    } else {
      config_path = argv[i];
    }
  }
  if (config_path == NULL) return usage();
  /* Each redraw of the view then reaches the terminal in one write. */
  if (terminal_view) setvbuf(stdout, NULL, _IOFBF, 1 << 16);
  demo_started = now_seconds();

  /* First of all, so that a Ctrl-C in the first moments (while the
   * instance is made and the glove answers) is not lost: a shell starts a
   * background job with SIGINT ignored, and the handler replaces that. */
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART; /* a read of the configuration goes on */
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);

  size_t config_length = 0;
  char* config = read_file(config_path, &config_length);
  if (config == NULL) {
    fprintf(stderr, "glove_demo: cannot read %s\n", config_path);
    return 1;
  }
  if (record_path != NULL) {
    record_file = fopen(record_path, "w");
    if (record_file == NULL) {
      fprintf(stderr, "glove_demo: cannot write %s\n", record_path);
      free(config);
      return 1;
    }
  }
  for (int i = 0; i < FINGER_COUNT; ++i) atomic_init(&view.flexion[i], NAN);
  if (package_path != NULL && !install_package(package_path)) {
    free(config);
    if (record_file != NULL) fclose(record_file);
    return 1;
  }

  movra_sdk_handle sdk = 0;
  const movra_create_args args = MOVRA_CREATE_ARGS_INIT(config, config_length, "0.0.0", 5);
  movra_status status = movra_sdk_create(&args, &sdk);
  free(config);
  if (status != MOVRA_STATUS_OK) {
    print_last_error("create", status);
    if (record_file != NULL) fclose(record_file);
    return 1;
  }

  int exit_code = 1;
  movra_subscription_handle pose = 0, device_status = 0, capture = 0, calibration = 0, output = 0;
  int running = 0, has_targets = 0, started_gloves = 0, viewing = 0;
  double frames_per_second = 0, commands_per_second = 0;
  char source[256], name[128], side[16];
  int named = 0;
  if (stop_requested) {
    exit_code = 0; /* asked to end while the instance was made */
    goto done;
  }
  if (!first_glove(sdk, source, sizeof source, name, sizeof name, &named, side, sizeof side, &has_targets))
    goto done;
  /* The catalog's texts are JSON (a control character in them is escaped
   * already); the device's own are raw bytes. */
  header[0] = '\0';
  append_printable(header, sizeof header, "source ", 7);
  append_printable(header, sizeof header, source, strlen(source));
  append_printable(header, sizeof header, " (glove ", 8);
  append_printable(header, sizeof header, name, strlen(name));
  append_printable(header, sizeof header, ", ", 2);
  const char* hand = side[0] != '\0' ? side : "unknown";
  append_printable(header, sizeof header, hand, strlen(hand));
  append_printable(header, sizeof header, " hand)", 6);
  append_identity(sdk, named ? name : NULL, side, header, sizeof header);
  printf("%s\n", header);
  fflush(stdout);
  if (stop_requested) {
    exit_code = 0;
    goto done;
  }

  /* Subscribed before the start: the capture's first prompt comes as soon
   * as the runner activates the glove's routes. */
  if (!subscribe(sdk, "glove.status", source, on_status, &device_status)) goto stop;
  if (!subscribe(sdk, "glove.pose", source, on_pose, &pose)) goto stop;
  if (output_target != NULL) {
    if (!subscribe(sdk, "glove.capture.progress", source, on_capture_progress, &capture)) goto stop;
    /* A calibration job's progress is published on its route, from the
     * glove to the target. */
    if (!subscribe_to(sdk, "glove.calibration.progress", source, output_target, on_calibration_progress,
                      &calibration))
      goto stop;
    if (!subscribe_to(sdk, "glove.output", source, output_target, on_output, &output)) goto stop;
  }
  /* What was printed so far stays above the view. Standard error goes to
   * the log before the gloves start: the capture's first warning can come
   * as soon as their routes are active, and must not reach the screen
   * beside the bars. What fails from here is written at the end. */
  if (terminal_view) capture_diagnostics();
  if ((status = movra_glove_start(sdk)) != MOVRA_STATUS_OK) {
    print_last_error("start", status);
    goto stop;
  }
  started_gloves = 1;
  /* The update cycle drives connection recovery. The background runner
   * runs it for the gloves' runtime tasks, which only targets bring: with
   * nothing scheduled a runner ends at once ("robot system has no scheduled
   * runtime tasks") and stops the gloves. Without targets this thread runs
   * the cycles itself. */
  if (has_targets) {
    if ((status = movra_glove_run_background(sdk)) != MOVRA_STATUS_OK) {
      print_last_error("run in the background", status);
      goto stop;
    }
    running = 1;
  }
  show_latest_status(sdk, source);

  if (terminal_view) viewing = 1;
  const double started = now_seconds();
  double window_start = started;
  unsigned long long window_frames = 0, window_commands = 0;
  while (!stop_requested) {
    const double now = now_seconds();
    if (run_seconds > 0 && now - started >= run_seconds) break;
    if (run_commands > 0 && atomic_load(&commands) >= run_commands) break;
    if (now - window_start >= 1.0) {
      const unsigned long long frames = atomic_load(&view.frames);
      const unsigned long long sent = atomic_load(&commands);
      frames_per_second = (double)(frames - window_frames) / (now - window_start);
      commands_per_second = (double)(sent - window_commands) / (now - window_start);
      window_frames = frames;
      window_commands = sent;
      window_start = now;
    }
    if (!running) {
      movra_update_result update = MOVRA_UPDATE_RESULT_INIT;
      if ((status = movra_glove_update(sdk, &update)) != MOVRA_STATUS_OK) {
        print_last_error("update", status);
        goto stop;
      }
    }
    if (output_target != NULL && !confirm_pending(sdk, source)) goto stop;
    if (terminal_view && output_target != NULL) {
      draw_joints(commands_per_second);
    } else if (terminal_view) {
      draw(frames_per_second);
    }
    sleep_seconds(terminal_view ? 0.04 : 0.05);
  }
  exit_code = 0;

stop:
  /* The view's last state, with what came for the log meanwhile (a failure
   * that ended the run, say); what follows is printed below it. */
  if (viewing && output_target != NULL) {
    draw_joints(commands_per_second);
  } else if (viewing) {
    draw(frames_per_second);
  }
  /* Unsubscribe first, so no callback runs while the gloves wind down. */
  if (pose != 0 && (status = movra_sdk_topic_unsubscribe(sdk, &pose)) != MOVRA_STATUS_OK) {
    print_last_error("unsubscribe from glove.pose", status);
    exit_code = 1;
  }
  if (device_status != 0 && (status = movra_sdk_topic_unsubscribe(sdk, &device_status)) != MOVRA_STATUS_OK) {
    print_last_error("unsubscribe from glove.status", status);
    exit_code = 1;
  }
  movra_subscription_handle* progress[3] = {&capture, &calibration, &output};
  for (int i = 0; i < 3; ++i) {
    if (*progress[i] != 0 && (status = movra_sdk_topic_unsubscribe(sdk, progress[i])) != MOVRA_STATUS_OK) {
      print_last_error("unsubscribe", status);
      exit_code = 1;
    }
  }
  if (running) {
    if ((status = movra_glove_request_stop(sdk)) != MOVRA_STATUS_OK) {
      print_last_error("request stop", status);
      exit_code = 1;
    }
    if ((status = movra_glove_join(sdk)) != MOVRA_STATUS_OK) {
      print_last_error("join", status);
      exit_code = 1;
    }
  }
  if (started_gloves && (status = movra_glove_stop(sdk)) != MOVRA_STATUS_OK) {
    print_last_error("stop", status);
    exit_code = 1;
  }
done:
  if ((status = movra_sdk_destroy(&sdk)) != MOVRA_STATUS_OK) {
    print_last_error("destroy", status);
    exit_code = 1;
  }
  if (record_file != NULL) {
    if (fclose(record_file) != 0 || atomic_load(&view.record_failed)) {
      fprintf(stderr, "glove_demo: writing %s failed\n", record_path);
      exit_code = 1;
    }
  }
  /* Standard error went to the log while the view ran: what it received
   * since, shutdown failures included, comes last. */
  copy_diagnostics(1);
  fflush(stdout);
  return exit_code;
}
