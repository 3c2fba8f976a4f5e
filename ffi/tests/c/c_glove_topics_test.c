/* The glove's public topics from C against the shared library, one glove on
 * the simulated serial port: latest before the first frame, a "glove.pose"
 * subscription once started, latest into a buffer one byte too small, and
 * haptics writes and clears. */
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "check.h"
#include "movra/movra.h"
#include "sdk_helpers.h"

/* Leads one instance through the states in which a topic behaves differently, and the order of the
   steps in main is part of the test. The empty read comes before the start, the pose subscription
   and the haptics need a running glove, the short-buffer read needs a stopped one, and the close
   comes last because haptics cannot be written afterwards. on_pose only tallies into atomics,
   which main polls and judges, so no check runs inside the callback. */
const char* test_glove_sim_start(void);
void test_glove_sim_stop(void);

/* Despite its name it serves any topic of this glove: the misspelt "glove.Pose" and
   "glove.haptics" are built with it too. */
static movra_topic_query pose_query(const char* topic) {
  movra_topic_query query = MOVRA_TOPIC_QUERY_INIT;
  query.topic = text(topic);
  query.source = text("glove.OGM-SIM-0001.right"); /* named by the identity it reports */
  return query;
}

/* What the subscription saw: records of 64 bytes, rising sequences. */
static atomic_int deliveries;
/* Wrong records are counted here, and main requires zero once it has unsubscribed. */
static atomic_int bad_records;
/* Starts at 0, so the first record must already carry a sequence of at least 1. */
static atomic_ullong last_sequence;

static void on_pose(const movra_topic_record* record, void* user_data) {
  (void)user_data;
  /* The load here and the store below are separate steps, so the comparison relies on records
     arriving one at a time. */
  const unsigned long long previous = atomic_load(&last_sequence);
  /* Sequences must rise but may skip: 5 after 3 passes, a second 3 is counted as bad. The text
     must open with the eight characters of {"meta":, and the empty case is tested first so that
     memcmp is not reached for it. */
  if (record->struct_size != 64 || record->topic_sequence <= previous || record->length == 0 ||
      memcmp(record->data, "{\"meta\":", 8) != 0)
    atomic_fetch_add(&bad_records, 1);
  atomic_store(&last_sequence, record->topic_sequence);
  /* Raised last, so when main sees five deliveries the count of bad records already covers those
     five. */
  atomic_fetch_add(&deliveries, 1);
}

/* Has to run before the start, while the glove has not yet published a pose. */
static void check_latest_before_start(movra_sdk_handle sdk) {
  char data[64];
  /* A refused call leaves a last error that status 9 keeps. */
  movra_topic_query unknown = pose_query("glove.Pose");
  movra_topic_record record = MOVRA_TOPIC_RECORD_INIT(data, sizeof data);
  CHECK(movra_sdk_topic_latest(sdk, &unknown, &record) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "unknown public topic: glove.Pose") == 0);
  movra_topic_query pose = pose_query("glove.pose");
  CHECK(movra_sdk_topic_latest(sdk, &pose, &record) == MOVRA_STATUS_NO_VALUE);
  /* Having no value is reported as an empty record with its numbers at zero, not as an error text. */
  CHECK(record.length == 0 && record.topic_sequence == 0 && record.observed_at == 0.0);
  CHECK(strcmp(last_error(), "unknown public topic: glove.Pose") == 0);
}

/* Compares two reads of the same sample, so the glove must be stopped: a frame arriving in between
   would change the sequence and perhaps the length. The buffers are static to keep 128 KiB off the
   stack. */
static void check_latest_one_byte_short(movra_sdk_handle sdk) {
  static char full[65536];
  static char small[65536];
  movra_topic_query pose = pose_query("glove.pose");
  movra_topic_record first = MOVRA_TOPIC_RECORD_INIT(full, sizeof full);
  CHECK(movra_sdk_topic_latest(sdk, &pose, &first) == MOVRA_STATUS_OK);
  CHECK(first.length > 1 && first.topic_sequence > 0);
  memset(small, '#', sizeof small);
  /* If the sample were 500 bytes long, this record would offer 499 and must still report 500, so
     that a caller learns the size to retry with. The sequence and times are expected in full as
     well. */
  movra_topic_record short_record = MOVRA_TOPIC_RECORD_INIT(small, first.length - 1);
  CHECK(movra_sdk_topic_latest(sdk, &pose, &short_record) == MOVRA_STATUS_BUFFER_TOO_SMALL);
  CHECK(short_record.length == first.length);
  CHECK(short_record.topic_sequence == first.topic_sequence);
  CHECK(short_record.observed_at == first.observed_at);
  CHECK(short_record.has_source_time == first.has_source_time);
  CHECK(short_record.source_time == first.source_time);
  int untouched = 1;
  /* Looks at one byte more than the capacity offered. The JSON text does not begin with '#', so
     even a partial copy would show, and the &= keeps the flag at 0 after the first changed byte. */
  for (size_t i = 0; i < first.length; ++i) untouched &= small[i] == '#';
  CHECK(untouched);
}

/* A NULL target leaves the field at its initial value, which means a write without a target. */
static movra_status write_haptics(movra_sdk_handle sdk, const char* value, const char* target) {
  movra_topic_write write = MOVRA_TOPIC_WRITE_INIT;
  write.topic = text("glove.haptics");
  write.source = text("glove.OGM-SIM-0001.right");
  if (target != NULL) write.target = text(target);
  write.value = text(value);
  return movra_sdk_topic_set(sdk, &write);
}

/* Haptics on the started glove: the values the glove takes, and the
 * refusals with their texts (prefix only where the reader describes). */
static void check_haptics(movra_sdk_handle sdk) {
  /* Messages are compared as prefixes, so the empty ones match any text and those rows test only
     the status. The rows sit on both sides of the limits: 0 and 100 are taken, -1 and 101 refused.
     The fraction 50.5 is refused as a malformed payload, not as out of range. */
  static const struct {
    const char* value;
    movra_status status;
    const char* message;
  } cases[] = {
      {"{\"strengths\":{}}", MOVRA_STATUS_OK, ""},
      {"{\"strengths\":{\"thumb\":100,\"pinky\":0}}", MOVRA_STATUS_OK, ""},
      {"{\"strengths\":{\"Thumb\":5}}", MOVRA_STATUS_INVALID_ARGUMENT, "unknown glove haptics finger: Thumb"},
      {"{\"strengths\":{\"thumb\":101}}", MOVRA_STATUS_INVALID_ARGUMENT,
       "glove haptics strength must be in range 0..100"},
      {"{\"strengths\":{\"thumb\":-1}}", MOVRA_STATUS_INVALID_ARGUMENT,
       "glove haptics strength must be in range 0..100"},
      {"{\"strengths\":{\"thumb\":50.5}}", MOVRA_STATUS_INVALID_ARGUMENT, "invalid glove haptics payload: "},
      {"{\"strengths\":{},\"gain\":1}", MOVRA_STATUS_INVALID_ARGUMENT,
       "invalid glove haptics payload: unknown field"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const movra_status status = write_haptics(sdk, cases[i].value, NULL);
    const char* error = last_error();
    /* Prints the payload before the checks, since a failed CHECK in a loop would not tell which
       row it was. */
    if (status != cases[i].status || strncmp(error, cases[i].message, strlen(cases[i].message)) != 0)
      fprintf(stderr, "haptics %s: %d %s\n", cases[i].value, (int)status, error);
    CHECK(status == cases[i].status);
    CHECK(strncmp(error, cases[i].message, strlen(cases[i].message)) == 0);
  }
  /* The payload is one accepted above, so the target alone can be the reason for the refusal. */
  CHECK(write_haptics(sdk, "{\"strengths\":{}}", "hand.x.right") == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "glove.haptics does not accept a target") == 0);
  movra_topic_query haptics = pose_query("glove.haptics");
  /* Clearing takes a query and no value, and succeeds while the glove is still running. */
  CHECK(movra_sdk_topic_clear(sdk, &haptics) == MOVRA_STATUS_OK);
}

/* Once the glove domain is closed, its haptics control is gone. */
static void check_haptics_after_close(movra_sdk_handle sdk) {
  /* The same payload was accepted before, so the change to unavailable comes from the state of the
     glove and not from the value. */
  movra_close_result closed = MOVRA_CLOSE_RESULT_INIT;
  CHECK(movra_glove_close(sdk, &closed) == MOVRA_STATUS_OK);
  CHECK(write_haptics(sdk, "{\"strengths\":{}}", NULL) == MOVRA_STATUS_UNAVAILABLE);
  CHECK(strcmp(last_error(), "haptics control for glove.OGM-SIM-0001.right is unavailable") == 0);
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
    check_latest_before_start(sdk);
    const movra_status started = movra_sdk_start(sdk);
    if (started != MOVRA_STATUS_OK) fprintf(stderr, "start: %d %s\n", (int)started, last_error());
    CHECK(started == MOVRA_STATUS_OK);
    movra_topic_query pose = pose_query("glove.pose");
    movra_subscription_handle subscription = 0;
    /* Subscribes on an instance that is already running, so the deliveries counted are those made
       from here on. */
    CHECK(movra_sdk_topic_subscribe(sdk, &pose, on_pose, NULL, &subscription) == MOVRA_STATUS_OK);
    /* A generous deadline for a few frames of the simulated glove. */
    for (int i = 0; i < 10000 && atomic_load(&deliveries) < 5; ++i) pause_ms(1);
    /* The loop also ends when its 10000 rounds are used up, so the count must be tested again. */
    CHECK(atomic_load(&deliveries) >= 5);
    CHECK(movra_sdk_topic_unsubscribe(sdk, &subscription) == MOVRA_STATUS_OK);
    CHECK(atomic_load(&bad_records) == 0);
    /* Must stay ahead of the stop, since the accepted rows are meant for a started glove. */
    check_haptics(sdk);
    /* Stopped, the glove sends nothing more, so the newest sample holds. */
    CHECK(movra_sdk_stop(sdk) == MOVRA_STATUS_OK);
    check_latest_one_byte_short(sdk);
    check_haptics_after_close(sdk);
    CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
  }
  test_glove_sim_stop();
  return check_exit_code();
}
