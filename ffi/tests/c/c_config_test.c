/* The configuration check of instance creation, from C against the shared
 * library with its own modules: each configuration's status and the exact
 * last error. */
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "movra/movra.h"
#include "sdk_helpers.h"

/* Creates an instance from each configuration in a table and compares the status and, for a
   refused one, the exact last error. A null message marks a row that must succeed, and its
   instance is destroyed before the next row runs. The rows are independent, so new ones can go
   anywhere in the table. */
struct config_case {
  const char* config;
  movra_status status;
  const char* message; /* NULL: success */
};

/* Rows that combine faults fix which one is reported. A disabled device is skipped whole: the
   second row holds an unavailable type and an entry without a type, yet succeeds. When both are
   enabled, the missing type gives an invalid argument even though the unavailable robot stands
   first. In the last row the gloves differ in side, but the shared name "a" is still a duplicate. */
static const struct config_case cases[] = {
    {"{}", MOVRA_STATUS_OK, NULL},
    {"{\"devices\":[{\"type\":\"robot\",\"enabled\":false},{\"enabled\":false}]}", MOVRA_STATUS_OK, NULL},
    {"[]", MOVRA_STATUS_INVALID_ARGUMENT, "SDK config must be an object"},
    {"{\"_movra_internal\":{}}", MOVRA_STATUS_INVALID_ARGUMENT,
     "internal SDK bootstrap has an unexpected field set"},
    {"{\"_movra_internal\":null}", MOVRA_STATUS_INVALID_ARGUMENT, "internal SDK bootstrap must be an object"},
    {"{\"_movra_internal\":{\"builtin_skeleton_package\":\"p\",\"x\":1}}", MOVRA_STATUS_INVALID_ARGUMENT,
     "internal SDK bootstrap has an unexpected field set"},
    {"{\"_movra_internal\":{\"builtin_skeleton_package\":\"\"}}", MOVRA_STATUS_INVALID_ARGUMENT,
     "internal built-in skeleton package path must be non-empty"},
    {"{\"devices\":{}}", MOVRA_STATUS_INVALID_ARGUMENT, "devices must be an array"},
    {"{\"devices\":[{\"type\":\"glove\",\"enabled\":\"yes\"}]}", MOVRA_STATUS_INVALID_ARGUMENT,
     "device enabled must be a boolean"},
    {"{\"devices\":[{\"type\":\"robot\"}]}", MOVRA_STATUS_UNAVAILABLE,
     "configured device type is not available in this FFI artifact"},
    /* Type errors come before availability. */
    {"{\"devices\":[{\"type\":\"robot\"},{\"side\":\"left\"}]}", MOVRA_STATUS_INVALID_ARGUMENT,
     "device type is required"},
    {"{\"devices\":[7]}", MOVRA_STATUS_INVALID_ARGUMENT, "device type is required"},
    {"{\"devices\":[{\"type\":\"\"}]}", MOVRA_STATUS_INVALID_ARGUMENT, "invalid device type: "},
    {"{\"devices\":[{\"type\":\"glove\",\"side\":\"Left\",\"connection\":{\"kind\":\"serial\",\"port\":\"p\"}"
     "}]}",
     MOVRA_STATUS_INVALID_ARGUMENT, "glove config requires side: left or right"},
    {"{\"devices\":[{\"type\":\"glove\",\"source\":\"glove.a.left\",\"side\":\"left\","
     "\"connection\":{\"kind\":\"serial\",\"port\":\"p\"}}]}",
     MOVRA_STATUS_INVALID_ARGUMENT,
     "glove device config must not provide source; the SDK derives it from name and side"},
    {"{\"devices\":[{\"type\":\"glove\",\"name\":\"a\",\"side\":\"left\",\"connection\":{\"kind\":\"serial\","
     "\"port\":\"p\"}},{\"type\":\"glove\",\"name\":\"a\",\"side\":\"right\",\"connection\":{\"kind\":"
     "\"serial\","
     "\"port\":\"p\"}}]}",
     MOVRA_STATUS_INVALID_ARGUMENT, "duplicate glove name: a"},
};

int main(void) {
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const struct config_case* c = &cases[i];
    const movra_create_args args = MOVRA_CREATE_ARGS_INIT(c->config, strlen(c->config), "1.0", 3);
    movra_sdk_handle sdk = 0;
    const movra_status status = movra_sdk_create(&args, &sdk);
    /* Prints the configuration before the checks, which do not say which row failed. The message
       is compared only where one is expected. */
    if (status != c->status || (c->message != NULL && strcmp(last_error(), c->message) != 0)) {
      fprintf(stderr, "config %s: status %d, last error \"%s\"\n", c->config, (int)status, last_error());
    }
    CHECK(status == c->status);
    if (c->message != NULL) {
      CHECK(strcmp(last_error(), c->message) == 0);
      /* A refused creation must leave the handle at 0, so there is nothing to destroy on this
         path. */
      CHECK(sdk == 0);
    } else {
      CHECK(sdk != 0);
      CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
    }
  }
  return check_exit_code();
}
