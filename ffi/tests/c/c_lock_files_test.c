/* The data home's lock files and their folders, each replaced by something a
 * lock file must never be opened through (a dangling link, a link to a file
 * or a folder outside the data home, a FIFO, a folder, a socket), from C against the
 * shared library on a temporary data home: the store tool and instance
 * creation each refuse by naming the entry, and nothing outside the data
 * home is created, opened for writing or changed. One row per entry: a store
 * that locks another file joins with a row of its own.
 * Proves L3, L4, C11 and K4 (docs/stores.md). */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "movra/movra.h"
#include "sdk_helpers.h"
#include "stand_in_hand.h"

const char* pkg_seam_begin(void);
void pkg_seam_end(void);
int pkg_seam_write_stub_zip(const char* relative, size_t keep);

int lock_seam_planting_count(void);
const char* lock_seam_planting_name(int kind);
int lock_seam_planting_is_folder(int kind);
int lock_seam_plant(const char* home, const char* entry, int kind);
const char* lock_seam_outside_changes(void);
int lock_seam_run_tool(const char* home, const char* command, char* output, size_t size);
const char* lock_seam_only_entry(const char* home, const char* folder);
int lock_seam_make_folder(const char* home, const char* entry);
void lock_seam_end(void);

/* An instance whose target names the stand-in hand package: its creation
 * opens the package store and leases the package. */
static const char kPackageConfig[] =
    "{\"devices\":[{\"type\":\"glove\",\"name\":\"ext\",\"side\":\"left\",\"connection\":{\"kind\":"
    "\"external\"}}],"
    "\"targets\":[{\"algorithms\":[{\"id\":\"stub.hand\"}]}]}";

/* An external glove and no targets: its creation loads the calibration
 * store and opens the capture store. */
static const char kGloveConfig[] =
    "{\"devices\":[{\"type\":\"glove\",\"name\":\"ext\",\"side\":\"left\",\"connection\":{\"kind\":"
    "\"external\"}}],\"targets\":[]}";

static int install_stub(void) {
  return pkg_seam_write_stub_zip("stub.zip", (size_t)-1) == 1 && install_scratch_archive("stub.zip");
}

/* The store tool's run that leaves the package's lease file behind. */
static int hold_once(const char* home) {
  char output[1024];
  const int code = lock_seam_run_tool(home, "hold stub.hand", output, sizeof output);
  if (code != 0) fprintf(stderr, "hold: %d %s\n", code, output);
  return code == 0;
}

static const char* catalog_lock(const char* home) {
  (void)home;
  return install_stub() ? "glove/algorithms/locks/catalog.lock" : NULL;
}

static const char* activity_lock(const char* home) {
  static const char kStaging[] = "glove/algorithms/.staging/0190a000-0000-7000-8000-000000000000";
  if (!install_stub() || !lock_seam_make_folder(home, kStaging)) return NULL;
  return "glove/algorithms/.staging/0190a000-0000-7000-8000-000000000000/active.lock";
}

static const char* lease_file(const char* home) {
  if (!install_stub() || !hold_once(home)) return NULL;
  return lock_seam_only_entry(home, "glove/algorithms/leases");
}

static const char* locks_folder(const char* home) {
  (void)home;
  return install_stub() ? "glove/algorithms/locks" : NULL;
}

static const char* leases_folder(const char* home) {
  if (!install_stub() || !hold_once(home)) return NULL;
  return "glove/algorithms/leases";
}

/* A record saved by the store tool: its store and its lock file exist. */
static const char* saved_by_tool(const char* home, const char* command, const char* lock_file) {
  char output[1024];
  const int code = lock_seam_run_tool(home, command, output, sizeof output);
  if (code != 0) fprintf(stderr, "%s: %d %s\n", command, code, output);
  return code == 0 ? lock_file : NULL;
}

static const char* calibrations_lock(const char* home) {
  return saved_by_tool(home, "calibration-save", "glove/.calibrations.lock");
}

static const char* captures_lock(const char* home) {
  return saved_by_tool(home, "capture-save", "glove/.captures.lock");
}

struct lock_file_case {
  const char* what;
  /* Readies the fresh data home `home` so that the tool's command and an
   * instance's creation reach the entry; the entry's path below the home,
   * or NULL when the home could not be readied. */
  const char* (*prepare)(const char* home);
  int folder;         /* a folder of lock files: planted as everything but a real folder */
  const char* tool;   /* the store tool's command that reaches it; NULL: none does */
  const char* config; /* an instance configuration whose creation reaches it */
  const char* names;  /* what each refusal names; NULL: the entry's path */
};

static const struct lock_file_case kCases[] = {
    {"the catalog lock", catalog_lock, 0, "list", kPackageConfig, NULL},
    {"a dead transaction's activity lock", activity_lock, 0, "open", kPackageConfig, NULL},
    {"a package lease", lease_file, 0, "hold stub.hand", kPackageConfig, NULL},
    {"the folder of the catalog lock", locks_folder, 1, "list", kPackageConfig, "store folder locks "},
    {"the folder of the leases", leases_folder, 1, "hold stub.hand", kPackageConfig, "store folder leases "},
    {"the calibration store's lock, loading", calibrations_lock, 0, "calibration-load", kGloveConfig, NULL},
    {"the calibration store's lock, saving", calibrations_lock, 0, "calibration-save", kGloveConfig, NULL},
    {"the capture store's lock", captures_lock, 0, "capture-save", kGloveConfig, NULL},
};

/* Creates and destroys an instance of `config`; its status. */
static movra_status create(const char* config) {
  const movra_create_args args = MOVRA_CREATE_ARGS_INIT(config, strlen(config), "1.0", 3);
  movra_sdk_handle sdk = 0;
  const movra_status status = movra_sdk_create(&args, &sdk);
  if (status == MOVRA_STATUS_OK) CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
  return status;
}

int main(void) {
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    const struct lock_file_case* c = &kCases[i];
    for (int kind = 0; kind < lock_seam_planting_count(); ++kind) {
      if (c->folder && lock_seam_planting_is_folder(kind)) continue;
      char planting[128];
      snprintf(planting, sizeof planting, "%s", lock_seam_planting_name(kind));
      const char* home_text = pkg_seam_begin();
      CHECK(home_text != NULL);
      if (home_text == NULL) break;
      char home[1024];
      snprintf(home, sizeof home, "%s", home_text);
      const char* prepared = c->prepare(home);
      CHECK(prepared != NULL);
      if (prepared == NULL) {
        pkg_seam_end();
        continue;
      }
      char entry[1024];
      snprintf(entry, sizeof entry, "%s", prepared);
      const char* names = c->names != NULL ? c->names : entry;
      CHECK(lock_seam_plant(home, entry, kind) == 1);

      if (c->tool != NULL) {
        char output[2048];
        const int code = lock_seam_run_tool(home, c->tool, output, sizeof output);
        if (code != 1 || strstr(output, names) == NULL)
          fprintf(stderr, "%s as %s, store tool %s: exit %d: %s\n", c->what, planting, c->tool, code, output);
        CHECK(code == 1);
        CHECK(strstr(output, names) != NULL);
      }

      const movra_status status = create(c->config);
      if (status == MOVRA_STATUS_OK || strstr(last_error(), names) == NULL)
        fprintf(stderr, "%s as %s, instance creation: status %d: %s\n", c->what, planting, (int)status,
                last_error());
      CHECK(status != MOVRA_STATUS_OK);
      CHECK(strstr(last_error(), names) != NULL);

      const char* changes = lock_seam_outside_changes();
      if (changes[0] != '\0') fprintf(stderr, "%s as %s changed outside:\n%s", c->what, planting, changes);
      CHECK(changes[0] == '\0');
      lock_seam_end();
      pkg_seam_end();
    }
  }
  return check_exit_code();
}
