/* The algorithms module in instance creation, from C against the shared
 * library on a temporary data home: the algorithms section and the package
 * targets refused with their texts, configurations without package targets
 * created without opening the package store (a glove's built-in skeleton
 * unavailable without the SDK's skeleton package), and a target naming only the
 * stand-in hand package (installed from its ZIP), in either form of its
 * entry, completed by target inference beside an external glove. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "movra/movra.h"
#include "sdk_helpers.h"

const char* pkg_seam_begin(void);
void pkg_seam_end(void);
const char* pkg_seam_scratch_path(const char* relative);
int pkg_seam_write_stub_zip(const char* relative, size_t keep);
int pkg_seam_home_has(const char* relative);

#define EXTERNAL_GLOVE \
  "{\"type\":\"glove\",\"name\":\"ext\",\"side\":\"left\",\"connection\":{\"kind\":\"external\"}}"

static const char kNoSkeleton[] =
    "built-in skeleton route glove.ext.left -> hand.skeleton.left is unavailable: built-in skeleton "
    "package is not installed for this SDK";

struct algorithms_case {
  const char* config;
  movra_status status;
  const char* message; /* NULL: created */
};

static const struct algorithms_case before_install[] = {
    {"{\"targets\":[{\"type\":\"hand\",\"side\":\"left\",\"algorithms\":[{\"id\":\"a\"},{\"id\":\"b\"}]}]}",
     MOVRA_STATUS_INVALID_ARGUMENT, "target 0 accepts at most one algorithm package"},
    {"{\"algorithms\":null}", MOVRA_STATUS_INVALID_ARGUMENT,
     "invalid type: null, expected struct AlgorithmsConfig"},
    {"{}", MOVRA_STATUS_OK, NULL},
    {"{\"devices\":[" EXTERNAL_GLOVE "]}", MOVRA_STATUS_OK, NULL},
};

/* Creates and destroys an instance; returns its status. */
static movra_status create(const char* config) {
  const movra_create_args args = MOVRA_CREATE_ARGS_INIT(config, strlen(config), "1.0", 3);
  movra_sdk_handle sdk = 0;
  const movra_status status = movra_sdk_create(&args, &sdk);
  if (status == MOVRA_STATUS_OK) {
    CHECK(sdk != 0);
    CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
  } else {
    CHECK(sdk == 0);
  }
  return status;
}

int main(void) {
  CHECK(pkg_seam_begin() != NULL);
  for (size_t i = 0; i < sizeof before_install / sizeof before_install[0]; ++i) {
    const struct algorithms_case* c = &before_install[i];
    const movra_status status = create(c->config);
    if (status != c->status)
      fprintf(stderr, "config %s: status %d, \"%s\"\n", c->config, (int)status, last_error());
    CHECK(status == c->status);
    if (c->message != NULL) {
      if (strcmp(last_error(), c->message) != 0)
        fprintf(stderr, "config %s: \"%s\"\n", c->config, last_error());
      CHECK(strcmp(last_error(), c->message) == 0);
    }
  }
  /* The retired member. */
  CHECK(create("{\"algorithms\":{\"calibration\":{\"store\":null}}}") == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(),
               "algorithms.calibration.store is no longer supported; set MOVRA_HOME to configure the SDK "
               "data root") == 0);
  /* The glove configuration without "_movra_internal" names no skeleton
   * package: its built-in skeleton route is there, unavailable. */
  {
    const char* config = "{\"devices\":[" EXTERNAL_GLOVE "]}";
    const movra_create_args args = MOVRA_CREATE_ARGS_INIT(config, strlen(config), "1.0", 3);
    movra_sdk_handle sdk = 0;
    CHECK(movra_sdk_create(&args, &sdk) == MOVRA_STATUS_OK);
    movra_glove_device_selector ext = MOVRA_GLOVE_DEVICE_SELECTOR_INIT;
    ext.name = text("ext");
    CHECK(movra_glove_device_skeleton(sdk, &ext) == MOVRA_STATUS_UNAVAILABLE);
    if (strcmp(last_error(), kNoSkeleton) != 0) fprintf(stderr, "skeleton: \"%s\"\n", last_error());
    CHECK(strcmp(last_error(), kNoSkeleton) == 0);
    CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
  }
  /* No target named a package: the package store was never opened. */
  CHECK(!pkg_seam_home_has("glove/algorithms"));
  CHECK(pkg_seam_home_has("glove/captures"));

  /* The stand-in hand package in the store: a target naming it alone is
   * given its type, side and source, and the instance is built. */
  CHECK(pkg_seam_write_stub_zip("stub.zip", (size_t)-1) == 1);
  movra_package_archive_install_args install = MOVRA_PACKAGE_ARCHIVE_INSTALL_ARGS_INIT;
  install.domain = text("glove");
  install.input_archive = text(pkg_seam_scratch_path("stub.zip"));
  movra_owned_json report = MOVRA_OWNED_JSON_INIT;
  CHECK(movra_algorithm_packages_install_from_archive(&install, &report) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_owned_json_destroy(&report) == MOVRA_STATUS_OK);
  /* The entry as an object or as the array of its one string: both forms
   * name the package, and inference reads it from either. */
  static const char* const targeted[] = {
      "{\"devices\":[" EXTERNAL_GLOVE "],\"targets\":[{\"algorithms\":[{\"id\":\"stub.hand\"}]}]}",
      "{\"devices\":[" EXTERNAL_GLOVE "],\"targets\":[{\"algorithms\":[[\"stub.hand\"]]}]}",
  };
  for (size_t i = 0; i < sizeof targeted / sizeof targeted[0]; ++i) {
    const movra_status status = create(targeted[i]);
    if (status != MOVRA_STATUS_OK)
      fprintf(stderr, "package target %s: status %d, \"%s\"\n", targeted[i], (int)status, last_error());
    CHECK(status == MOVRA_STATUS_OK);
  }
  /* A package the store does not have is the store's refusal. */
  CHECK(create("{\"devices\":[" EXTERNAL_GLOVE "],\"targets\":[{\"algorithms\":[{\"id\":\"other\"}]}]}") ==
        MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "no current package version is installed") == 0);

  pkg_seam_end();
  return check_exit_code();
}
