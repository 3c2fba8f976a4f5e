/* The glove retargeting task from C against the shared library and its own
 * algorithm services, on a temporary data home: an external glove
 * "main"/right and a hand target
 * without an algorithm, so its route passes each frame through. Frames
 * written to "glove.input" come back on "glove.output", one joint command
 * each, while a background runner keeps driving the task until it is asked
 * to stop. A subscription to a target the glove does not have, which would
 * never deliver, is refused and names the one it has. */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "movra/movra.h"
#include "sdk_helpers.h"

const char* pkg_seam_begin(void);
void pkg_seam_end(void);

static const char kConfig[] =
    "{\"devices\":[{\"type\":\"glove\",\"name\":\"main\",\"side\":\"right\","
    "\"connection\":{\"kind\":\"external\"}}],"
    "\"targets\":[{\"type\":\"hand\",\"name\":\"robot\",\"side\":\"right\","
    "\"source\":{\"type\":\"glove\",\"name\":\"main\"}}]}";

static const char* const kFingers[5] = {"thumb", "index", "middle", "ring", "pinky"};

enum { kMaxOutputs = 64, kOutputBytes = 4096 };

/* The "glove.output" records as the callback saw them, in order. */
static struct {
  double source_time;
  int has_source_time;
  char text[kOutputBytes];
} outputs[kMaxOutputs];
static atomic_int output_count;
static atomic_int output_overflow;

static void on_output(const movra_topic_record* record, void* user_data) {
  (void)user_data;
  const int at = atomic_load(&output_count);
  if (at >= kMaxOutputs || record->length >= kOutputBytes) {
    atomic_fetch_add(&output_overflow, 1);
    return;
  }
  outputs[at].source_time = record->source_time;
  outputs[at].has_source_time = record->has_source_time;
  memcpy(outputs[at].text, record->data, record->length);
  outputs[at].text[record->length] = '\0';
  atomic_store(&output_count, at + 1);
}

/* Waits (with a generous deadline) until `count` outputs have arrived. */
static int await_outputs(int count) {
  for (int i = 0; i < 20000 && atomic_load(&output_count) < count; ++i) pause_ms(1);
  return atomic_load(&output_count) >= count;
}

/* Writes a frame whose fingertip x is x + 0.125 * finger, at `time`. */
static movra_status write_frame(movra_sdk_handle sdk, double time, double x) {
  char frame[1024];
  int used = snprintf(frame, sizeof frame, "{\"timestamp_sec\":%.17g", time);
  for (int finger = 0; finger < 5; ++finger) {
    used += snprintf(frame + used, sizeof frame - (size_t)used, ",\"%s\":[[%.17g,0.25,-0.5],[0,0,0,1]]",
                     kFingers[finger], x + 0.125 * finger);
  }
  snprintf(frame + used, sizeof frame - (size_t)used, "}");
  movra_topic_write write = MOVRA_TOPIC_WRITE_INIT;
  write.topic = text("glove.input");
  write.source = text("glove.main.right");
  write.value = text(frame);
  return movra_sdk_topic_set(sdk, &write);
}

/* The number after "\"key\":" in text, or -1e300 when absent. */
static double number_after(const char* json, const char* key) {
  char pattern[64];
  snprintf(pattern, sizeof pattern, "\"%s\":", key);
  const char* at = strstr(json, pattern);
  return at != NULL ? strtod(at + strlen(pattern), NULL) : -1e300;
}

/* The glove's time now, on the runtime's clock: when its status was last
 * published, which is no later than now. */
static double runtime_clock(movra_sdk_handle sdk) {
  char json[4096];
  movra_topic_record record = MOVRA_TOPIC_RECORD_INIT(json, sizeof json - 1);
  movra_topic_query status = MOVRA_TOPIC_QUERY_INIT;
  status.topic = text("glove.status");
  status.source = text("glove.main.right");
  if (movra_sdk_topic_latest(sdk, &status, &record) != MOVRA_STATUS_OK) return 0.0;
  return record.observed_at;
}

int main(void) {
  CHECK(pkg_seam_begin() != NULL);
  const movra_create_args args = MOVRA_CREATE_ARGS_INIT(kConfig, sizeof kConfig - 1, "1.0", 3);
  movra_sdk_handle sdk = 0;
  const movra_status created = movra_sdk_create(&args, &sdk);
  if (created != MOVRA_STATUS_OK) fprintf(stderr, "create: %d %s\n", (int)created, last_error());
  CHECK(created == MOVRA_STATUS_OK);
  if (created != MOVRA_STATUS_OK) {
    pkg_seam_end();
    return check_exit_code();
  }

  /* A misspelt target, of either topic of a route. */
  const char* const route_topics[2] = {"glove.output", "glove.calibration.progress"};
  for (int i = 0; i < 2; ++i) {
    movra_topic_query misspelt = MOVRA_TOPIC_QUERY_INIT;
    misspelt.topic = text(route_topics[i]);
    misspelt.source = text("glove.main.right");
    misspelt.target = text("hand.robot.rigth");
    movra_subscription_handle refused = 1;
    CHECK(movra_sdk_topic_subscribe(sdk, &misspelt, on_output, NULL, &refused) == MOVRA_STATUS_NOT_FOUND);
    CHECK(refused == 0);
    CHECK(strcmp(last_error(), "target not found: hand.robot.rigth") == 0);
    const char* details = last_error_details();
    const int named = strstr(details,
                             "\"selector_kind\":\"target\",\"selector_value\":\"hand.robot.rigth\","
                             "\"candidates\":[\"hand.robot.right\"]") != NULL;
    if (!named) fprintf(stderr, "%s: %s\n", route_topics[i], details);
    CHECK(named);
  }

  movra_topic_query output = MOVRA_TOPIC_QUERY_INIT;
  output.topic = text("glove.output");
  output.source = text("glove.main.right");
  output.target = text("hand.robot.right");
  movra_subscription_handle subscription = 0;
  CHECK(movra_sdk_topic_subscribe(sdk, &output, on_output, NULL, &subscription) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_start(sdk) == MOVRA_STATUS_OK);
  const double clock = runtime_clock(sdk);
  CHECK(clock > 0.0);

  /* Each frame, written once the previous one's command arrived, comes back
   * as one joint command of the target: at the frame's time, one joint per
   * finger, the x of its fingertip position. */
  const movra_status running = movra_sdk_run_background(sdk);
  if (running != MOVRA_STATUS_OK) fprintf(stderr, "run_background: %d %s\n", (int)running, last_error());
  CHECK(running == MOVRA_STATUS_OK);
  enum { kFrames = 20 };
  for (int i = 0; i < kFrames; ++i) {
    /* Steps far below a cycle's length, so no frame is ahead of the clock. */
    CHECK(write_frame(sdk, clock + 1e-6 * i, i) == MOVRA_STATUS_OK);
    if (!await_outputs(i + 1)) {
      fprintf(stderr, "no command for frame %d\n", i);
      CHECK(0);
      break;
    }
  }

  /* The task is scheduled, so the runner has not ended by itself: it is
   * still active, is asked to stop, and ends without error. */
  movra_update_result update = MOVRA_UPDATE_RESULT_INIT;
  CHECK(movra_sdk_update(sdk, &update) == MOVRA_STATUS_INVALID_STATE);
  CHECK(strcmp(last_error(), "runtime runner is active") == 0);
  CHECK(movra_sdk_request_stop(sdk) == MOVRA_STATUS_OK);
  const movra_status joined = movra_sdk_join(sdk);
  if (joined != MOVRA_STATUS_OK) fprintf(stderr, "join: %d %s\n", (int)joined, last_error());
  CHECK(joined == MOVRA_STATUS_OK);

  CHECK(movra_sdk_topic_unsubscribe(sdk, &subscription) == MOVRA_STATUS_OK);
  CHECK(atomic_load(&output_overflow) == 0);
  CHECK(atomic_load(&output_count) == kFrames);
  for (int i = 0; i < atomic_load(&output_count); ++i) {
    const char* json = outputs[i].text;
    const double time = clock + 1e-6 * i;
    int good = outputs[i].has_source_time == 1 && outputs[i].source_time == time &&
               number_after(json, "timestamp") == time &&
               strstr(json, "\"target\":\"hand.robot.right\"") != NULL;
    for (int finger = 0; finger < 5; ++finger)
      good = good && number_after(json, kFingers[finger]) == i + 0.125 * finger;
    if (!good) fprintf(stderr, "output %d at %.17g: %s\n", i, outputs[i].source_time, json);
    CHECK(good);
  }
  CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
  pkg_seam_end();
  return check_exit_code();
}
