/* The built-in skeleton target of a right glove, from C against the shared
 * library with the skeleton package handed in through "_movra_internal":
 * "glove.output" and "glove.calibration.progress" subscriptions to the left
 * hand's skeleton target, which a right glove never publishes, are refused
 * as not found, naming the glove's targets; the right hand's skeleton
 * target is taken and delivers the glove's skeleton commands. */
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "movra/movra.h"
#include "sdk_helpers.h"
#include "stand_in_hand.h"

const char* skeleton_seam_begin(void);
void skeleton_seam_end(void);

static atomic_int commands;

static void on_command(const movra_topic_record* record, void* user_data) {
  (void)user_data;
  char copy[4096];
  copy_topic_record(record, copy, sizeof copy);
  if (strstr(copy, "\"target\":\"hand.skeleton.right\"") != NULL) atomic_fetch_add(&commands, 1);
}

static void on_nothing(const movra_topic_record* record, void* user_data) {
  (void)record;
  (void)user_data;
}

/* A subscription to `topic` of glove.main.right for `target`: its status, the
 * subscription ended at once when one was taken. */
static movra_status subscription_status(movra_sdk_handle sdk, const char* topic, const char* target) {
  movra_topic_query query = MOVRA_TOPIC_QUERY_INIT;
  query.topic = text(topic);
  query.source = text("glove.main.right");
  query.target = text(target);
  movra_subscription_handle subscription = 0;
  const movra_status status = movra_sdk_topic_subscribe(sdk, &query, on_nothing, NULL, &subscription);
  if (subscription != 0) CHECK(movra_sdk_topic_unsubscribe(sdk, &subscription) == MOVRA_STATUS_OK);
  return status;
}

int main(void) {
  const char* package = skeleton_seam_begin();
  CHECK(package != NULL);
  if (package == NULL) return check_exit_code();
  char config[2048];
  snprintf(config, sizeof config,
           "{\"devices\":[{\"type\":\"glove\",\"name\":\"main\",\"side\":\"right\","
           "\"connection\":{\"kind\":\"external\"}}],"
           "\"_movra_internal\":{\"builtin_skeleton_package\":\"%s\"}}",
           package);
  movra_sdk_handle sdk = create_instance(config);
  CHECK(sdk != 0);
  if (sdk == 0) return check_exit_code();
  movra_glove_device_selector glove = MOVRA_GLOVE_DEVICE_SELECTOR_INIT;
  glove.name = text("main");
  const movra_status enabled = movra_glove_device_skeleton(sdk, &glove);
  if (enabled != MOVRA_STATUS_OK) fprintf(stderr, "skeleton: %d %s\n", (int)enabled, last_error());
  CHECK(enabled == MOVRA_STATUS_OK);

  /* The other hand's skeleton target, which a right glove never publishes;
   * its own is taken, by its id and, for the progress, as "skeleton". */
  const char* topics[] = {"glove.output", "glove.calibration.progress"};
  for (size_t i = 0; i < sizeof topics / sizeof topics[0]; ++i) {
    const movra_status refused = subscription_status(sdk, topics[i], "hand.skeleton.left");
    if (refused != MOVRA_STATUS_NOT_FOUND)
      fprintf(stderr, "%s hand.skeleton.left: %d %s\n", topics[i], (int)refused, last_error());
    CHECK(refused == MOVRA_STATUS_NOT_FOUND);
    CHECK(strcmp(last_error(), "target not found: hand.skeleton.left") == 0);
    CHECK(strstr(last_error_details(),
                 "\"selector_kind\":\"target\",\"selector_value\":\"hand.skeleton.left\","
                 "\"candidates\":[]") != NULL);
    CHECK(subscription_status(sdk, topics[i], "hand.skeleton.right") == MOVRA_STATUS_OK);
  }
  CHECK(subscription_status(sdk, "glove.calibration.progress", "skeleton") == MOVRA_STATUS_OK);

  /* The glove's own side delivers its skeleton's commands. */
  movra_subscription_handle own =
      subscribe_topic(sdk, "glove.output", "glove.main.right", "hand.skeleton.right", on_command);
  CHECK(own != 0);
  CHECK(start_instance(sdk));
  for (int i = 0; i < 30000 && atomic_load(&commands) < 3; ++i) {
    CHECK(write_hand_frame(sdk, "glove.main.right", i) == MOVRA_STATUS_OK);
    movra_update_result update = MOVRA_UPDATE_RESULT_INIT;
    CHECK(movra_sdk_update(sdk, &update) == MOVRA_STATUS_OK);
    if (atomic_load(&commands) < 3) pause_ms(1);
  }
  if (atomic_load(&commands) < 3) fprintf(stderr, "%d skeleton commands\n", atomic_load(&commands));
  CHECK(atomic_load(&commands) >= 3);

  CHECK(movra_sdk_topic_unsubscribe(sdk, &own) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
  skeleton_seam_end();
  return check_exit_code();
}
