/* The one check macro of the C test programs: a failed check is printed with
 * its place and counted (atomically, so threads may check too), and
 * check_exit_code() turns the count into the program's exit status. */
#ifndef MOVRA_TESTS_C_CHECK_H
#define MOVRA_TESTS_C_CHECK_H

#include <stdatomic.h>
#include <stdio.h>

static atomic_int check_failures = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      atomic_fetch_add(&check_failures, 1);                                    \
    }                                                                          \
  } while (0)

/* 0 when every check passed, else 1 after printing the count. */
static inline int check_exit_code(void) {
  const int failed = atomic_load(&check_failures);
  if (failed != 0) fprintf(stderr, "%d check(s) failed\n", failed);
  return failed == 0 ? 0 : 1;
}

#endif
