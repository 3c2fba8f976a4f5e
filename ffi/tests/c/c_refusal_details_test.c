/* Refusals that say what is missing, from C against the shared library: each
 * keeps its fixed message as the last error and tells, in the last error's
 * details, what was asked for and what there is instead. A target's package
 * that is not installed (the package, the store folder, the installed ids),
 * a glove's source given by its configured name (the instance's sources), a
 * target source selector that matches no glove (the selector, the
 * configured gloves), a device type no module serves (the known ones), two
 * gloves that report one serial number (both entries and their ports), and a
 * data home that cannot be written (the path, and that MOVRA_HOME chooses
 * it). The gloves are simulated on their serial ports. */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "movra/movra.h"
#include "sdk_helpers.h"
#include "stand_in_hand.h"

const char* pkg_seam_begin(void);
void pkg_seam_end(void);
const char* pkg_seam_scratch_path(const char* relative);
int pkg_seam_write_stub_zip(const char* relative, size_t keep);
const char* test_gloves_start(int index, int right, const char* serial);
void test_gloves_stop(void);

/* The data home, the two simulated gloves' ports and a data home that
 * cannot be made (below a regular file), as the cases' texts use them. */
static char home[1024];
static char left_port[256];
static char right_port[256];
static char blocked_home[1024];

static void on_nothing(const movra_topic_record* record, void* user_data) {
  (void)record;
  (void)user_data;
}

static movra_status create(const char* config) {
  const movra_create_args args = MOVRA_CREATE_ARGS_INIT(config, strlen(config), "1.0", 3);
  movra_sdk_handle sdk = 0;
  const movra_status status = movra_sdk_create(&args, &sdk);
  if (sdk != 0) movra_sdk_destroy(&sdk); /* which would clear the refusal */
  return status;
}

#define EXTERNAL_GLOVE(name, side) \
  "{\"type\":\"glove\"," name "\"side\":\"" side "\",\"connection\":{\"kind\":\"external\"}}"

static movra_status package_not_installed(void) {
  return create("{\"devices\":[" EXTERNAL_GLOVE(
      "\"name\":\"main\",",
      "right") "],"
               "\"targets\":[{\"type\":\"hand\",\"name\":\"robot\",\"side\":\"right\","
               "\"source\":{\"type\":\"glove\",\"name\":\"main\"},\"algorithms\":[{\"id\":\"absent.pkg\"}]}]"
               "}");
}

static movra_status selector_matches_nothing(void) {
  return create("{\"devices\":[" EXTERNAL_GLOVE("\"name\":\"main\",", "right") "," EXTERNAL_GLOVE(
      "", "left") "],"
                  "\"targets\":[{\"type\":\"hand\",\"name\":\"robot\",\"side\":\"right\","
                  "\"source\":{\"type\":\"glove\",\"name\":\"other\"}}]}");
}

static movra_status unknown_device_type(void) { return create("{\"devices\":[{\"type\":\"camera\"}]}"); }

/* The right glove "main" on its port is the source glove.SIM-D.right: a
 * subscription by the configured name finds no such source. The instance
 * stays until the case's checks are done. */
static movra_sdk_handle serial_sdk;

static movra_status source_by_configured_name(void) {
  char config[1024];
  snprintf(config, sizeof config,
           "{\"devices\":[{\"type\":\"glove\",\"name\":\"main\",\"side\":\"right\","
           "\"connection\":{\"kind\":\"serial\",\"port\":\"%s\"}}]}",
           right_port);
  serial_sdk = create_instance(config);
  if (serial_sdk == 0) return MOVRA_STATUS_OK;
  movra_topic_query query = MOVRA_TOPIC_QUERY_INIT;
  query.topic = text("glove.pose");
  query.source = text("glove.main.right");
  movra_subscription_handle subscription = 0;
  return movra_sdk_topic_subscribe(serial_sdk, &query, on_nothing, NULL, &subscription);
}

static void end_serial_instance(void) {
  if (serial_sdk != 0) CHECK(movra_sdk_destroy(&serial_sdk) == MOVRA_STATUS_OK);
}

/* Both gloves report the serial number SIM-D. */
static movra_status one_serial_number_twice(void) {
  char config[2048];
  snprintf(config, sizeof config,
           "{\"devices\":[{\"type\":\"glove\",\"name\":\"lg\",\"side\":\"left\","
           "\"connection\":{\"kind\":\"serial\",\"port\":\"%s\"}},"
           "{\"type\":\"glove\",\"name\":\"rg\",\"side\":\"right\","
           "\"connection\":{\"kind\":\"serial\",\"port\":\"%s\"}}]}",
           left_port, right_port);
  return create(config);
}

/* MOVRA_HOME below a regular file, for one creation. */
static movra_status in_blocked_home(const char* config) {
  setenv("MOVRA_HOME", blocked_home, 1);
  const movra_status status = create(config);
  setenv("MOVRA_HOME", home, 1);
  return status;
}

static movra_status blocked_home_stores(void) {
  return in_blocked_home("{\"devices\":[" EXTERNAL_GLOVE("\"name\":\"main\",", "right") "]}");
}

static movra_status blocked_home_packages(void) {
  return in_blocked_home("{\"devices\":[" EXTERNAL_GLOVE(
      "\"name\":\"main\",",
      "right") "],"
               "\"targets\":[{\"type\":\"hand\",\"name\":\"robot\",\"side\":\"right\","
               "\"source\":{\"type\":\"glove\",\"name\":\"main\"},"
               "\"algorithms\":[{\"id\":\"stub.hand\"}]}]}");
}

/* `pattern` with each "%H", "%B", "%L" and "%R" replaced by the data home,
 * the blocked data home, the left and the right port. */
static const char* expand(const char* pattern, char* out, size_t size) {
  size_t used = 0;
  for (const char* at = pattern; *at != '\0' && used + 1 < size; ++at) {
    const char* value = NULL;
    if (at[0] == '%' && at[1] == 'H') value = home;
    if (at[0] == '%' && at[1] == 'B') value = blocked_home;
    if (at[0] == '%' && at[1] == 'L') value = left_port;
    if (at[0] == '%' && at[1] == 'R') value = right_port;
    if (value == NULL) {
      out[used++] = *at;
      continue;
    }
    used += (size_t)snprintf(out + used, size - used, "%s", value);
    if (used >= size) used = size - 1;
    ++at;
  }
  out[used] = '\0';
  return out;
}

struct refusal_case {
  const char* what;
  movra_status (*call)(void);
  void (*after)(void);
  movra_status status;
  const char* message; /* the last error begins with it */
  const char* details[3];
};

static const struct refusal_case cases[] = {
    {"a target's package that is not installed",
     package_not_installed,
     NULL,
     MOVRA_STATUS_INVALID_ARGUMENT,
     "no current package version is installed",
     {"{\"message\":\"no current package version is installed: package absent.pkg in the store "
      "%H/glove/algorithms\"",
      "\"selector_kind\":\"package\",\"selector_value\":\"absent.pkg\",\"candidates\":[\"stub.hand\"]}"}},
    {"a source given by its configured name",
     source_by_configured_name,
     end_serial_instance,
     MOVRA_STATUS_NOT_FOUND,
     "source not found: glove.main.right",
     {"\"selector_kind\":\"source\",\"selector_value\":\"glove.main.right\","
      "\"candidates\":[\"glove.SIM-D.right\"]}"}},
    {"a target source selector that matches no glove",
     selector_matches_nothing,
     NULL,
     MOVRA_STATUS_INVALID_ARGUMENT,
     "target source selector matched no configured glove",
     {"matched no configured glove; configured gloves: main, <unnamed:left>\"",
      "\"selector_kind\":\"target source selector\"", "\"candidates\":[\"main\",\"<unnamed:left>\"]}"}},
    {"a device type no module serves",
     unknown_device_type,
     NULL,
     MOVRA_STATUS_UNAVAILABLE,
     "configured device type is not available in this FFI artifact",
     {"\"selector_kind\":\"device type\",\"selector_value\":\"camera\",\"candidates\":[\"glove\"]}"}},
    {"two gloves that report one serial number",
     one_serial_number_twice,
     NULL,
     MOVRA_STATUS_INVALID_ARGUMENT,
     "wired glove identity SIM-D cannot be bound twice",
     {"\"selector_kind\":\"serial number\",\"selector_value\":\"SIM-D\","
      "\"candidates\":[\"lg on %L\",\"rg on %R\"]}"}},
    {"a data home that cannot hold the stores",
     blocked_home_stores,
     NULL,
     MOVRA_STATUS_INVALID_ARGUMENT,
     "service factory algorithms failed: ",
     {"; at %B/glove/", " in the data home %B, which MOVRA_HOME chooses\"", "\"selector_kind\":\"path\""}},
    {"a data home that cannot hold the package store",
     blocked_home_packages,
     NULL,
     MOVRA_STATUS_INVALID_ARGUMENT,
     "create algorithm store: ",
     {"; at %B/glove/algorithms in the data home %B, which MOVRA_HOME chooses\"",
      "\"selector_kind\":\"path\",\"selector_value\":\"%B/glove/algorithms\",\"candidates\":[]}"}},
};

int main(void) {
  const char* made = pkg_seam_begin();
  CHECK(made != NULL);
  if (made == NULL) return check_exit_code();
  snprintf(home, sizeof home, "%s", made);
  CHECK(pkg_seam_write_stub_zip("stub.zip", (size_t)-1) == 1);
  CHECK(install_scratch_archive("stub.zip"));
  /* A file where the data home's folder would be. */
  const char* blocker = pkg_seam_scratch_path("a-file");
  FILE* file = fopen(blocker, "w");
  CHECK(file != NULL);
  if (file != NULL) fclose(file);
  CHECK(snprintf(blocked_home, sizeof blocked_home, "%s/home", blocker) < (int)sizeof blocked_home);
  snprintf(left_port, sizeof left_port, "%s", test_gloves_start(0, 0, "SIM-D"));
  snprintf(right_port, sizeof right_port, "%s", test_gloves_start(1, 1, "SIM-D"));

  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const struct refusal_case* c = &cases[i];
    const movra_status status = c->call();
    char message[512];
    snprintf(message, sizeof message, "%s", last_error());
    const char* details = last_error_details();
    int shown = status == c->status && strncmp(message, c->message, strlen(c->message)) == 0;
    for (size_t k = 0; k < 3 && c->details[k] != NULL; ++k) {
      char expected[2048];
      shown = shown && strstr(details, expand(c->details[k], expected, sizeof expected)) != NULL;
    }
    if (!shown)
      fprintf(stderr, "%s: status %d, \"%s\", details %s\n", c->what, (int)status, message, details);
    CHECK(shown);
    if (c->after != NULL) c->after();
  }

  test_gloves_stop();
  pkg_seam_end();
  return check_exit_code();
}
