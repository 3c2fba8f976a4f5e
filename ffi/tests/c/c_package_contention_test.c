/* Programs that use one package store side by side, from C against the
 * shared library on a temporary data home: four processes each install the
 * stand-in hand package from its ZIP, list, uninstall it and list again,
 * round after round, and no call is refused as busy (each waits while
 * another program holds the store, as every caller of the store does).
 * Then another program takes the store's catalog lock and is stopped while
 * it holds it: a listing still ends, refused as busy after a bounded time,
 * its details saying that another program is using the store and that the
 * call may be made again; once the holder goes on, the listing works.
 * Proves L6 and P17 (docs/stores.md). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "check.h"
#include "movra/movra.h"
#include "sdk_helpers.h"

const char* pkg_seam_begin(void);
void pkg_seam_end(void);
const char* pkg_seam_scratch_path(const char* relative);
int pkg_seam_write_stub_zip(const char* relative, size_t keep);
int pkg_seam_stop_catalog_holder(void);
void pkg_seam_end_catalog_holder(void);
int pkg_seam_start_program(int index, const char* program, const char* argument);
int pkg_seam_wait_program(int index);

enum { kPrograms = 4, kRounds = 12 };

static int has_code(const char* code) {
  char wanted[64];
  snprintf(wanted, sizeof wanted, "\"code\":\"%s\"", code);
  return strstr(last_error_details(), wanted) != NULL;
}

static double seconds_now(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static movra_status list(movra_owned_json* out) {
  movra_package_list_args args = MOVRA_PACKAGE_LIST_ARGS_INIT;
  args.domain = text("glove");
  return movra_algorithm_packages_list(&args, out);
}

/* One call of the round: 0 install, 1 and 3 list, 2 uninstall. */
static movra_status call(int step, const char* zip, movra_owned_json* out) {
  if (step == 0) {
    movra_package_archive_install_args args = MOVRA_PACKAGE_ARCHIVE_INSTALL_ARGS_INIT;
    args.domain = text("glove");
    args.input_archive = text(zip);
    return movra_algorithm_packages_install_from_archive(&args, out);
  }
  if (step == 2) {
    movra_package_uninstall_args args = MOVRA_PACKAGE_UNINSTALL_ARGS_INIT;
    args.domain = text("glove");
    args.package_id = text("stub.hand");
    args.package_version = text("1.0.0");
    return movra_algorithm_packages_uninstall(&args, out);
  }
  return list(out);
}

/* One program's rounds: its exit code counts the calls refused as busy
 * (ones) and those that failed otherwise (sixteens). An uninstall finds the
 * package gone when another program uninstalled it first: not a failure. */
static int run_program(int index, const char* zip) {
  int busy = 0;
  int failed = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int step = 0; step < 4; ++step) {
      movra_owned_json out = MOVRA_OWNED_JSON_INIT;
      const movra_status status = call(step, zip, &out);
      if (status == MOVRA_STATUS_OK) {
        movra_sdk_owned_json_destroy(&out);
        continue;
      }
      if (step == 2 && has_code("PackageVersionNotInstalled")) continue;
      if (has_code("StoreBusy")) {
        ++busy;
      } else {
        ++failed;
      }
      fprintf(stderr, "program %d round %d call %d: status %d: %s %s\n", index, round, step, (int)status,
              last_error(), last_error_details());
    }
  }
  const int code = busy + 16 * failed;
  return code > 255 ? 255 : code;
}

/* The programs are this one started again with the archive's path (and the
 * data home in MOVRA_HOME), each a process of its own. */
static void check_no_call_refused_as_busy(const char* self) {
  CHECK(pkg_seam_write_stub_zip("stub.zip", (size_t)-1));
  char zip[1024];
  snprintf(zip, sizeof zip, "%s", pkg_seam_scratch_path("stub.zip"));
  for (int i = 0; i < kPrograms; ++i) CHECK(pkg_seam_start_program(i, self, zip));
  for (int i = 0; i < kPrograms; ++i) {
    const int code = pkg_seam_wait_program(i);
    if (code != 0) fprintf(stderr, "program %d: exit code %d\n", i, code);
    CHECK(code == 0);
  }
}

static void check_a_stopped_holder_ends_in_a_bounded_refusal(void) {
  CHECK(pkg_seam_stop_catalog_holder());
  const double started = seconds_now();
  movra_owned_json out = MOVRA_OWNED_JSON_INIT;
  CHECK(list(&out) == MOVRA_STATUS_INVALID_STATE);
  const double waited = seconds_now() - started;
  CHECK(waited >= 10.0 && waited < 60.0);
  CHECK(strcmp(last_error(), "algorithm package store is busy") == 0);
  const char* details = last_error_details();
  if (strstr(details, "another program is using the algorithm package store") == NULL ||
      strstr(details, "the call may be made again") == NULL)
    fprintf(stderr, "details: %s\n", details);
  CHECK(has_code("StoreBusy"));
  CHECK(strstr(details, "another program is using the algorithm package store") != NULL);
  CHECK(strstr(details, "the call may be made again") != NULL);
  CHECK(out.data == NULL && out.length == 0);
  pkg_seam_end_catalog_holder();
  CHECK(list(&out) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_owned_json_destroy(&out) == MOVRA_STATUS_OK);
}

int main(int argc, char** argv) {
  if (argc == 3) return run_program(atoi(argv[1]), argv[2]); /* one of the programs */
  if (pkg_seam_begin() == NULL) {
    fprintf(stderr, "no temporary data home\n");
    return 1;
  }
  check_no_call_refused_as_busy(argv[0]);
  check_a_stopped_holder_ends_in_a_bounded_refusal();
  pkg_seam_end();
  return check_exit_code();
}
