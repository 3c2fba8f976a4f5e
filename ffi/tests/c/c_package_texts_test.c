/* The identifiers a package reports about itself, from C against the shared
 * library: a capture stage id and a joint name holding ESC, a C1 CSI, a C1
 * OSC ended by a C1 ST, or bytes that are not UTF-8. Each is refused with a
 * text that names the package: a stage id when an instance loads the
 * package, a joint name when the target's route builds its retargeter.
 * Nothing of the hostile bytes reaches a last error, a detail or a
 * diagnostic raw. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "movra/movra.h"
#include "sdk_helpers.h"
#include "stand_in_hand.h"

const char* pkg_seam_begin(void);
void pkg_seam_end(void);
int pkg_seam_write_named_stub_zip(const char* relative, const char* package_id, size_t error_length,
                                  const char* conf);
size_t test_retained_diagnostic_texts(uint64_t sdk, const char* code, char* out, size_t capacity);

/* The hostile texts, in the stand-in library's conf form (\xNN for a byte). */
struct hostile {
  const char* what;
  const char* conf_text; /* as the library reports it */
  const char* json_text; /* the same inside a JSON string */
  const char* shown;     /* what the refusal shows of it */
};

static const struct hostile kTexts[] = {
    {"ESC", "open\\x1b[2J", "open\\\\u001b[2J", "open\\u{1b}[2J"},
    {"C1 CSI", "open\\xc2\\x9b31m", "open\\\\u009b31m", "open\\u{9b}31m"},
    {"C1 OSC and ST", "open\\xc2\\x9d0;x\\xc2\\x9c", "open\\\\u009d0;x\\\\u009c", "open\\u{9d}0;x\\u{9c}"},
    {"invalid UTF-8", "open\\xff\\xc2", NULL, "not UTF-8"},
};

/* Whether `text` holds a byte a terminal takes as a control (C0 but for
 * none, DEL, or 0x80 to 0x9F as a C1 control or a stray byte). */
static int holds_control(const char* text) {
  for (const unsigned char* at = (const unsigned char*)text; *at != '\0'; ++at) {
    if (*at < 0x20 || *at == 0x7f) return 1;
    if (*at == 0xc2 && at[1] >= 0x80 && at[1] <= 0x9f) return 1;
    if (*at >= 0x80 && *at <= 0x9f && (at == (const unsigned char*)text || at[-1] < 0xc0)) return 1;
  }
  return 0;
}

static int install(const char* package_id, const char* conf) {
  char name[64];
  snprintf(name, sizeof name, "%s.zip", package_id);
  return pkg_seam_write_named_stub_zip(name, package_id, 0, conf) == 1 && install_scratch_archive(name);
}

/* A package whose one capture stage has the hostile id: the instance that
 * loads it is refused, and the refusal names the package. */
static void check_stage_id(size_t index) {
  const struct hostile* h = &kTexts[index];
  char package_id[32], conf[512];
  snprintf(package_id, sizeof package_id, "stage.id%zu", index);
  if (h->json_text != NULL) {
    snprintf(conf, sizeof conf,
             "calibration_manifest={\"kind\":\"calibration\",\"id\":\"%s.calibrate\",\"version\":\"1.0.0\","
             "\"calibration_workflow\":{\"stages\":[{\"id\":\"%s\",\"prompt\":\"Open\"}]}}",
             package_id, h->json_text);
  } else {
    snprintf(conf, sizeof conf,
             "calibration_manifest={\"kind\":\"calibration\",\"id\":\"%s.calibrate\",\"version\":\"1.0.0\","
             "\"calibration_workflow\":{\"stages\":[{\"id\":\"%s\",\"prompt\":\"Open\"}]}}",
             package_id, h->conf_text);
  }
  CHECK(install(package_id, conf));
  movra_sdk_handle sdk = 0;
  const movra_status status = create_with_package(package_id, &sdk);
  char message[512];
  snprintf(message, sizeof message, "%s", last_error());
  char label[64];
  snprintf(label, sizeof label, "managed package %s@1.0.0 ", package_id);
  const int named = strstr(message, label) != NULL && strstr(message, h->shown) != NULL;
  if (status == MOVRA_STATUS_OK || sdk != 0 || !named || holds_control(message))
    fprintf(stderr, "stage id with %s: status %d, \"%s\"\n", h->what, (int)status, message);
  CHECK(status != MOVRA_STATUS_OK);
  CHECK(sdk == 0);
  CHECK(named);
  CHECK(!holds_control(message));
  CHECK(!holds_control(last_error_details()));
  if (sdk != 0) movra_sdk_destroy(&sdk);
}

/* A package that needs no calibration and whose engine names joint 0 with
 * the hostile text: the route's retargeter is refused when the glove's
 * first frame reaches it, as a "retargeting_error" diagnostic that names
 * the package, and no joint command is published. */
static void check_joint_name(size_t index) {
  const struct hostile* h = &kTexts[index];
  char package_id[32], conf[256];
  snprintf(package_id, sizeof package_id, "joint.name%zu", index);
  snprintf(conf, sizeof conf, "joint_name.0=%s", h->conf_text);
  CHECK(install(package_id, conf));
  movra_sdk_handle sdk = 0;
  const movra_status created = create_with_package(package_id, &sdk);
  if (created != MOVRA_STATUS_OK)
    fprintf(stderr, "create %s: %d %s\n", package_id, (int)created, last_error());
  CHECK(created == MOVRA_STATUS_OK);
  if (sdk == 0) return;
  CHECK(movra_sdk_start(sdk) == MOVRA_STATUS_OK);
  static char diagnostics[1 << 16];
  size_t failures = 0;
  for (int i = 0; i < 20000 && failures == 0; ++i) {
    if (i < 1000) (void)write_hand_frame(sdk, "glove.main.right", i);
    movra_update_result update = MOVRA_UPDATE_RESULT_INIT;
    CHECK(movra_sdk_update(sdk, &update) == MOVRA_STATUS_OK);
    failures = test_retained_diagnostic_texts(sdk, "retargeting_error", diagnostics, sizeof diagnostics);
    if (failures == 0) pause_ms(1);
  }
  char label[64], shown[64];
  snprintf(label, sizeof label, "joint name 0 of package %s@1.0.0 ", package_id);
  /* The diagnostics are JSON: each backslash of the shown form is doubled. */
  size_t used = 0;
  for (const char* at = h->shown; *at != '\0' && used + 2 < sizeof shown; ++at) {
    if (*at == '\\') shown[used++] = '\\';
    shown[used++] = *at;
  }
  shown[used] = '\0';
  const int named = strstr(diagnostics, label) != NULL && strstr(diagnostics, shown) != NULL;
  if (failures == 0 || !named || holds_control(diagnostics))
    fprintf(stderr, "joint name with %s: %zu failures: %.600s\n", h->what, failures, diagnostics);
  CHECK(failures > 0);
  CHECK(named);
  CHECK(!holds_control(diagnostics));
  char command[4096];
  movra_topic_query query = MOVRA_TOPIC_QUERY_INIT;
  query.topic = text("glove.output");
  query.source = text("glove.main.right");
  query.target = text("hand.robot.right");
  movra_topic_record record = MOVRA_TOPIC_RECORD_INIT(command, sizeof command);
  CHECK(movra_sdk_topic_latest(sdk, &query, &record) == MOVRA_STATUS_NO_VALUE);
  CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
}

int main(void) {
  CHECK(pkg_seam_begin() != NULL);
  for (size_t i = 0; i < sizeof kTexts / sizeof kTexts[0]; ++i) {
    check_stage_id(i);
    check_joint_name(i);
  }
  pkg_seam_end();
  return check_exit_code();
}
