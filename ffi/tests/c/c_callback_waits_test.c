/* Callbacks that call back: two callbacks that unsubscribe each other, and
 * two instances destroyed from each other's callbacks, must each end with
 * one call refused and the other done, never both waiting for ever; a call
 * that returns 0 has no callback of what it removed still running, and every
 * instance destroys cleanly afterwards. Uses the topics test's seam. */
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

void test_install_topics(void);
int test_publish_status(uint64_t sdk, const char* source, const char* device_type, int has_source_time,
                        double source_time);

static const char kUnsubscribeRefusal[] =
    "subscription cannot be unsubscribed from a callback that its own callback is waiting for";
static const char kDestroyRefusal[] =
    "SDK cannot be destroyed from a callback that one of its topic callbacks is waiting for";

static movra_sdk_handle create_sdk(void) {
  movra_create_args args;
  movra_sdk_handle sdk = 0;
  memset(&args, 0, sizeof args);
  args.abi_version = MOVRA_ABI_VERSION;
  args.struct_size = sizeof args;
  args.config_json.data = kConfig;
  args.config_json.length = sizeof kConfig - 1;
  args.sdk_version.data = "1.0.0";
  args.sdk_version.length = 5;
  CHECK(movra_sdk_create(&args, &sdk) == MOVRA_STATUS_OK);
  return sdk;
}

/* Polls `flag` until it is nonzero, for up to five seconds. */
static int wait_flag(atomic_int* flag) {
  for (int i = 0; i < 5000 && atomic_load(flag) == 0; ++i) pause_ms(1);
  return atomic_load(flag) != 0;
}

static void read_last_error(char* out, size_t capacity) {
  size_t required = 0;
  if (movra_sdk_last_error(out, capacity, &required) != MOVRA_STATUS_OK) out[0] = '\0';
}

/* Both callbacks of a case meet here before either calls back. */
static atomic_int inside;

static void meet_the_other(void) {
  atomic_fetch_add(&inside, 1);
  for (int i = 0; i < 5000 && atomic_load(&inside) < 2; ++i) pause_ms(1);
}

/* One side of a case: what its callback does and what it saw. */
typedef struct side {
  movra_sdk_handle sdk;             /* the instance this side's callback belongs to */
  movra_sdk_handle target_sdk;      /* destroy case: the other instance */
  movra_subscription_handle target; /* unsubscribe case: the other subscription */
  struct side* other;
  int destroy;       /* 1: destroy target_sdk, 0: unsubscribe target */
  atomic_int status; /* the call's status, once done (-1 before) */
  atomic_int done;
  atomic_int left;                /* set as the callback returns */
  atomic_int other_running_at_ok; /* 1 when a status 0 came while the other callback ran */
  atomic_int calls;
  char message[256];
} side;

static void side_init(side* s, movra_sdk_handle sdk, side* other, int destroy) {
  memset(s, 0, sizeof *s);
  s->sdk = sdk;
  s->other = other;
  s->destroy = destroy;
  atomic_init(&s->status, -1);
  atomic_init(&s->done, 0);
  atomic_init(&s->left, 0);
  atomic_init(&s->other_running_at_ok, 0);
  atomic_init(&s->calls, 0);
}

static void on_value(const movra_topic_record* record, void* user_data) {
  side* s = (side*)user_data;
  (void)record;
  if (atomic_fetch_add(&s->calls, 1) != 0) return; /* only the first value calls back */
  meet_the_other();
  int status;
  if (s->destroy) {
    movra_sdk_handle target = s->target_sdk;
    status = movra_sdk_destroy(&target);
  } else {
    movra_subscription_handle target = s->target;
    status = movra_sdk_topic_unsubscribe(s->sdk, &target);
  }
  if (status == MOVRA_STATUS_OK && atomic_load(&s->other->left) == 0)
    atomic_store(&s->other_running_at_ok, 1);
  if (status != MOVRA_STATUS_OK) read_last_error(s->message, sizeof s->message);
  atomic_store(&s->status, status);
  atomic_store(&s->done, 1);
  atomic_store(&s->left, 1);
}

static movra_subscription_handle subscribe(movra_sdk_handle sdk, const char* source, side* s) {
  movra_topic_query q = MOVRA_TOPIC_QUERY_INIT;
  movra_subscription_handle sub = 0;
  q.topic = text("test.status");
  q.source = text(source);
  CHECK(movra_sdk_topic_subscribe(sdk, &q, on_value, s, &sub) == MOVRA_STATUS_OK);
  return sub;
}

/* Of the two sides, exactly one was refused with `refusal` and the other
 * succeeded after the refused callback had left; returns the winner. */
static side* check_one_refused(side* a, side* b, const char* refusal) {
  CHECK(wait_flag(&a->done));
  CHECK(wait_flag(&b->done));
  if (!atomic_load(&a->done) || !atomic_load(&b->done)) {
    fprintf(stderr, "the two calls are still waiting for each other\n");
    return NULL;
  }
  side* winner = atomic_load(&a->status) == MOVRA_STATUS_OK ? a : b;
  side* refused = winner->other;
  CHECK(atomic_load(&winner->status) == MOVRA_STATUS_OK);
  CHECK(atomic_load(&refused->status) == MOVRA_STATUS_INVALID_STATE);
  if (strcmp(refused->message, refusal) != 0) {
    fprintf(stderr, "refusal text: \"%s\"\n", refused->message);
    CHECK(!"the refusal names its rule");
  }
  CHECK(atomic_load(&winner->other_running_at_ok) == 0);
  return winner;
}

static void test_callbacks_unsubscribing_each_other(void) {
  movra_sdk_handle sdk = create_sdk();
  side a;
  side b;
  side_init(&a, sdk, &b, 0);
  side_init(&b, sdk, &a, 0);
  atomic_store(&inside, 0);
  const movra_subscription_handle sub_a = subscribe(sdk, "left", &a);
  const movra_subscription_handle sub_b = subscribe(sdk, "right", &b);
  a.target = sub_b;
  b.target = sub_a;
  CHECK(test_publish_status(sdk, "left", "glove", 0, 0.0));
  CHECK(test_publish_status(sdk, "right", "glove", 0, 0.0));
  side* winner = check_one_refused(&a, &b, kUnsubscribeRefusal);
  if (winner == NULL) return; /* the process ends with the failure */

  /* The subscription the refused call aimed at still delivers and ends from
   * outside; the one the other call removed is gone. */
  movra_subscription_handle removed = winner->target;
  movra_subscription_handle kept = winner == &a ? sub_a : sub_b;
  CHECK(movra_sdk_topic_unsubscribe(sdk, &removed) == MOVRA_STATUS_INVALID_HANDLE);
  const int calls_before = atomic_load(&winner->calls);
  CHECK(test_publish_status(sdk, winner == &a ? "left" : "right", "glove", 0, 0.0));
  for (int i = 0; i < 5000 && atomic_load(&winner->calls) == calls_before; ++i) pause_ms(1);
  CHECK(atomic_load(&winner->calls) > calls_before);
  CHECK(movra_sdk_topic_unsubscribe(sdk, &kept) == MOVRA_STATUS_OK);
  CHECK(kept == 0);
  CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
}

static void test_instances_destroyed_from_each_others_callbacks(void) {
  movra_sdk_handle first = create_sdk();
  movra_sdk_handle second = create_sdk();
  side a;
  side b;
  side_init(&a, first, &b, 1);
  side_init(&b, second, &a, 1);
  a.target_sdk = second;
  b.target_sdk = first;
  atomic_store(&inside, 0);
  subscribe(first, "left", &a);
  subscribe(second, "left", &b);
  CHECK(test_publish_status(first, "left", "glove", 0, 0.0));
  CHECK(test_publish_status(second, "left", "glove", 0, 0.0));
  side* winner = check_one_refused(&a, &b, kDestroyRefusal);
  if (winner == NULL) return;

  /* The winner's callback destroyed the other instance; the refused call
   * left its target untouched, and it destroys cleanly from outside. */
  movra_sdk_handle destroyed = winner->target_sdk;
  movra_sdk_handle remaining = winner->sdk;
  CHECK(movra_sdk_destroy(&destroyed) == MOVRA_STATUS_INVALID_HANDLE);
  CHECK(test_publish_status(remaining, "left", "glove", 0, 0.0));
  CHECK(movra_sdk_destroy(&remaining) == MOVRA_STATUS_OK);
  CHECK(remaining == 0);
}

int main(void) {
  test_install_topics();
  test_callbacks_unsubscribing_each_other();
  test_instances_destroyed_from_each_others_callbacks();
  if (check_exit_code() != 0) return 1;
  printf("c callback waits test passed\n");
  return 0;
}
