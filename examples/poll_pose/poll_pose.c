/* poll_pose: reads a glove's newest pose on demand.
 *
 *   poll_pose CONFIG.json [COUNT]
 *
 * Creates an instance from the configuration. A glove streams its poses
 * only while something wants them, so before it starts the gloves it
 * subscribes to "glove.pose" of the first glove with a callback that does
 * nothing (a subscription made before the start misses nothing). Then,
 * every 10 ms, it runs one update cycle (which retries a lost glove) and
 * reads the newest pose with movra_sdk_topic_latest, printing each new one
 * until COUNT (default 10) have been printed. Then it stops and destroys the
 * instance. */
#define _POSIX_C_SOURCE 200809L
#include <movra/movra.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "../printable.h"

/* Only there to keep the glove streaming: the values are read below. */
static void ignore(const movra_topic_record* record, void* user_data) {
  (void)record;
  (void)user_data;
}

/* A refusal prints the last error, and its details when it has some. */
static int failed(movra_status status, const char* what) {
  if (status == MOVRA_STATUS_OK) return 0;
  print_refusal("poll_pose", what, status);
  return 1;
}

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

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: poll_pose CONFIG.json [COUNT]\n");
    return 2;
  }
  const unsigned long wanted = argc > 2 ? strtoul(argv[2], NULL, 10) : 10;
  static char config[1 << 16];
  FILE* file = fopen(argv[1], "rb");
  const size_t config_length = file != NULL ? fread(config, 1, sizeof config, file) : 0;
  if (file != NULL) fclose(file);

  movra_sdk_handle sdk = 0;
  const char* version = movra_sdk_version();
  const movra_create_args args = MOVRA_CREATE_ARGS_INIT(config, config_length, version, strlen(version));
  if (failed(movra_sdk_create(&args, &sdk), "create")) return 1;

  char catalog[16384], source[256] = "";
  movra_json_output_buffer output = MOVRA_JSON_OUTPUT_BUFFER_INIT(catalog, sizeof catalog - 1);
  int status = failed(movra_sdk_device_catalog(sdk, &output), "device catalog");
  if (!status) {
    catalog[output.length] = '\0';
    if (!find_text(catalog, "source_id", source, sizeof source)) {
      fprintf(stderr, "poll_pose: the configuration has no glove\n");
      status = 1;
    }
  }
  movra_topic_query query = MOVRA_TOPIC_QUERY_INIT;
  query.topic = (movra_bytes){"glove.pose", strlen("glove.pose")};
  query.source = (movra_bytes){source, strlen(source)};
  movra_subscription_handle subscription = 0;
  if (!status)
    status = failed(movra_sdk_topic_subscribe(sdk, &query, ignore, NULL, &subscription), "subscribe");
  if (!status) status = failed(movra_sdk_start(sdk), "start");
  if (!status) {
    unsigned long printed = 0;
    unsigned long long last_sequence = 0;
    static char pose[1 << 16], shown[1 << 18];
    /* At most a minute of polls: a glove that never streams ends the run. */
    for (int poll = 0; !status && printed < wanted && poll < 6000; ++poll) {
      movra_update_result update = MOVRA_UPDATE_RESULT_INIT;
      if ((status = failed(movra_sdk_update(sdk, &update), "update"))) break;
      movra_topic_record record = MOVRA_TOPIC_RECORD_INIT(pose, sizeof pose);
      const movra_status read = movra_sdk_topic_latest(sdk, &query, &record);
      if (read == MOVRA_STATUS_OK && record.topic_sequence != last_sequence) {
        last_sequence = record.topic_sequence;
        printf("%llu %s\n", last_sequence, printable(record.data, record.length, shown, sizeof shown));
        ++printed;
      } else if (read != MOVRA_STATUS_OK && read != MOVRA_STATUS_NO_VALUE) {
        /* 3 (a pose larger than the buffer) sets no last error. */
        status = failed(read, "latest");
      }
      const struct timespec pause = {0, 10 * 1000 * 1000};
      nanosleep(&pause, NULL);
    }
    if (!status && printed < wanted) {
      fprintf(stderr, "poll_pose: %lu of %lu poses in a minute\n", printed, wanted);
      status = 1;
    }
    status |= failed(movra_sdk_stop(sdk), "stop");
  }
  status |= failed(movra_sdk_destroy(&sdk), "destroy"); /* ends the subscription too */
  return status;
}
