/* Small helpers the C test programs share: the calling thread's last error
 * as text, a movra_bytes view of a C string, a file read back as text, a
 * pause for bounded polling loops, and the instance of one simulated serial
 * glove. */
#ifndef MOVRA_TESTS_C_SDK_HELPERS_H
#define MOVRA_TESTS_C_SDK_HELPERS_H

#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "movra/movra.h"

/* The last error of this thread, in a buffer the next call overwrites. */
static inline const char* last_error(void) {
  static char text[512];
  size_t required = 0;
  if (movra_sdk_last_error(text, sizeof text, &required) != MOVRA_STATUS_OK) return "<unreadable>";
  return text;
}

/* The last error's details as JSON text ("" when there are none), in a
 * buffer the next call overwrites. */
static inline const char* last_error_details(void) {
  static char text[2048];
  movra_json_output_buffer out = MOVRA_JSON_OUTPUT_BUFFER_INIT(text, sizeof text - 1);
  if (movra_sdk_last_error_details(&out) != MOVRA_STATUS_OK) return "";
  text[out.length] = '\0';
  return text;
}

/* A view of s without its terminator; NULL is the empty view. */
static inline movra_bytes text(const char* s) {
  movra_bytes b;
  b.data = s;
  b.length = s == NULL ? 0 : strlen(s);
  return b;
}

/* Writes the JSON `value` to the public topic `topic` of `source`. */
static inline movra_status set_topic(movra_sdk_handle sdk, const char* topic, const char* source,
                                     const char* value) {
  movra_topic_write write = MOVRA_TOPIC_WRITE_INIT;
  write.topic = text(topic);
  write.source = text(source);
  write.value = text(value);
  return movra_sdk_topic_set(sdk, &write);
}

/* Subscribes `callback` to `topic` of `source` (and of `target`, unless
 * NULL); the subscription, or 0 when it was refused. */
static inline movra_subscription_handle subscribe_topic(movra_sdk_handle sdk, const char* topic,
                                                        const char* source, const char* target,
                                                        movra_topic_callback callback) {
  movra_topic_query query = MOVRA_TOPIC_QUERY_INIT;
  query.topic = text(topic);
  query.source = text(source);
  if (target != NULL) query.target = text(target);
  movra_subscription_handle subscription = 0;
  if (movra_sdk_topic_subscribe(sdk, &query, callback, NULL, &subscription) != MOVRA_STATUS_OK) return 0;
  return subscription;
}

/* The file at `path` as a C string in `out`, cut to `size` - 1 bytes; ""
 * when it cannot be read. Returns `out`. */
static inline const char* read_text_file(const char* path, char* out, size_t size) {
  size_t length = 0;
  FILE* file = fopen(path, "rb");
  if (file != NULL) {
    length = fread(out, 1, size - 1, file);
    fclose(file);
  }
  out[length] = '\0';
  return out;
}

/* How often `part` occurs in `text`, without overlaps. */
static inline int occurrences(const char* text, const char* part) {
  int count = 0;
  for (const char* at = strstr(text, part); at != NULL; at = strstr(at + strlen(part), part)) ++count;
  return count;
}

static inline void pause_ms(long ms) {
  struct timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = (ms % 1000) * 1000000L;
  nanosleep(&t, NULL);
}

/* The configuration of one right-hand glove "main" on the serial `port`. */
static inline void simulated_glove_config(char* out, size_t capacity, const char* port) {
  snprintf(out, capacity,
           "{\"devices\":[{\"type\":\"glove\",\"name\":\"main\",\"side\":\"right\","
           "\"connection\":{\"kind\":\"serial\",\"port\":\"%s\"}}]}",
           port);
}

/* A subscription callback for values nobody reads. */
static inline void ignore_topic_record(const movra_topic_record* record, void* user_data) {
  (void)record;
  (void)user_data;
}

/* movra_sdk_create of the configuration text `config` (SDK version 1.0). */
static inline movra_status create_from_config(const char* config, movra_sdk_handle* sdk) {
  const movra_create_args args = MOVRA_CREATE_ARGS_INIT(config, strlen(config), "1.0", 3);
  return movra_sdk_create(&args, sdk);
}

/* An instance made from the configuration text `config`, or 0 (the status
 * and the last error printed) when creation failed. */
static inline movra_sdk_handle create_instance(const char* config) {
  movra_sdk_handle sdk = 0;
  const movra_status created = create_from_config(config, &sdk);
  if (created != MOVRA_STATUS_OK) fprintf(stderr, "create: %d %s\n", (int)created, last_error());
  return created == MOVRA_STATUS_OK ? sdk : 0;
}

/* Starts every source of the instance; 1 when it did, else 0 with the status
 * and the last error printed. */
static inline int start_instance(movra_sdk_handle sdk) {
  const movra_status started = movra_sdk_start(sdk);
  if (started != MOVRA_STATUS_OK) fprintf(stderr, "start: %d %s\n", (int)started, last_error());
  return started == MOVRA_STATUS_OK;
}

#endif
