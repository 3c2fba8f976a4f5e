/* A lifecycle storm from C: six threads create, start, update, wait, run in
 * the background and destroy instances over one shared set of stand-in
 * gloves, while three more call exports at random on those handles (some
 * already destroyed, some another thread's, some destroyed under them).
 * Every call must return a status of the interface and none may fail inside
 * the library; the sanitizer builds catch what a plain run would not.
 *
 * Bounded by rounds, not by time. The random callers never start or join a
 * runner: a join blocks until its runner ends, and a destroy waits for every
 * admitted call, so a runner that nobody is sure to stop could hold both. */
#include <stdatomic.h>
#include <stdint.h>
#include <string.h>

#include "check.h"
#include "movra/movra.h"
#include "stand_in_config.h"

void test_install_fake_gloves(void);
/* From c_threads_seam.cpp. */
void* test_thread_start(int (*body)(void*), void* arg);
void test_thread_join(void* thread);

enum { kOwners = 6, kRandomCallers = 3, kRounds = 12, kSlots = 16 };

/* Handles any thread may pick up: live, destroyed or 0. */
static _Atomic uint64_t shared_handles[kSlots];
/* The latest update token seen on each slot's handle, so random waits can
 * sometimes match the pending update. */
static _Atomic uint64_t shared_tokens[kSlots];
static atomic_int owners_done = 0;

static uint32_t next_random(uint32_t* state) {
  uint32_t x = *state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  *state = x;
  return x;
}

/* A status of the interface that does not report a failure inside the
 * library (4 is a contained internal fault). */
static int sound(movra_status status) {
  return status >= 0 && status <= 13 && status != MOVRA_STATUS_INTERNAL_FAULT;
}

static void update_and_wait(movra_sdk_handle sdk, unsigned slot) {
  movra_update_result update = MOVRA_UPDATE_RESULT_INIT;
  const movra_status status = movra_sdk_update(sdk, &update);
  CHECK(sound(status));
  if (status != MOVRA_STATUS_OK) return;
  atomic_store(&shared_tokens[slot], update.update_token);
  if (update.has_next_due) {
    movra_wait_result wait = MOVRA_WAIT_RESULT_INIT;
    CHECK(sound(movra_sdk_wait_next_update(sdk, update.update_token, &wait)));
  }
}

static int owner(void* arg) {
  uint32_t random = 0x9E3779B9u * (uint32_t)((intptr_t)arg + 1);
  int round;
  for (round = 0; round < kRounds; ++round) {
    const movra_create_args args = MOVRA_CREATE_ARGS_INIT(kConfig, sizeof kConfig - 1, "storm", 5);
    movra_sdk_handle sdk = 0;
    const unsigned slot = next_random(&random) % kSlots;
    char health[2048];
    movra_json_output_buffer out = MOVRA_JSON_OUTPUT_BUFFER_INIT(health, sizeof health);
    movra_status destroyed;

    CHECK(movra_sdk_create(&args, &sdk) == MOVRA_STATUS_OK);
    if (sdk == 0) continue;
    atomic_store(&shared_handles[slot], sdk);
    CHECK(sound(movra_sdk_start(sdk)));
    update_and_wait(sdk, slot);
    if (next_random(&random) % 2 == 0) {
      const movra_status started = movra_sdk_run_background(sdk);
      CHECK(sound(started));
      update_and_wait(sdk, slot); /* refused while the runner is registered */
      CHECK(sound(movra_sdk_request_stop(sdk)));
      CHECK(sound(movra_sdk_join(sdk)));
    }
    CHECK(sound(movra_sdk_get_health(sdk, &out)));
    CHECK(sound(movra_sdk_stop(sdk)));
    destroyed = movra_sdk_destroy(&sdk);
    /* Another thread may have destroyed it first. */
    CHECK(destroyed == MOVRA_STATUS_OK || destroyed == MOVRA_STATUS_INVALID_HANDLE);
  }
  atomic_fetch_add(&owners_done, 1);
  return 0;
}

static int random_caller(void* arg) {
  uint32_t random = 0x85EBCA6Bu * (uint32_t)((intptr_t)arg + 1);
  while (atomic_load(&owners_done) < kOwners) {
    const unsigned slot = next_random(&random) % kSlots;
    movra_sdk_handle sdk = atomic_load(&shared_handles[slot]);
    switch (next_random(&random) % 10) {
      case 0:
        CHECK(sound(movra_sdk_start(sdk)));
        break;
      case 1:
        CHECK(sound(movra_sdk_stop(sdk)));
        break;
      case 2:
        CHECK(sound(movra_sdk_disconnect(sdk)));
        break;
      case 3:
        update_and_wait(sdk, slot);
        break;
      case 4: {
        movra_wait_result wait = MOVRA_WAIT_RESULT_INIT;
        CHECK(sound(movra_sdk_wait_next_update(sdk, atomic_load(&shared_tokens[slot]), &wait)));
        break;
      }
      case 5: {
        char health[2048];
        movra_json_output_buffer out = MOVRA_JSON_OUTPUT_BUFFER_INIT(health, sizeof health);
        CHECK(sound(movra_sdk_get_health(sdk, &out)));
        break;
      }
      case 6:
        CHECK(sound(movra_sdk_request_stop(sdk)));
        break;
      case 7:
        CHECK(sound(movra_sdk_connect(sdk)));
        break;
      case 8:
        /* Rarely: destroy another thread's instance under it. */
        if (next_random(&random) % 8 == 0) {
          movra_status destroyed = movra_sdk_destroy(&sdk);
          CHECK(destroyed == MOVRA_STATUS_OK || destroyed == MOVRA_STATUS_INVALID_HANDLE);
        }
        break;
      default:
        /* A handle that was never issued. */
        CHECK(movra_sdk_start(sdk ^ 0x5A5A000000000000ull) == MOVRA_STATUS_INVALID_HANDLE);
        break;
    }
  }
  return 0;
}

int main(void) {
  void* owners[kOwners];
  void* callers[kRandomCallers];
  int i;

  test_install_fake_gloves();
  for (i = 0; i < kOwners; ++i) CHECK((owners[i] = test_thread_start(owner, (void*)(intptr_t)i)) != NULL);
  for (i = 0; i < kRandomCallers; ++i) {
    CHECK((callers[i] = test_thread_start(random_caller, (void*)(intptr_t)i)) != NULL);
  }
  for (i = 0; i < kOwners; ++i) test_thread_join(owners[i]);
  for (i = 0; i < kRandomCallers; ++i) test_thread_join(callers[i]);

  /* Every instance is gone: each stored handle is stale now. */
  for (i = 0; i < kSlots; ++i) {
    movra_sdk_handle sdk = atomic_load(&shared_handles[i]);
    if (sdk != 0) CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_INVALID_HANDLE);
  }
  return check_exit_code();
}
