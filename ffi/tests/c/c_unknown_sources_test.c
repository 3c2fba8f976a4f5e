/* Reads and subscriptions naming sources the instance does not have, as a
 * careless or hostile application makes them: each answers with its status
 * and keeps nothing, so many distinct names leave the instance's topics and
 * the process's memory where they were. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "movra/movra.h"
#include "resident_memory.h"
#include "sdk_helpers.h"

size_t test_topic_count(uint64_t sdk);

static const char kConfig[] =
    "{\"devices\":[{\"type\":\"glove\",\"name\":\"main\",\"side\":\"left\","
    "\"connection\":{\"kind\":\"external\"}}]}";

static void on_value(const movra_topic_record* record, void* user_data) {
  (void)record;
  (void)user_data;
}

/* One latest read of `topic` for `source` (and `target`, NULL for none):
 * 1 when it answered "no value" with an empty record and left the last
 * error `kept` as it was. */
static int no_value(movra_sdk_handle sdk, const char* topic, const char* source, const char* target,
                    const char* kept) {
  char json[256];
  movra_topic_query query = MOVRA_TOPIC_QUERY_INIT;
  query.topic = text(topic);
  query.source = text(source);
  query.target = text(target);
  movra_topic_record record = MOVRA_TOPIC_RECORD_INIT(json, sizeof json);
  return movra_sdk_topic_latest(sdk, &query, &record) == MOVRA_STATUS_NO_VALUE && record.length == 0 &&
         strcmp(last_error(), kept) == 0;
}

int main(void) {
  const movra_create_args args = MOVRA_CREATE_ARGS_INIT(kConfig, sizeof kConfig - 1, "1.0", 3);
  movra_sdk_handle sdk = 0;
  const movra_status created = movra_sdk_create(&args, &sdk);
  if (created != MOVRA_STATUS_OK) fprintf(stderr, "create: %d %s\n", (int)created, last_error());
  CHECK(created == MOVRA_STATUS_OK);
  if (created != MOVRA_STATUS_OK) return check_exit_code();
  CHECK(movra_sdk_start(sdk) == MOVRA_STATUS_OK);

  /* A refused call leaves a known last error, which every read keeps. */
  movra_topic_query marker = MOVRA_TOPIC_QUERY_INIT;
  marker.topic = text("marker");
  marker.source = text("glove.main.left");
  CHECK(movra_sdk_topic_clear(sdk, &marker) == MOVRA_STATUS_INVALID_ARGUMENT);
  const char* kept = "unknown public topic: marker";
  CHECK(strcmp(last_error(), kept) == 0);

  char name[64];
  int unexpected = 0;
  for (int i = 0; i < 1000; ++i) { /* the allocator's first growth */
    snprintf(name, sizeof name, "glove.warm%d.left", i);
    unexpected += !no_value(sdk, "glove.pose", name, NULL, kept);
  }
  const size_t topics = test_topic_count(sdk);
  const size_t resident = resident_bytes();
  CHECK(topics != SIZE_MAX && resident != 0);

  /* 100,000 reads of distinct sources, then 10,000 of distinct outputs of
   * the one known glove. */
  for (int i = 0; i < 100000; ++i) {
    snprintf(name, sizeof name, "glove.unknown%d.%s", i, i % 2 == 0 ? "left" : "right");
    unexpected += !no_value(sdk, i % 3 == 0 ? "glove.status" : "glove.pose", name, NULL, kept);
  }
  for (int i = 0; i < 10000; ++i) {
    snprintf(name, sizeof name, "hand.h%d.left", i);
    unexpected += !no_value(sdk, "glove.output", "glove.main.left", name, kept);
  }
  CHECK(unexpected == 0);

  /* Subscriptions of unknown sources are refused and keep nothing either. */
  for (int i = 0; i < 1000; ++i) {
    snprintf(name, sizeof name, "glove.s%d.right", i);
    movra_topic_query query = MOVRA_TOPIC_QUERY_INIT;
    query.topic = text("glove.pose");
    query.source = text(name);
    movra_subscription_handle subscription = 1;
    if (movra_sdk_topic_subscribe(sdk, &query, on_value, NULL, &subscription) != MOVRA_STATUS_NOT_FOUND ||
        subscription != 0)
      ++unexpected;
  }
  CHECK(unexpected == 0);
  CHECK(strncmp(last_error(), "source not found: glove.s999.right", 34) == 0);

  /* So are those of the known glove's outputs and calibration progress: it
   * has no targets, so none of them would ever deliver. */
  for (int i = 0; i < 1000; ++i) {
    snprintf(name, sizeof name, "hand.t%d.left", i);
    movra_topic_query query = MOVRA_TOPIC_QUERY_INIT;
    query.topic = text(i % 2 == 0 ? "glove.output" : "glove.calibration.progress");
    query.source = text("glove.main.left");
    query.target = text(name);
    movra_subscription_handle subscription = 1;
    if (movra_sdk_topic_subscribe(sdk, &query, on_value, NULL, &subscription) != MOVRA_STATUS_NOT_FOUND ||
        subscription != 0)
      ++unexpected;
  }
  CHECK(unexpected == 0);
  CHECK(strcmp(last_error(), "target not found: hand.t999.left") == 0);
  CHECK(strstr(last_error_details(),
               "\"selector_kind\":\"target\",\"selector_value\":\"hand.t999.left\","
               "\"candidates\":[]") != NULL);

  const size_t topics_after = test_topic_count(sdk);
  const size_t resident_after = resident_bytes();
  if (topics_after != topics) fprintf(stderr, "topics: %zu, then %zu\n", topics, topics_after);
  CHECK(topics_after == topics);
  const size_t grown = resident_after > resident ? resident_after - resident : 0;
  if (grown > (size_t)8 << 20) fprintf(stderr, "resident memory grew by %zu bytes\n", grown);
  // AddressSanitizer keeps freed blocks in quarantine, so resident memory
  // says nothing there; the topic count above still catches a kept slot.
  if (!MOVRA_TEST_ASAN) CHECK(grown <= (size_t)8 << 20);

  /* The glove's built-in skeleton is a target it has, configured or not. */
  movra_subscription_handle skeleton =
      subscribe_topic(sdk, "glove.calibration.progress", "glove.main.left", "skeleton", on_value);
  CHECK(skeleton != 0);
  CHECK(movra_sdk_topic_unsubscribe(sdk, &skeleton) == MOVRA_STATUS_OK);
  skeleton = subscribe_topic(sdk, "glove.output", "glove.main.left", "hand.skeleton.left", on_value);
  CHECK(skeleton != 0);
  CHECK(movra_sdk_topic_unsubscribe(sdk, &skeleton) == MOVRA_STATUS_OK);

  CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
  return check_exit_code();
}
