/* Exercises the C interface from C, as an application would. */
#include "movra/movra.h"

#include <stdio.h>
#include <string.h>

static int failures = 0;
#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__,     \
              __LINE__, #cond);                                  \
      ++failures;                                                \
    }                                                            \
  } while (0)

int main(void) {
  CHECK(movra_sdk_abi_version() == 20u);
  CHECK(movra_sdk_abi_version() == MOVRA_ABI_VERSION);
  CHECK(strcmp(movra_sdk_version(), "0.0.0") == 0);
  return failures == 0 ? 0 : 1;
}
