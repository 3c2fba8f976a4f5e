/* Drives the runtime exports from C against an instance with two fake
 * gloves (lent by the test seam): start, updates and waits, the background
 * runner, the deprecated connect and the health snapshot; and a destroy on
 * one thread while another joins the runner. */
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "movra/movra.h"
#include "sdk_helpers.h"
#include "stand_in_config.h"

void test_install_fake_gloves(void);
size_t test_retained_diagnostics(uint64_t sdk, const char* code, size_t* largest);
int test_join_waiting(uint64_t sdk);
void* test_thread_start(int (*body)(void*), void* arg);
void test_thread_join(void* thread);

static movra_update_result update_record(void) {
  movra_update_result r;
  memset(&r, 0x5A, sizeof r);
  r.abi_version = MOVRA_ABI_VERSION;
  r.struct_size = sizeof r;
  return r;
}

static movra_wait_result wait_record(void) {
  movra_wait_result r;
  memset(&r, 0x5A, sizeof r);
  r.abi_version = MOVRA_ABI_VERSION;
  r.struct_size = sizeof r;
  return r;
}

/* One call on a thread of its own: a join of the instance's or the glove
 * domain's runner, or a destroy. */
typedef struct {
  movra_sdk_handle sdk;
  int glove; /* the glove domain's join */
  movra_status status;
  atomic_int done;
} call;

static int join_body(void* arg) {
  call* c = arg;
  c->status = c->glove ? movra_glove_join(c->sdk) : movra_sdk_join(c->sdk);
  atomic_store(&c->done, 1);
  return 0;
}

static int destroy_body(void* arg) {
  call* c = arg;
  c->status = movra_sdk_destroy(&c->sdk);
  atomic_store(&c->done, 1);
  return 0;
}

/* Whether `c` is done within `milliseconds`, a guard against a hang only. */
static int done_within(call* c, long milliseconds) {
  for (long waited = 0; waited < milliseconds && !atomic_load(&c->done); waited += 5) pause_ms(5);
  return atomic_load(&c->done);
}

/* A worker joins the runner with no stop requested, and the program's main
 * thread destroys the instance: the destroy's own stop ends the runner, so
 * the join returns its outcome (stopped: 0) and the destroy succeeds. For
 * the instance's runner and for the glove domain's. A call that hangs ends
 * the program at once: its threads cannot be collected. */
static void test_destroy_beside_a_join(void) {
  for (int glove = 0; glove < 2; ++glove) {
    movra_sdk_handle sdk = create_instance(kConfig);
    CHECK(sdk != 0);
    if (sdk == 0) continue;
    CHECK(movra_sdk_start(sdk) == MOVRA_STATUS_OK);
    CHECK((glove ? movra_glove_run_background(sdk) : movra_sdk_run_background(sdk)) == MOVRA_STATUS_OK);
    call join = {.sdk = sdk, .glove = glove, .status = MOVRA_STATUS_INTERNAL};
    call destroy = {.sdk = sdk, .glove = glove, .status = MOVRA_STATUS_INTERNAL};
    atomic_init(&join.done, 0);
    atomic_init(&destroy.done, 0);
    void* joining = test_thread_start(join_body, &join);
    CHECK(joining != NULL);
    int waiting = 0;
    for (long waited = 0; waited < 30000 && !waiting && !atomic_load(&join.done); waited += 5) {
      waiting = test_join_waiting(sdk);
      if (!waiting) pause_ms(5);
    }
    CHECK(waiting);
    void* destroying = test_thread_start(destroy_body, &destroy);
    CHECK(destroying != NULL);
    const int returned = done_within(&destroy, 30000) && done_within(&join, 30000);
    if (!returned) {
      fprintf(stderr, "%s join: destroy %s, join %s\n", glove ? "glove" : "sdk",
              atomic_load(&destroy.done) ? "returned" : "hangs",
              atomic_load(&join.done) ? "returned" : "hangs");
      CHECK(returned);
      fflush(stderr);
      _Exit(check_exit_code());
    }
    test_thread_join(destroying);
    test_thread_join(joining);
    CHECK(join.status == MOVRA_STATUS_OK);
    CHECK(destroy.status == MOVRA_STATUS_OK);
    CHECK(destroy.sdk == 0);
  }
}

int main(void) {
  movra_create_args args;
  movra_sdk_handle sdk = 0;
  movra_update_result first = update_record();
  movra_update_result second = update_record();
  movra_update_result refused = update_record();
  movra_wait_result wait = wait_record();
  char health[1024];
  movra_json_output_buffer out = MOVRA_JSON_OUTPUT_BUFFER_INIT(health, sizeof health);
  int i;

  test_install_fake_gloves();
  memset(&args, 0, sizeof args);
  args.abi_version = MOVRA_ABI_VERSION;
  args.struct_size = sizeof args;
  args.config_json.data = kConfig;
  args.config_json.length = strlen(kConfig);
  args.sdk_version.data = "2.0.1";
  args.sdk_version.length = 5;
  CHECK(movra_sdk_create(&args, &sdk) == MOVRA_STATUS_OK);
  if (sdk == 0) {
    fprintf(stderr, "create failed: %s\n", last_error());
    return 1;
  }

  CHECK(movra_sdk_start(sdk) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_update(sdk, &first) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_update(sdk, &second) == MOVRA_STATUS_OK);
  CHECK(first.update_token != 0 && second.update_token > first.update_token);
  CHECK(second.cycle > first.cycle);
  CHECK(first.has_next_due == 1);
  CHECK(memcmp(first.reserved, "\0\0\0\0\0\0\0", 7) == 0);

  /* Only the latest update's token is accepted, and only once. */
  CHECK(movra_sdk_wait_next_update(sdk, first.update_token, &wait) == MOVRA_STATUS_STALE);
  CHECK(movra_sdk_wait_next_update(sdk, second.update_token, &wait) == MOVRA_STATUS_OK);
  CHECK(wait.outcome == MOVRA_WAIT_DUE && wait.reserved == 0);
  CHECK(movra_sdk_wait_next_update(sdk, second.update_token, &wait) == MOVRA_STATUS_STALE);
  CHECK(strcmp(last_error(), "update result is stale or already consumed") == 0);
  CHECK(movra_sdk_wait_next_update(sdk, 0, &wait) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "update token must be nonzero") == 0);

  /* A background runner owns the cycles until it is joined. */
  CHECK(movra_sdk_run_background(sdk) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_update(sdk, &refused) == MOVRA_STATUS_INVALID_STATE);
  CHECK(strcmp(last_error(), "runtime runner is active") == 0);
  CHECK(refused.update_token == 0 && refused.cycle == 0 && refused.tasks_run == 0 &&
        refused.has_next_due == 0);
  CHECK(movra_sdk_request_stop(sdk) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_join(sdk) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_join(sdk) == MOVRA_STATUS_INVALID_STATE);
  CHECK(strcmp(last_error(), "background runner is not active") == 0);

  /* Connect is a one-time notice. */
  for (i = 0; i < 3; ++i) CHECK(movra_sdk_connect(sdk) == MOVRA_STATUS_OK);
  size_t largest = 0;
  CHECK(test_retained_diagnostics(sdk, "sdk_connect_deprecated", &largest) == 1);

  CHECK(movra_sdk_get_health(sdk, &out) == MOVRA_STATUS_OK);
  CHECK(out.length > 0 && memchr(health, '{', out.length) == health);

  CHECK(movra_sdk_stop(sdk) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_disconnect(sdk) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
  CHECK(sdk == 0);

  test_destroy_beside_a_join();
  return check_exit_code();
}
