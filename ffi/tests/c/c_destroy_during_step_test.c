/* Destroys that race writers while a native step sleeps 3 s, from C against
 * the shared library: an external glove drives a target through the
 * stand-in package "stub.nocal", whose library sleeps in every step and logs
 * its entries and exits (and its load and unload) to a trace file. Once a
 * step has begun, four threads destroy the instance at once while four
 * others keep writing "glove.input". The destroy that returns 0 must return
 * after the step did and after the library was let go, whichever thread
 * happened to hold the instance last; the test appends its own line to the
 * same file when that destroy returns and compares the order of the lines,
 * in every one of a few runs. */
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "movra/movra.h"
#include "sdk_helpers.h"
#include "stand_in_hand.h"

const char* pkg_seam_begin(void);
void pkg_seam_end(void);
const char* pkg_seam_scratch_path(const char* relative);
int pkg_seam_write_stub_zip_with(const char* relative, int nocal, const char* key, const char* value);
void* test_thread_start(int (*body)(void*), void* arg);
void test_thread_join(void* thread);

static const char kConfig[] =
    "{\"devices\":[{\"type\":\"glove\",\"name\":\"main\",\"side\":\"right\","
    "\"connection\":{\"kind\":\"external\"}}],"
    "\"targets\":[{\"type\":\"hand\",\"name\":\"robot\",\"side\":\"right\","
    "\"source\":{\"type\":\"glove\",\"name\":\"main\"},\"algorithms\":[{\"id\":\"stub.nocal\"}]}],"
    "\"algorithms\":{\"calibration\":{\"interaction\":\"external\"}}}";

enum { kRuns = 3, kDestroyers = 4, kWriters = 4 };

static const char kDestroyed[] = "destroy returned 0";

static char trace_path[1024];
static movra_sdk_handle shared_handle;
static atomic_int go;
static atomic_int destroyers_done;
static atomic_int destroyed_ok;

/* Appends one line to the trace file. The stand-in library writes it in
 * append mode too, so the file's order is the order of the writes. */
static void append_trace(const char* line) {
  FILE* file = fopen(trace_path, "a");
  if (file == NULL) return;
  fprintf(file, "%s\n", line);
  fclose(file);
}

/* The trace file so far. */
static const char* trace_text(void) {
  static char copy[1 << 20];
  return read_text_file(trace_path, copy, sizeof copy);
}

static void wait_for_go(void) {
  while (!atomic_load(&go)) {
  }
}

static int destroyer(void* unused) {
  (void)unused;
  movra_sdk_handle handle = shared_handle;
  wait_for_go();
  const movra_status status = movra_sdk_destroy(&handle);
  if (status == MOVRA_STATUS_OK) {
    append_trace(kDestroyed);
    atomic_fetch_add(&destroyed_ok, 1);
  } else {
    CHECK(status == MOVRA_STATUS_INVALID_HANDLE);
  }
  atomic_fetch_add(&destroyers_done, 1);
  return 0;
}

/* Writes frames, refused ones included, until every destroyer is back or
 * for a count that outlasts a destroy that does not wait for the step. */
static int writer(void* unused) {
  (void)unused;
  const movra_sdk_handle handle = shared_handle;
  wait_for_go();
  for (int i = 0; i < 200000 && atomic_load(&destroyers_done) < kDestroyers; ++i) {
    (void)write_hand_frame(handle, "glove.main.right", i);
  }
  return 0;
}

/* One run: an instance whose step has begun, then the race. */
static void run_once(int run) {
  movra_sdk_handle sdk = create_instance(kConfig);
  CHECK(sdk != 0);
  if (sdk == 0) return;
  CHECK(movra_sdk_start(sdk) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_run_background(sdk) == MOVRA_STATUS_OK);

  const int steps_before = occurrences(trace_text(), " enter mh_engine_step");
  int began = 0;
  for (int i = 0; i < 4000 && !began; ++i) {
    CHECK(write_hand_frame(sdk, "glove.main.right", i) == MOVRA_STATUS_OK);
    pause_ms(5);
    began = occurrences(trace_text(), " enter mh_engine_step") > steps_before;
  }
  CHECK(began);

  shared_handle = sdk;
  atomic_store(&go, 0);
  atomic_store(&destroyers_done, 0);
  atomic_store(&destroyed_ok, 0);
  void* threads[kDestroyers + kWriters];
  for (int k = 0; k < kDestroyers; ++k) threads[k] = test_thread_start(destroyer, NULL);
  for (int k = 0; k < kWriters; ++k) threads[kDestroyers + k] = test_thread_start(writer, NULL);
  atomic_store(&go, 1);
  for (int k = 0; k < kDestroyers + kWriters; ++k) {
    CHECK(threads[k] != NULL);
    test_thread_join(threads[k]);
  }
  if (atomic_load(&destroyed_ok) != 1) fprintf(stderr, "run %d: %d destroys returned 0\n", run, destroyed_ok);
  CHECK(atomic_load(&destroyed_ok) == 1);
}

/* At every line of a returned destroy, every step that began has returned
 * and the library was unloaded as often as it was loaded. */
static void check_order(const char* trace) {
  int entered = 0;
  int left = 0;
  int loaded = 0;
  int unloaded = 0;
  int destroys = 0;
  int in_order = 0;
  for (const char* line = trace; *line != '\0';) {
    const char* end = strchr(line, '\n');
    const size_t length = end == NULL ? strlen(line) : (size_t)(end - line);
    char copy[512];
    const size_t kept = length < sizeof copy - 1 ? length : sizeof copy - 1;
    memcpy(copy, line, kept);
    copy[kept] = '\0';
    if (strstr(copy, " enter mh_engine_step") != NULL) ++entered;
    if (strstr(copy, " exit mh_engine_step") != NULL) ++left;
    if (strstr(copy, " load ") != NULL) ++loaded;
    if (strstr(copy, " unload ") != NULL) ++unloaded;
    if (strcmp(copy, kDestroyed) == 0) {
      ++destroys;
      if (entered == left && loaded == unloaded) {
        ++in_order;
      } else {
        fprintf(stderr, "destroy %d returned with %d of %d steps returned, %d of %d loads undone\n", destroys,
                left, entered, unloaded, loaded);
      }
    }
    line = end == NULL ? line + length : end + 1;
  }
  CHECK(destroys == kRuns);
  CHECK(in_order == destroys);
}

int main(void) {
  CHECK(pkg_seam_begin() != NULL);
  CHECK(pkg_seam_write_stub_zip_with("slow.zip", 1, "delay_ms.mh_engine_step", "3000") == 1);
  CHECK(install_scratch_archive("slow.zip"));
  snprintf(trace_path, sizeof trace_path, "%s", pkg_seam_scratch_path("trace.txt"));
  /* Read by the library when it is loaded, at each instance's creation. */
  CHECK(setenv("MH_STUB_TRACE", trace_path, 1) == 0);

  for (int run = 0; run < kRuns; ++run) run_once(run);
  check_order(trace_text());

  unsetenv("MH_STUB_TRACE");
  pkg_seam_end();
  return check_exit_code();
}
