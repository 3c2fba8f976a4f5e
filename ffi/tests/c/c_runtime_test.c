/* Drives the runtime exports from C against an instance with two fake
 * gloves (lent by the test seam): start, updates and waits, the background
 * runner, the deprecated connect and the health snapshot. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "movra/movra.h"
#include "sdk_helpers.h"
#include "stand_in_config.h"

void test_install_fake_gloves(void);
size_t test_retained_diagnostics(uint64_t sdk, const char* code, size_t* largest);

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

  return check_exit_code();
}
