/* minimal: prints the joint commands of a glove's first output.
 *
 *   minimal CONFIG.json [COUNT]
 *
 * Creates an instance from the configuration and subscribes to
 * "glove.output" of the first glove and its first target, and to the
 * glove's "glove.capture.progress", before it starts the gloves: a
 * subscription gets only the values published after it, and the automatic
 * capture asks for its first confirmation as soon as the glove starts. Each
 * capture stage that awaits a confirmation is confirmed through
 * "glove.capture.action" (as if the operator were always ready). It runs the
 * update cycles on this thread until COUNT commands (default 100) have
 * arrived, then stops and destroys the instance. */
#include <movra/movra.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../printable.h"

static movra_sdk_handle sdk;
static char source[256], target[256];
static unsigned long wanted = 100, received;

/* Copies the first string value of `key` in a JSON text of the SDK. */
static int find_text(const char* json, const char* key, char* out, size_t capacity) {
  char pattern[64];
  snprintf(pattern, sizeof pattern, "\"%s\":\"", key);
  const char* at = strstr(json, pattern);
  if (at == NULL) return 0;
  at += strlen(pattern);
  const size_t length = strcspn(at, "\"");
  if (length >= capacity) return 0;
  memcpy(out, at, length);
  out[length] = '\0';
  return 1;
}

/* Runs on the subscription's own thread of the library, one call at a time. */
static void on_command(const movra_topic_record* record, void* user_data) {
  (void)user_data;
  if (received == wanted) return; /* the run is ending */
  static char shown[1 << 16];
  printf("%llu %s\n", (unsigned long long)record->topic_sequence,
         printable(record->data, record->length, shown, sizeof shown));
  if (++received == wanted) movra_sdk_request_stop(sdk); /* ends movra_sdk_run_forever */
}

/* Each value is {"session_id","session_state","failure","source","side",
 * "operator","stage":{"stage_id","prompt","optional","state",...,
 * "request_id"}}; only the stage has a "state" and a "request_id". */
static void on_capture(const movra_topic_record* record, void* user_data) {
  (void)user_data;
  /* One call at a time: these are this callback's own. */
  static char progress[1 << 16], confirmed[128]; /* a request id is confirmed once */
  char state[32], stage[128], request_id[128];
  if (record->length >= sizeof progress) return;
  memcpy(progress, record->data, record->length);
  progress[record->length] = '\0';
  if (!find_text(progress, "state", state, sizeof state) || strcmp(state, "awaiting_confirmation") != 0 ||
      !find_text(progress, "request_id", request_id, sizeof request_id) || strcmp(request_id, confirmed) == 0)
    return;
  snprintf(confirmed, sizeof confirmed, "%s", request_id);
  char shown[4 * sizeof stage];
  if (find_text(progress, "stage_id", stage, sizeof stage))
    printf("confirming stage %s\n", printable(stage, strlen(stage), shown, sizeof shown));
  char action[256];
  snprintf(action, sizeof action, "{\"action\":\"confirm\",\"request_id\":\"%s\"}", request_id);
  movra_topic_write write = MOVRA_TOPIC_WRITE_INIT;
  write.topic = (movra_bytes){"glove.capture.action", strlen("glove.capture.action")};
  write.source = (movra_bytes){source, strlen(source)};
  write.value = (movra_bytes){action, strlen(action)};
  /* Stale: the stage moved on meanwhile; its next value tells. */
  const movra_status status = movra_sdk_topic_set(sdk, &write);
  if (status != MOVRA_STATUS_OK && status != MOVRA_STATUS_STALE)
    fprintf(stderr, "minimal: confirm failed (status %d)\n", (int)status);
}

/* A refusal prints the last error, and its details when it has some. */
static int failed(movra_status status, const char* what) {
  if (status == MOVRA_STATUS_OK) return 0;
  print_refusal("minimal", what, status);
  return 1;
}

/* Subscribes `callback` to `topic` of the glove (and of `output`, unless
 * NULL). */
static int subscribe(const char* topic, const char* output, movra_topic_callback callback) {
  movra_topic_query query = MOVRA_TOPIC_QUERY_INIT;
  query.topic = (movra_bytes){topic, strlen(topic)};
  query.source = (movra_bytes){source, strlen(source)};
  if (output != NULL) query.target = (movra_bytes){output, strlen(output)};
  movra_subscription_handle subscription = 0;
  return !failed(movra_sdk_topic_subscribe(sdk, &query, callback, NULL, &subscription), topic);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: minimal CONFIG.json [COUNT]\n");
    return 2;
  }
  if (argc > 2) wanted = strtoul(argv[2], NULL, 10);
  static char config[1 << 16];
  FILE* file = fopen(argv[1], "rb");
  const size_t config_length = file != NULL ? fread(config, 1, sizeof config, file) : 0;
  if (file != NULL) fclose(file);

  const char* version = movra_sdk_version(); /* the version text the instance records */
  const movra_create_args args = MOVRA_CREATE_ARGS_INIT(config, config_length, version, strlen(version));
  if (failed(movra_sdk_create(&args, &sdk), "create")) return 1;

  /* The glove's source id comes from the catalog: a glove on a serial link
   * is named after the serial number it reports. */
  char catalog[16384];
  movra_json_output_buffer output = MOVRA_JSON_OUTPUT_BUFFER_INIT(catalog, sizeof catalog - 1);
  int status = failed(movra_sdk_device_catalog(sdk, &output), "device catalog");
  if (!status) {
    catalog[output.length] = '\0';
    if (!find_text(catalog, "source_id", source, sizeof source) ||
        !find_text(catalog, "target_id", target, sizeof target)) {
      fprintf(stderr, "minimal: the configuration has no glove with a target\n");
      status = 1;
    }
  }
  /* Before the start: the first values come as soon as the glove starts. */
  if (!status) status = !subscribe("glove.output", target, on_command);
  if (!status) status = !subscribe("glove.capture.progress", NULL, on_capture);
  if (!status) {
    char shown_target[4 * sizeof target], shown_source[4 * sizeof source];
    printf("commands of %s from %s\n", printable(target, strlen(target), shown_target, sizeof shown_target),
           printable(source, strlen(source), shown_source, sizeof shown_source));
    fflush(stdout);
    status = failed(movra_sdk_start(sdk), "start");
    if (!status) status = failed(movra_sdk_run_forever(sdk), "run");
    /* A run ended by its stop request has stopped and disconnected the
     * gloves already; one that failed has left them connected. */
    status |= failed(movra_sdk_stop(sdk), "stop");
  }
  status |= failed(movra_sdk_destroy(&sdk), "destroy"); /* ends the subscriptions too */
  return status;
}
