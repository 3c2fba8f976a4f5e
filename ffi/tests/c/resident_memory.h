/* The process's resident memory, for the C test programs that check that
 * many refused or forgotten calls keep nothing, and whether the program runs
 * under AddressSanitizer, whose quarantine of freed blocks makes resident
 * memory say nothing about what the library keeps. */
#ifndef MOVRA_TESTS_C_RESIDENT_MEMORY_H
#define MOVRA_TESTS_C_RESIDENT_MEMORY_H

#include <stddef.h>
#include <stdio.h>

#if defined(__SANITIZE_ADDRESS__)
#define MOVRA_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MOVRA_TEST_ASAN 1
#endif
#endif
#ifndef MOVRA_TEST_ASAN
#define MOVRA_TEST_ASAN 0
#endif

/* The process's resident memory in bytes, from /proc/self/statm; 0 when it
 * cannot be read. */
static inline size_t resident_bytes(void) {
  FILE* file = fopen("/proc/self/statm", "r");
  if (file == NULL) return 0;
  unsigned long size = 0, resident = 0;
  const int read = fscanf(file, "%lu %lu", &size, &resident);
  fclose(file);
  return read == 2 ? (size_t)resident * 4096u : 0;
}

#endif
