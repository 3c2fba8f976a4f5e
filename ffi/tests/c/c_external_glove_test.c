/* An external glove from C against the shared library: frames written to
 * "glove.input" are refused before start, published on "glove.pose" after
 * it (with and without their own time), normalized, and refused with the
 * intake's texts. */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "check.h"
#include "movra/movra.h"
#include "sdk_helpers.h"

static const char kConfig[] =
    "{\"devices\":[{\"type\":\"glove\",\"name\":\"main\",\"side\":\"left\","
    "\"connection\":{\"kind\":\"external\"}}]}";

static movra_status write_input(movra_sdk_handle sdk, const char* value) {
  movra_topic_write write = MOVRA_TOPIC_WRITE_INIT;
  write.topic = text("glove.input");
  write.source = text("glove.main.left");
  write.value = text(value);
  return movra_sdk_topic_set(sdk, &write);
}

/* A frame with the given thumb and index quaternions and time ("" for none). */
static const char* frame(char* out, size_t size, const char* thumb, const char* index, const char* time) {
  snprintf(out, size,
           "{\"thumb\":{\"position\":[0.1,0,0],\"quaternion_xyzw\":[%s]},"
           "\"index\":{\"position\":[0,0.1,0],\"quaternion_xyzw\":[%s]},"
           "\"middle\":[[0,0,0.1],[0,0,0,1]],\"ring\":[[0,0,0],[0,0,0,1]],"
           "\"pinky\":{\"position\":[0,0,0],\"quaternion_xyzw\":[0,0,0,1]}%s%s}",
           thumb, index, time[0] != '\0' ? ",\"timestamp_sec\":" : "", time);
  return out;
}

static atomic_ullong newest_sequence;
static atomic_int bad_records;

static void on_pose(const movra_topic_record* record, void* user_data) {
  (void)user_data;
  if (record->struct_size != 64 || record->topic_sequence <= atomic_load(&newest_sequence))
    atomic_fetch_add(&bad_records, 1);
  atomic_store(&newest_sequence, record->topic_sequence);
}

static void check_refused(movra_sdk_handle sdk, const char* value, movra_status status, const char* message,
                          int prefix_only) {
  const movra_status got = write_input(sdk, value);
  const char* error = last_error();
  const int matches =
      prefix_only ? strncmp(error, message, strlen(message)) == 0 : strcmp(error, message) == 0;
  if (got != status || !matches) fprintf(stderr, "refusal: %d %s\n", (int)got, error);
  CHECK(got == status);
  CHECK(matches);
}

/* The time of the newest "glove.pose" sample (0 without one). */
static double latest_time(movra_sdk_handle sdk, const movra_topic_query* pose, movra_topic_record* record) {
  if (movra_sdk_topic_latest(sdk, pose, record) != MOVRA_STATUS_OK) return 0.0;
  record->data[record->length] = '\0';
  const char* at = strstr(record->data, "\"timestamp_sec\":");
  return at != NULL ? strtod(at + strlen("\"timestamp_sec\":"), NULL) : 0.0;
}

int main(void) {
  const movra_create_args args = MOVRA_CREATE_ARGS_INIT(kConfig, sizeof kConfig - 1, "1.0", 3);
  movra_sdk_handle sdk = 0;
  const movra_status created = movra_sdk_create(&args, &sdk);
  if (created != MOVRA_STATUS_OK) fprintf(stderr, "create: %d %s\n", (int)created, last_error());
  CHECK(created == MOVRA_STATUS_OK);
  if (created != MOVRA_STATUS_OK) return check_exit_code();

  check_refused(sdk, "x", MOVRA_STATUS_INVALID_STATE,
                "external glove source is not connected and started: glove.main.left", 0);
  CHECK(movra_sdk_start(sdk) == MOVRA_STATUS_OK);

  movra_topic_query pose = MOVRA_TOPIC_QUERY_INIT;
  pose.topic = text("glove.pose");
  pose.source = text("glove.main.left");
  movra_subscription_handle subscription = 0;
  CHECK(movra_sdk_topic_subscribe(sdk, &pose, on_pose, NULL, &subscription) == MOVRA_STATUS_OK);

  /* 500 frames at the runtime's time, then 500 with their own, later time:
   * a frame's time is on the runtime's clock, read back from the last one. */
  char value[1024];
  static char json[65536];
  movra_topic_record record = MOVRA_TOPIC_RECORD_INIT(json, sizeof json - 1);
  int accepted = 0;
  for (int i = 0; i < 500; ++i) {
    if (write_input(sdk, frame(value, sizeof value, "0,0,0,1", "0,0,0,1", "")) == MOVRA_STATUS_OK) ++accepted;
  }
  const double clock = latest_time(sdk, &pose, &record);
  CHECK(clock > 0.0);
  for (int i = 0; i < 500; ++i) {
    char time[64];
    snprintf(time, sizeof time, "%.9f", clock + 0.001 * (i + 1));
    if (write_input(sdk, frame(value, sizeof value, "0,0,0,1", "0,0,0,1", time)) == MOVRA_STATUS_OK)
      ++accepted;
  }
  /* A host may stamp frames with its own clock (since boot, say), far ahead
   * of the runtime's, which starts near 0 in each process. */
  if (write_input(sdk, frame(value, sizeof value, "0,0,0,1", "0,0,0,1", "1e6")) == MOVRA_STATUS_OK)
    ++accepted;
  if (write_input(sdk, frame(value, sizeof value, "0,0,0,1", "0,0,0,1", "1000000.01")) == MOVRA_STATUS_OK)
    ++accepted;
  CHECK(accepted == 1002);
  CHECK(latest_time(sdk, &pose, &record) == 1000000.01);
  for (int i = 0; i < 10000 && atomic_load(&newest_sequence) < 1002; ++i) pause_ms(1);
  CHECK(atomic_load(&newest_sequence) == 1002);
  CHECK(atomic_load(&bad_records) == 0);
  CHECK(movra_sdk_topic_unsubscribe(sdk, &subscription) == MOVRA_STATUS_OK);

  /* Quaternions are normalized, huge ones without overflow. */
  char later[64];
  snprintf(later, sizeof later, "%.9f", 1e6 + 0.75);
  CHECK(write_input(sdk, frame(value, sizeof value, "0,0,0,2", "1e300,0,0,1e300", later)) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_topic_latest(sdk, &pose, &record) == MOVRA_STATUS_OK);
  json[record.length] = '\0';
  CHECK(strstr(json, "\"thumb\":{\"position\":[0.1,0.0,0.0],\"quaternion_xyzw\":[0.0,0.0,0.0,1.0]}") != NULL);
  CHECK(strstr(json, "\"index\":{\"position\":[0.0,0.1,0.0],\"quaternion_xyzw\":[0.7071067811865") != NULL);
  CHECK(latest_time(sdk, &pose, &record) == strtod(later, NULL));

  /* Refusals carry the intake's texts; none changes what was accepted. */
  check_refused(sdk, frame(value, sizeof value, "0,0,0,1", "0,0,0,1", later), MOVRA_STATUS_INVALID_ARGUMENT,
                "external glove timestamp_sec must increase monotonically", 0);
  check_refused(sdk, frame(value, sizeof value, "0,0,0,0", "0,0,0,1", ""), MOVRA_STATUS_INVALID_ARGUMENT,
                "external glove thumb quaternion_xyzw must be non-zero", 0);
  check_refused(sdk,
                "{\"thumb\":[[0,0,0],[0,0,0,1]],\"index\":[[0,0,0],[0,0,0,1]],\"middle\":[[0,0,0],[0,0,0,1]],"
                "\"ring\":[[0,0,0],[0,0,0,1]]}",
                MOVRA_STATUS_INVALID_ARGUMENT, "invalid external glove frame: ", 1);
  snprintf(later, sizeof later, "%.9f", 1e6 + 0.8);
  check_refused(sdk, frame(value, sizeof value, "0,0,0,1", "0,0,0,1", later), MOVRA_STATUS_OK, "", 1);
  /* Any finite time is taken as long as it rises; after 1e300 a smaller one
   * is refused as not increasing. */
  check_refused(sdk, frame(value, sizeof value, "0,0,0,1", "0,0,0,1", "1e300"), MOVRA_STATUS_OK, "", 1);
  check_refused(sdk, frame(value, sizeof value, "0,0,0,1", "0,0,0,1", later), MOVRA_STATUS_INVALID_ARGUMENT,
                "external glove timestamp_sec must increase monotonically", 0);

  movra_topic_query input = MOVRA_TOPIC_QUERY_INIT;
  input.topic = text("glove.input");
  input.source = text("glove.main.left");
  CHECK(movra_sdk_topic_clear(sdk, &input) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "glove.input does not support clear") == 0);

  /* Once the glove domain is closed, a frame meets the runtime's refusal. */
  movra_close_result closed = MOVRA_CLOSE_RESULT_INIT;
  CHECK(movra_glove_close(sdk, &closed) == MOVRA_STATUS_OK);
  check_refused(sdk, frame(value, sizeof value, "0,0,0,1", "0,0,0,1", ""), MOVRA_STATUS_CLOSED,
                "runtime source is closed: glove.main.left", 0);

  CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
  return check_exit_code();
}
