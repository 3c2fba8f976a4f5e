/* Refusals that list what there is instead, from C against the library,
 * when there is a lot of it: an instance of 1,000 configured gloves (a
 * target source selector that matches none of them, a subscription to a
 * source it does not have, a glove selection that matches all of them) and
 * a data home of 1,000 installed packages whose ids share their first 70
 * bytes (a target naming a package that is not installed). Each refusal's
 * details list at most 16 candidates, then "<N more>" with the number left
 * out, and stay under 4 KiB; the installed ids listed are 16 distinct ids,
 * each whole. A data home of 200 bytes that cannot hold the package store
 * is named whole, with the store folder below it. */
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
int candidates_seam_write_packages(const char* folder, const char* prefix, int count);

enum { kGloves = 1000, kListed = 16, kDetailsBound = 4096 };

static char details[1 << 16];

/* The last error's details into `details`; their length, 0 for none. */
static size_t read_details(void) {
  movra_json_output_buffer out = MOVRA_JSON_OUTPUT_BUFFER_INIT(details, sizeof details - 1);
  const movra_status status = movra_sdk_last_error_details(&out);
  details[status == MOVRA_STATUS_OK ? out.length : 0] = '\0';
  return status == MOVRA_STATUS_OK ? out.length : 0;
}

/* The candidates of the details: how many strings the array holds, the
 * last one into `last`, and whether any two are equal. */
static int candidates(char last[256], int* repeated) {
  *repeated = 0;
  last[0] = '\0';
  const char* at = strstr(details, "\"candidates\":[");
  if (at == NULL) return -1;
  at += strlen("\"candidates\":[");
  static char seen[64][256];
  int count = 0;
  while (*at == '"') {
    const char* end = strchr(at + 1, '"');
    if (end == NULL) return -1;
    const size_t length = (size_t)(end - at - 1) < 255 ? (size_t)(end - at - 1) : 255;
    memcpy(last, at + 1, length);
    last[length] = '\0';
    for (int k = 0; k < count && k < 64; ++k) *repeated = *repeated || strcmp(seen[k], last) == 0;
    if (count < 64) snprintf(seen[count], sizeof seen[0], "%s", last);
    ++count;
    at = end + 1;
    if (*at == ',') ++at;
  }
  return count;
}

/* A refusal with `status` whose details list kListed candidates and then
 * "<`more` more>", under the bound; the message holds `words`. */
static void check_listed(const char* what, movra_status status, movra_status wanted, const char* words,
                         int more) {
  char message[1024];
  snprintf(message, sizeof message, "%s", last_error());
  const size_t length = read_details();
  char last[256], expected_last[64];
  int repeated = 0;
  const int count = candidates(last, &repeated);
  snprintf(expected_last, sizeof expected_last, "<%d more>", more);
  const int good = status == wanted && strstr(message, words) != NULL && length > 0 &&
                   length < kDetailsBound && count == kListed + 1 && strcmp(last, expected_last) == 0 &&
                   !repeated;
  if (!good)
    fprintf(stderr, "%s: status %d, \"%.200s\", %zu bytes of details, %d candidates, last \"%s\": %.400s\n",
            what, (int)status, message, length, count, last, details);
  CHECK(good);
}

/* The configuration of kGloves external right gloves g0000 to g0999, and
 * `targets` as its "targets" (NULL for none). */
static char* many_gloves(const char* targets) {
  const size_t capacity = (size_t)kGloves * 128 + 1024;
  char* config = malloc(capacity);
  if (config == NULL) abort();
  size_t used = (size_t)snprintf(config, capacity, "{\"devices\":[");
  for (int i = 0; i < kGloves; ++i)
    used += (size_t)snprintf(config + used, capacity - used,
                             "%s{\"type\":\"glove\",\"name\":\"g%04d\",\"side\":\"right\","
                             "\"connection\":{\"kind\":\"external\"}}",
                             i == 0 ? "" : ",", i);
  snprintf(config + used, capacity - used, "]%s%s}", targets != NULL ? ",\"targets\":" : "",
           targets != NULL ? targets : "");
  return config;
}

static void check_many_gloves(void) {
  char* config = many_gloves(
      "[{\"type\":\"hand\",\"name\":\"robot\",\"side\":\"right\",\"source\":{\"type\":\"glove\",\"name\":"
      "\"absent\"}}]");
  movra_sdk_handle sdk = 0;
  movra_status status = create_from_config(config, &sdk);
  free(config);
  check_listed("a target source selector among 1,000 gloves", status, MOVRA_STATUS_INVALID_ARGUMENT,
               "target source selector matched no configured glove", kGloves - kListed);
  if (sdk != 0) movra_sdk_destroy(&sdk);

  config = many_gloves(NULL);
  status = create_from_config(config, &sdk);
  free(config);
  if (status != MOVRA_STATUS_OK) fprintf(stderr, "1,000 gloves: %d %s\n", (int)status, last_error());
  CHECK(status == MOVRA_STATUS_OK);
  if (sdk == 0) return;
  movra_topic_query query = MOVRA_TOPIC_QUERY_INIT;
  query.topic = text("glove.pose");
  query.source = text("glove.absent.right");
  movra_subscription_handle subscription = 0;
  check_listed("a source not found among 1,000",
               movra_sdk_topic_subscribe(sdk, &query, ignore_topic_record, NULL, &subscription),
               MOVRA_STATUS_NOT_FOUND, "source not found: glove.absent.right", kGloves - kListed);
  /* No name and no side: every glove matches. The message lists what the
   * details list. */
  char info[4096];
  const movra_glove_device_selector all = MOVRA_GLOVE_DEVICE_SELECTOR_INIT;
  movra_json_output_buffer out = MOVRA_JSON_OUTPUT_BUFFER_INIT(info, sizeof info);
  check_listed("a selection of all 1,000 gloves", movra_glove_device_info(sdk, &all, &out),
               MOVRA_STATUS_AMBIGUOUS, "g0014, g0015, <984 more>", kGloves - kListed);
  CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
}

/* 1,000 packages whose ids begin with the same 70 bytes, installed from one
 * folder in one transaction. */
#define LONG_PREFIX "pkg.sharing.a.long.prefix.pppppppppppppppppppppppppppppppppppppppppppp"

static void check_many_packages(void) {
  char folder[1024];
  snprintf(folder, sizeof folder, "%s", pkg_seam_scratch_path("many"));
  CHECK(candidates_seam_write_packages(folder, LONG_PREFIX, kGloves) == 1);
  movra_package_directory_install_args args = MOVRA_PACKAGE_DIRECTORY_INSTALL_ARGS_INIT;
  args.domain = text("glove");
  args.input_directory = text(folder);
  movra_owned_json report = MOVRA_OWNED_JSON_INIT;
  const movra_status installed = movra_algorithm_packages_install_from_directory(&args, &report);
  if (installed != MOVRA_STATUS_OK) fprintf(stderr, "install: %d %s\n", (int)installed, last_error());
  CHECK(installed == MOVRA_STATUS_OK);
  movra_sdk_owned_json_destroy(&report);

  movra_sdk_handle sdk = 0;
  const movra_status status = create_with_package("absent.pkg", &sdk);
  check_listed("a package among 1,000 installed", status, MOVRA_STATUS_INVALID_ARGUMENT,
               "no current package version is installed", kGloves - kListed);
  /* Each listed id whole, the first ones in their order. */
  CHECK(strstr(details, "\"candidates\":[\"" LONG_PREFIX ".0000\",\"" LONG_PREFIX ".0001\",") != NULL);
  if (sdk != 0) movra_sdk_destroy(&sdk);
}

/* A data home of 200 bytes below a regular file: the refusal names it, and
 * the store folder that failed, whole. */
static void check_long_path(void) {
  char folder[512], blocker[600], home[700];
  snprintf(folder, sizeof folder, "%s/", pkg_seam_scratch_path("p"));
  while (strlen(folder) < 180) strcat(folder, "long-folder/");
  folder[strlen(folder) - 1] = '\0';
  char command[1024];
  snprintf(command, sizeof command, "mkdir -p '%s'", folder);
  CHECK(system(command) == 0);
  snprintf(blocker, sizeof blocker, "%s/file", folder);
  FILE* file = fopen(blocker, "w");
  CHECK(file != NULL);
  if (file != NULL) fclose(file);
  snprintf(home, sizeof home, "%s/home", blocker);
  while (strlen(home) < 200) strcat(home, "x");
  const char* kept = getenv("MOVRA_HOME");
  char previous[1024];
  snprintf(previous, sizeof previous, "%s", kept != NULL ? kept : "");
  setenv("MOVRA_HOME", home, 1);
  movra_sdk_handle sdk = 0;
  const movra_status status = create_with_package("stub.hand", &sdk);
  setenv("MOVRA_HOME", previous, 1);
  read_details();
  char store[1024], named[2048];
  snprintf(store, sizeof store, "\"selector_value\":\"%s/glove/algorithms\"", home);
  snprintf(named, sizeof named, "; at %s/glove/algorithms in the data home %s, which MOVRA_HOME chooses",
           home, home);
  const int whole = strstr(details, store) != NULL && strstr(details, named) != NULL;
  if (status == MOVRA_STATUS_OK || !whole)
    fprintf(stderr, "a %zu-byte data home: status %d, details %s\n", strlen(home), (int)status, details);
  CHECK(status == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(whole);
  if (sdk != 0) movra_sdk_destroy(&sdk);
}

int main(void) {
  CHECK(pkg_seam_begin() != NULL);
  check_many_gloves();
  check_many_packages();
  check_long_path();
  pkg_seam_end();
  return check_exit_code();
}
