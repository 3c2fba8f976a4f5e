/* Drives the topic exports from C against an instance with two stand-in
 * gloves and the seam's small topic table: callbacks with their records,
 * subscribe-once, unsubscribing and destroying from a callback, a value that
 * cannot be serialized, latest into caller buffers, set and clear, and the
 * refusals of bad arguments. */
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "check.h"
#include "movra/movra.h"
#include "sdk_helpers.h"
#include "stand_in_config.h"

/* These repeat the extern "C" definitions by hand. C linkage carries no parameter types, so a
   changed signature on one side still links and must be changed here too. */
void test_install_topics(void);
int test_publish_status(uint64_t sdk, const char* source, const char* device_type, int has_source_time,
                        double source_time);
size_t test_topic_diagnostics(uint64_t sdk, const char* code);
int test_is_json(const char* data, size_t length);
size_t test_last_action(char* out, size_t capacity);
int test_clear_count(void);

static int starts_with(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

/* Returns 0 when creation fails and leaves the handle alone, after printing the reason; callers
   must test for it. The zeroed struct makes each field not set below 0 or null. */
static movra_sdk_handle create_sdk(void) {
  movra_create_args args;
  movra_sdk_handle sdk = 0;
  memset(&args, 0, sizeof args);
  args.abi_version = MOVRA_ABI_VERSION;
  args.struct_size = sizeof args;
  args.config_json.data = kConfig;
  /* Leaves out the terminating zero. This works only while kConfig is an array; for a pointer,
     sizeof would give the pointer's size. */
  args.config_json.length = sizeof kConfig - 1;
  args.sdk_version.data = "1.0.0";
  args.sdk_version.length = 5;
  if (movra_sdk_create(&args, &sdk) != MOVRA_STATUS_OK) fprintf(stderr, "create: %s\n", last_error());
  return sdk;
}

static movra_topic_query query(const char* topic, const char* source, const char* target) {
  movra_topic_query q = MOVRA_TOPIC_QUERY_INIT;
  q.topic = text(topic);
  q.source = text(source);
  q.target = text(target);
  return q;
}

/* What one subscription's callback saw. Written on its worker thread. */
typedef struct seen {
  /* Raised last in on_value, so once a test has seen it reach n, the other results of the nth call
     are visible too. */
  atomic_int calls;
  atomic_int bad_records; /* size, capacity, reserved bytes or JSON wrong */
  atomic_int with_source_time;
  atomic_int unsubscribe_status; /* -1 until the callback tried */
  atomic_int destroy_status;
  /* Kept apart from the test's own handle, which destroy sets to 0, so the old value can still be
     presented afterwards. */
  movra_sdk_handle sdk;
  movra_subscription_handle self;
  /* This flag and the next are plain ints read on the worker thread, so a test sets them before it
     publishes the first value. */
  int unsubscribe_self;
  int destroy_from_callback;
} seen;

static void seen_init(seen* s, movra_sdk_handle sdk) {
  memset(s, 0, sizeof *s);
  atomic_init(&s->calls, 0);
  atomic_init(&s->bad_records, 0);
  atomic_init(&s->with_source_time, 0);
  atomic_init(&s->unsubscribe_status, -1);
  atomic_init(&s->destroy_status, -1);
  s->sdk = sdk;
}

/* Runs on the subscription's worker thread and only records what it sees; the test thread does the
   checking. user_data must point to a seen that outlives the subscription. */
static void on_value(const movra_topic_record* record, void* user_data) {
  seen* s = (seen*)user_data;
  /* 64 is written out rather than taken from sizeof, so a changed record layout is noticed. In a
     callback the capacity equals the length, unlike in a record the caller fills for latest. */
  int bad = record->abi_version != MOVRA_ABI_VERSION || record->struct_size != 64 ||
            record->capacity != record->length || !test_is_json(record->data, record->length) ||
            record->topic_sequence == 0 || record->observed_at <= 0.0;
  for (size_t i = 0; i < sizeof record->reserved; ++i) bad |= record->reserved[i] != 0;
  if (record->has_source_time) {
    /* 42.5 is the one source time a test may publish under this callback; any other value would
       count as a bad record. Without a source time the field must be 0. */
    bad |= record->source_time != 42.5;
    atomic_fetch_add(&s->with_source_time, 1);
  } else {
    bad |= record->source_time != 0.0;
  }
  if (bad) atomic_fetch_add(&s->bad_records, 1);
  /* The -1 test limits the attempt to the first call, so a second value can show that the
     subscription still works without trying again. */
  if (s->unsubscribe_self && atomic_load(&s->unsubscribe_status) == -1) {
    /* A successful unsubscribe sets the handle it is given to 0. Passing a copy keeps s->self
       usable for the test thread, which ends the subscription later. */
    movra_subscription_handle self = s->self;
    atomic_store(&s->unsubscribe_status, movra_sdk_topic_unsubscribe(s->sdk, &self));
  }
  if (s->destroy_from_callback && atomic_load(&s->destroy_status) == -1) {
    movra_sdk_handle sdk = s->sdk;
    atomic_store(&s->destroy_status, movra_sdk_destroy(&sdk));
  }
  /* Must stay last: wait_calls watches this counter, and the tests read the other fields as soon
     as it has moved. */
  atomic_fetch_add(&s->calls, 1);
}

/* Waits up to two seconds for `calls` to reach `n`. */
static int wait_calls(seen* s, int n) {
  /* 2000 rounds of 1 ms. The load after the loop also catches a call made during the last pause.
     More than n calls pass as well, so tests that need an exact number compare it themselves. */
  for (int i = 0; i < 2000 && atomic_load(&s->calls) < n; ++i) pause_ms(1);
  return atomic_load(&s->calls) >= n;
}

static void test_every_value_arrives(movra_sdk_handle sdk) {
  seen s;
  seen_init(&s, sdk);
  movra_topic_query q = query("test.status", "left", NULL);
  movra_subscription_handle sub = 0;
  CHECK(movra_sdk_topic_subscribe(sdk, &q, on_value, &s, &sub) == MOVRA_STATUS_OK);
  CHECK(sub != 0);
  /* Each value is awaited before the next is published, because the topic keeps only the latest
     and a quick burst could overwrite values not yet delivered. */
  for (int i = 0; i < 5; ++i) {
    /* i % 2 runs 0, 1, 0, 1, 0, so the values at i = 1 and i = 3 carry a source time; hence the 2
       expected below. */
    CHECK(test_publish_status(sdk, "left", "glove", i % 2, 42.5));
    CHECK(wait_calls(&s, i + 1));
  }
  CHECK(atomic_load(&s.calls) == 5);
  CHECK(atomic_load(&s.with_source_time) == 2);
  CHECK(atomic_load(&s.bad_records) == 0);
  /* Another source's values never reach it. */
  CHECK(test_publish_status(sdk, "right", "glove", 0, 0.0));
  /* Something that must not happen cannot be waited for, so a wrongly delivered value gets 20 ms
     to show up before the count is compared. */
  pause_ms(20);
  CHECK(atomic_load(&s.calls) == 5);

  /* s lives in this function's frame while the worker holds a pointer to it, so the subscription
     has to end before the function returns. The same holds for the tests that follow. */
  CHECK(movra_sdk_topic_unsubscribe(sdk, &sub) == MOVRA_STATUS_OK);
  CHECK(sub == 0);
  CHECK(test_publish_status(sdk, "left", "glove", 0, 0.0));
  pause_ms(20);
  CHECK(atomic_load(&s.calls) == 5);
}

static void test_once_delivers_one(movra_sdk_handle sdk) {
  seen s;
  seen_init(&s, sdk);
  movra_topic_query q = query("test.status", "left", NULL);
  movra_subscription_handle sub = 0;
  CHECK(movra_sdk_topic_subscribe_once(sdk, &q, on_value, &s, &sub) == MOVRA_STATUS_OK);
  CHECK(test_publish_status(sdk, "left", "glove", 0, 0.0));
  CHECK(wait_calls(&s, 1));
  /* A second value shows the limit: an ordinary subscription would count it, this one must stay at
     1. */
  CHECK(test_publish_status(sdk, "left", "glove", 0, 0.0));
  pause_ms(30);
  CHECK(atomic_load(&s.calls) == 1);
  /* Still registered until unsubscribed; a second unsubscribe finds nothing. */
  movra_subscription_handle copy = sub;
  /* Success sets sub to 0, so the copy taken before is what lets the next call present the old
     handle again. */
  CHECK(movra_sdk_topic_unsubscribe(sdk, &sub) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_topic_unsubscribe(sdk, &copy) == MOVRA_STATUS_INVALID_HANDLE);
  CHECK(strcmp(last_error(), "invalid SDK handle") == 0);
}

/* Unsubscribing inside the subscription's own callback must be refused as an invalid state and
   change nothing: the second value still arrives, and the test thread can then end the
   subscription. */
static void test_unsubscribe_from_own_callback(movra_sdk_handle sdk) {
  seen s;
  seen_init(&s, sdk);
  movra_topic_query q = query("test.status", "left", NULL);
  /* The handle goes straight into s.self, where the callback looks for it. Nothing is published
     until it and the flag below are set. */
  CHECK(movra_sdk_topic_subscribe(sdk, &q, on_value, &s, &s.self) == MOVRA_STATUS_OK);
  s.unsubscribe_self = 1;
  CHECK(test_publish_status(sdk, "left", "glove", 0, 0.0));
  CHECK(wait_calls(&s, 1));
  CHECK(atomic_load(&s.unsubscribe_status) == MOVRA_STATUS_INVALID_STATE);
  CHECK(test_publish_status(sdk, "left", "glove", 0, 0.0));
  CHECK(wait_calls(&s, 2));
  CHECK(movra_sdk_topic_unsubscribe(sdk, &s.self) == MOVRA_STATUS_OK);
}

static void test_serialization_failure(movra_sdk_handle sdk) {
  seen s;
  seen_init(&s, sdk);
  movra_topic_query q = query("test.status", "left", NULL);
  movra_subscription_handle sub = 0;
  /* Taken first because diagnostics stay with the instance; only the difference belongs to this
     test. */
  size_t before = test_topic_diagnostics(sdk, "ffi_topic_serialization_error");
  CHECK(movra_sdk_topic_subscribe(sdk, &q, on_value, &s, &sub) == MOVRA_STATUS_OK);
  CHECK(test_publish_status(sdk, "left", "unserializable", 0, 0.0));
  /* Waits until the failure is reported before publishing a good value. On a latest-only topic the
     good value could otherwise replace the bad one before the worker tried to write it. */
  for (int i = 0; i < 2000 && test_topic_diagnostics(sdk, "ffi_topic_serialization_error") == before; ++i) {
    pause_ms(1);
  }
  CHECK(test_publish_status(sdk, "left", "glove", 0, 0.0));
  CHECK(wait_calls(&s, 1));
  pause_ms(20);
  /* One call for two published values: the failed one never reached the callback, and the
     subscription outlived the failure. Values left by earlier tests are not delivered to a new
     subscription either. */
  CHECK(atomic_load(&s.calls) == 1);
  CHECK(test_topic_diagnostics(sdk, "ffi_topic_serialization_error") == before + 1);
  CHECK(movra_sdk_topic_unsubscribe(sdk, &sub) == MOVRA_STATUS_OK);
}

static void test_latest(movra_sdk_handle sdk) {
  char buffer[512];
  movra_topic_query q = query("test.status", "right", NULL);
  movra_topic_record record = MOVRA_TOPIC_RECORD_INIT(NULL, 0);

  /* Before anything was published: 9, record zeroed, last error kept. */
  movra_topic_query bad = query("no.such", "right", NULL);
  /* Puts a known text into the last error. The calls below then show which results keep it, no
     value and buffer too small, and which one clears it, success. */
  CHECK(movra_sdk_topic_latest(sdk, &bad, &record) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "unknown public topic: no.such") == 0);
  /* Fills the record with a nonzero pattern so that the zeroing of the output fields can be seen.
     The input fields are then set again, since the call reads them. */
  memset(&record, 0x5A, sizeof record);
  record.abi_version = MOVRA_ABI_VERSION;
  record.struct_size = sizeof record;
  record.data = NULL;
  record.capacity = 0;
  CHECK(movra_sdk_topic_latest(sdk, &q, &record) == MOVRA_STATUS_NO_VALUE);
  CHECK(record.topic_sequence == 0 && record.has_source_time == 0 && record.length == 0);
  CHECK(record.source_time == 0.0 && record.observed_at == 0.0 && record.reserved[6] == 0);
  CHECK(strcmp(last_error(), "unknown public topic: no.such") == 0);

  /* Too small: 3 with the length; then exactly that capacity: 0 with text. */
  CHECK(test_publish_status(sdk, "right", "glove", 1, 42.5));
  /* The record still has no data and capacity 0, which is the way to ask for the size: the call
     fails but reports the needed length. */
  CHECK(movra_sdk_topic_latest(sdk, &q, &record) == MOVRA_STATUS_BUFFER_TOO_SMALL);
  CHECK(strcmp(last_error(), "unknown public topic: no.such") == 0);
  const size_t needed = record.length;
  CHECK(needed > 0 && needed < sizeof buffer);
  /* Capacity is exactly the text's length, leaving no room for a terminator. needed is smaller
     than the buffer, so these zeros end the string for strstr. */
  memset(buffer, 0, sizeof buffer);
  record.data = buffer;
  record.capacity = needed;
  CHECK(movra_sdk_topic_latest(sdk, &q, &record) == MOVRA_STATUS_OK);
  CHECK(record.length == needed && record.capacity == needed && record.data == buffer);
  CHECK(test_is_json(buffer, record.length));
  CHECK(strstr(buffer, "\"device_type\":\"glove\"") != NULL);
  CHECK(record.has_source_time == 1 && record.source_time == 42.5 && record.topic_sequence >= 1);
  CHECK(last_error()[0] == '\0');

  /* A bad query after a valid record leaves the output fields zeroed. */
  movra_topic_query empty_source = query("test.status", "", NULL);
  CHECK(movra_sdk_topic_latest(sdk, &empty_source, &record) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "source must not be empty") == 0);
  CHECK(record.topic_sequence == 0 && record.length == 0 && record.has_source_time == 0);
  /* Only outputs are reset; the caller's pointer and capacity stay, so the record can be used
     again. */
  CHECK(record.data == buffer && record.capacity == needed);

  /* A handle never issued: 2, the record untouched. */
  record.topic_sequence = 77;
  /* The marker 77 survives, so the handle is refused before the outputs are reset. An empty
     source, just above, is refused after that reset. */
  CHECK(movra_sdk_topic_latest(0x12345678u, &q, &record) == MOVRA_STATUS_INVALID_HANDLE);
  CHECK(record.topic_sequence == 77);

  /* Record checks, in their order. */
  movra_topic_record small = MOVRA_TOPIC_RECORD_INIT(NULL, 0);
  /* 60 is less than the 64 bytes a record has in on_value, so it must be refused by its declared
     size. */
  small.struct_size = 60;
  CHECK(movra_sdk_topic_latest(sdk, &q, NULL) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "topic record is null") == 0);
  CHECK(movra_sdk_topic_latest(sdk, &q, &small) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "struct is too small") == 0);
  /* A null pointer is accepted with capacity 0, as a size query, but not with a capacity that
     promises 8 writable bytes. */
  movra_topic_record no_data = MOVRA_TOPIC_RECORD_INIT(NULL, 8);
  CHECK(movra_sdk_topic_latest(sdk, &q, &no_data) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "topic record data is null") == 0);
}

/* One refused subscribe call: the query's three texts, with a null target for none, and the status
   and exact last error expected. */
struct refusal {
  const char* topic;
  const char* source;
  const char* target;
  int status;
  const char* message;
};

static void test_subscribe_refusals(movra_sdk_handle sdk) {
  /* Each row breaks one rule and keeps the rest of the query valid, so its message can come only
     from that rule. */
  static const struct refusal cases[] = {
      {"", "left", NULL, MOVRA_STATUS_INVALID_ARGUMENT, "topic must not be empty"},
      {"test.status", "", NULL, MOVRA_STATUS_INVALID_ARGUMENT, "source must not be empty"},
      {"no.such", "left", NULL, MOVRA_STATUS_INVALID_ARGUMENT, "unknown public topic: no.such"},
      {"test.action", "left", NULL, MOVRA_STATUS_INVALID_ARGUMENT,
       "public topic is not readable: test.action"},
      {"test.route", "left", NULL, MOVRA_STATUS_INVALID_ARGUMENT, "test.route requires a target"},
      {"test.status", "left", "hand.~.left", MOVRA_STATUS_INVALID_ARGUMENT,
       "test.status does not accept a target"},
      {"test.status", "a/b", NULL, MOVRA_STATUS_INVALID_ARGUMENT, "invalid source: a/b"},
      {"test.status", "nobody", NULL, MOVRA_STATUS_NOT_FOUND, "source not found: nobody"},
  };
  seen s;
  seen_init(&s, sdk);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    movra_topic_query q = query(cases[i].topic, cases[i].source, cases[i].target);
    /* Starts at a value that is not 0, so the check below proves that a refused call resets the
       handle. */
    movra_subscription_handle sub = 99;
    const int status = movra_sdk_topic_subscribe(sdk, &q, on_value, &s, &sub);
    if (status != cases[i].status || strcmp(last_error(), cases[i].message) != 0 || sub != 0) {
      fprintf(stderr, "case %zu: status %d, \"%s\", sub %llu\n", i, status, last_error(),
              (unsigned long long)sub);
      /* Counted directly instead of through CHECK, so the line printed above can name the case and
         its results; the loop goes on to the remaining cases. */
      atomic_fetch_add(&check_failures, 1);
    }
  }

  movra_topic_query q = query("test.status", "left", NULL);
  movra_subscription_handle sub = 99;
  /* A target of length 0 with a pointer counts as none. */
  q.target.data = "ignored";
  /* The query is valid here, so the missing callback is the only reason to refuse; sub goes from
     99 to 0. */
  CHECK(movra_sdk_topic_subscribe(sdk, &q, NULL, &s, &sub) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "topic callback is null") == 0 && sub == 0);
  CHECK(movra_sdk_topic_subscribe(sdk, &q, on_value, &s, NULL) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "out_subscription is null") == 0);
  CHECK(movra_sdk_topic_subscribe(sdk, NULL, on_value, &s, &sub) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "topic query is null") == 0);
  sub = 99;
  /* Unlike the refusals above, an unknown instance leaves the output handle alone, so 99 stays. */
  CHECK(movra_sdk_topic_subscribe(0x12345678u, &q, on_value, &s, &sub) == MOVRA_STATUS_INVALID_HANDLE);
  CHECK(sub == 99);
  CHECK(movra_sdk_topic_unsubscribe(sdk, NULL) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "in_out_subscription is null") == 0);

  /* A route topic with its target subscribes; the refusals left nothing. */
  movra_topic_query route = query("test.route", "left", "hand.~.left");
  CHECK(movra_sdk_topic_subscribe(sdk, &route, on_value, &s, &sub) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_topic_unsubscribe(sdk, &sub) == MOVRA_STATUS_OK);
  /* The same s served each attempt, so a count of 0 covers the refused subscriptions as well as
     the accepted one. */
  CHECK(atomic_load(&s.calls) == 0);
}

static void test_set_and_clear(movra_sdk_handle sdk) {
  char action[64];
  static const char kConfirm[] = "{\"action\":\"confirm\",\"request_id\":\"r-7\"}";
  movra_topic_write w = MOVRA_TOPIC_WRITE_INIT;
  w.topic = text("test.action");
  w.source = text("left");
  w.value.data = kConfirm;
  w.value.length = sizeof kConfirm - 1;
  CHECK(movra_sdk_topic_set(sdk, &w) == MOVRA_STATUS_OK);
  /* Reads back what the handler took from the value: for a confirm action the argument is its
     request_id, "r-7". */
  test_last_action(action, sizeof action);
  CHECK(strcmp(action, "r-7") == 0);

  /* An empty value reaches the handler, whose strict reader refuses it. */
  w.value.data = NULL;
  w.value.length = 0;
  CHECK(movra_sdk_topic_set(sdk, &w) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(starts_with(last_error(), "invalid capture action: "));
  /* Well-formed JSON with a known action but no stage_id: refused for what it lacks, with a
     different message from the reader's above. */
  w.value = text("{\"action\":\"retry\"}");
  CHECK(movra_sdk_topic_set(sdk, &w) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "capture action stage_id must be non-empty") == 0);

  /* The value is still the incomplete retry action, yet the target is what gets reported, so the
     target is checked before the handler sees the value. */
  w.target = text("hand.~.left");
  CHECK(movra_sdk_topic_set(sdk, &w) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "test.action does not accept a target") == 0);
  w.target = text(NULL);
  w.topic = text("test.status");
  CHECK(movra_sdk_topic_set(sdk, &w) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "public topic is not writable: test.status") == 0);
  CHECK(movra_sdk_topic_set(sdk, NULL) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "topic write is null") == 0);
  /* The topic is still one that cannot be written, but the size is reported, so the struct is
     checked before its contents are used. */
  w.struct_size = 64;
  CHECK(movra_sdk_topic_set(sdk, &w) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "struct is too small") == 0);

  movra_topic_query q = query("test.action", "left", NULL);
  /* Compared as a difference because the counter belongs to the process and not to this instance. */
  const int clears = test_clear_count();
  CHECK(movra_sdk_topic_clear(sdk, &q) == MOVRA_STATUS_OK);
  CHECK(test_clear_count() == clears + 1);
  q = query("test.status", "left", NULL);
  CHECK(movra_sdk_topic_clear(sdk, &q) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "public topic is not writable: test.status") == 0);
}

/* Makes an instance of its own, since the test ends by destroying it. Destroying from a callback
   must be refused as an invalid state and leave the instance able to be destroyed from outside. */
static void test_destroy_from_callback(void) {
  movra_sdk_handle sdk = create_sdk();
  seen s;
  seen_init(&s, sdk);
  s.destroy_from_callback = 1;
  movra_topic_query q = query("test.status", "left", NULL);
  movra_subscription_handle sub = 0;
  CHECK(movra_sdk_topic_subscribe(sdk, &q, on_value, &s, &sub) == MOVRA_STATUS_OK);
  CHECK(test_publish_status(sdk, "left", "glove", 0, 0.0));
  CHECK(wait_calls(&s, 1));
  CHECK(atomic_load(&s.destroy_status) == MOVRA_STATUS_INVALID_STATE);
  /* From outside, destroy ends the live subscription with the instance. */
  CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
  CHECK(sdk == 0);
  /* sdk is 0 by now, so the value kept in s.sdk is used; on_value passed destroy a copy and left
     it intact. Neither handle may be accepted any more. */
  CHECK(movra_sdk_topic_unsubscribe(s.sdk, &sub) == MOVRA_STATUS_INVALID_HANDLE);
}

int main(void) {
  test_install_topics();
  movra_sdk_handle sdk = create_sdk();
  CHECK(sdk != 0);
  /* Each test below needs a live instance, so the program stops here instead of reporting failures
     that all have this one cause. */
  if (sdk == 0) return 1;

  test_latest(sdk); /* first: "right" must have no value yet */
  test_every_value_arrives(sdk);
  test_once_delivers_one(sdk);
  test_unsubscribe_from_own_callback(sdk);
  test_serialization_failure(sdk);
  test_subscribe_refusals(sdk);
  test_set_and_clear(sdk);
  CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
  test_destroy_from_callback();

  /* Failures are collected over all the tests and decide the exit code only here, so one run shows
     them all. */
  if (check_exit_code() != 0) return 1;
  printf("c topics test passed\n");
  return 0;
}
