/* A built-in skeleton route that cannot be activated (no skeleton package
 * ships with this configuration), asked for again and again by an
 * application that retries: every call is refused with the route's text,
 * and the failure that waits for the glove's task is kept once per route,
 * so a million refusals leave the process's memory where it was. */
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "movra/movra.h"
#include "resident_memory.h"
#include "sdk_helpers.h"

static const char kConfig[] =
    "{\"devices\":[{\"type\":\"glove\",\"name\":\"main\",\"side\":\"left\","
    "\"connection\":{\"kind\":\"external\"}}]}";
static const char kRefused[] =
    "built-in skeleton route glove.main.left -> hand.skeleton.left is unavailable: built-in skeleton "
    "package is not installed for this SDK";

/* Resident memory says nothing under AddressSanitizer, so fewer calls do
 * there: they still run the whole path for its checks. */
static const long kCalls = MOVRA_TEST_ASAN ? 100000 : 1000000;

int main(void) {
  movra_sdk_handle sdk = create_instance(kConfig);
  CHECK(sdk != 0);
  if (sdk == 0) return check_exit_code();
  movra_glove_device_selector glove = MOVRA_GLOVE_DEVICE_SELECTOR_INIT;
  glove.name = text("main");

  long unexpected = 0;
  for (int i = 0; i < 1000; ++i) { /* the allocator's first growth */
    unexpected += movra_glove_device_skeleton(sdk, &glove) != MOVRA_STATUS_UNAVAILABLE;
  }
  if (strcmp(last_error(), kRefused) != 0) fprintf(stderr, "refusal: \"%s\"\n", last_error());
  CHECK(strcmp(last_error(), kRefused) == 0);
  const size_t resident = resident_bytes();
  CHECK(resident != 0);

  for (long i = 0; i < kCalls; ++i) {
    unexpected += movra_glove_device_skeleton(sdk, &glove) != MOVRA_STATUS_UNAVAILABLE;
  }
  CHECK(unexpected == 0);
  CHECK(strcmp(last_error(), kRefused) == 0);
  const size_t resident_after = resident_bytes();
  const size_t grown = resident_after > resident ? resident_after - resident : 0;
  if (grown > (size_t)10 << 20) fprintf(stderr, "resident memory grew by %zu bytes\n", grown);
  if (!MOVRA_TEST_ASAN) CHECK(grown <= (size_t)10 << 20);

  CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
  return check_exit_code();
}
