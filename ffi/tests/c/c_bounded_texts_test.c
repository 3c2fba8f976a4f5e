/* Refusals of huge texts from outside, from C against the library: a
 * configuration key, a data domain, a package id, a glove or output name, a
 * configured serial port, an archive's path, a topic's source and target,
 * the output a calibration asks for and a configured target name among its
 * candidates, and the stand-in hand library's own error text, each
 * megabytes long, give
 * a last error (and details and diagnostics) of a few hundred bytes that
 * still names what was refused by its first bytes and its length. */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "movra/movra.h"
#include "resident_memory.h"
#include "sdk_helpers.h"
#include "stand_in_hand.h"

const char* pkg_seam_begin(void);
void pkg_seam_end(void);
const char* pkg_seam_scratch_path(const char* relative);
int pkg_seam_write_stub_zip(const char* relative, size_t keep);
int pkg_seam_write_named_stub_zip(const char* relative, const char* package_id, size_t error_length,
                                  const char* conf);
size_t test_retained_diagnostics(uint64_t sdk, const char* code, size_t* largest);

enum { kBound = 512, kMiB = 1 << 20 };

/* `length` bytes of `fill`, NUL-terminated; the caller frees it. */
static char* filled(size_t length, char fill) {
  char* text = malloc(length + 1);
  if (text == NULL) abort();
  memset(text, fill, length);
  text[length] = '\0';
  return text;
}

/* The last error's length (without its NUL), whatever its size. */
static size_t last_error_length(void) {
  size_t required = 0;
  movra_sdk_last_error(NULL, 0, &required);
  return required == 0 ? 0 : required - 1;
}

/* The details' JSON length, 0 when the last error has none. Reading them
 * keeps the last error when there are some. */
static size_t details_length(void) {
  char data[kBound];
  movra_json_output_buffer out = MOVRA_JSON_OUTPUT_BUFFER_INIT(data, sizeof data);
  const movra_status status = movra_sdk_last_error_details(&out);
  return status == MOVRA_STATUS_OK || status == MOVRA_STATUS_BUFFER_TOO_SMALL ? out.length : 0;
}

/* A refusal: its status, a short last error holding `words` (what was
 * refused and its first bytes) and, unless it is 0, the refused text's
 * length, and short details. */
static void check_bounded(const char* what, movra_status status, const char* words, size_t refused_length) {
  const size_t length = last_error_length();
  char length_text[64];
  snprintf(length_text, sizeof length_text, "(%zu bytes)", refused_length);
  const int short_enough = length < kBound;
  const char* message = short_enough ? last_error() : "<too long>";
  const int named =
      strstr(message, words) != NULL && (refused_length == 0 || strstr(message, length_text) != NULL);
  const size_t details = short_enough ? details_length() : 0;
  if (status == MOVRA_STATUS_OK || !short_enough || !named || details >= kBound)
    fprintf(stderr, "%s: status %d, last error of %zu bytes, details of %zu: %.300s\n", what, (int)status,
            length, details, message);
  CHECK(status != MOVRA_STATUS_OK);
  CHECK(short_enough);
  CHECK(named);
  CHECK(details < kBound);
}

static void on_nothing(const movra_topic_record* record, void* user_data) {
  (void)record;
  (void)user_data;
}

static movra_status create(const char* config, movra_sdk_handle* sdk) {
  const movra_create_args args = MOVRA_CREATE_ARGS_INIT(config, strlen(config), "1.0", 3);
  return movra_sdk_create(&args, sdk);
}

static int install(const char* package_id, const char* conf) {
  char name[64];
  snprintf(name, sizeof name, "%s.zip", package_id);
  if (pkg_seam_write_named_stub_zip(name, package_id, 100 * 1000, conf) != 1) return 0;
  movra_package_archive_install_args args = MOVRA_PACKAGE_ARCHIVE_INSTALL_ARGS_INIT;
  args.domain = text("glove");
  args.input_archive = text(pkg_seam_scratch_path(name));
  movra_owned_json report = MOVRA_OWNED_JSON_INIT;
  const movra_status status = movra_algorithm_packages_install_from_archive(&args, &report);
  if (status != MOVRA_STATUS_OK)
    fprintf(stderr, "install %s: %d %s\n", package_id, (int)status, last_error());
  movra_sdk_owned_json_destroy(&report);
  return status == MOVRA_STATUS_OK;
}

static movra_status write_frame(movra_sdk_handle sdk, int i) {
  char frame[512];
  snprintf(frame, sizeof frame,
           "{\"timestamp_sec\":%d,\"thumb\":[[0.01,0,0],[0,0,0,1]],\"index\":[[0,0,0],[0,0,0,1]],"
           "\"middle\":[[0,0,0],[0,0,0,1]],\"ring\":[[0,0,0],[0,0,0,1]],\"pinky\":[[0,0,0],[0,0,0,1]]}",
           i + 1);
  return set_topic(sdk, "glove.input", "glove.main.right", frame);
}

/* The texts the caller hands in: a configuration key (as an object's and as
 * a scalar's), a data domain (refused by its rule, and one the rule takes
 * but no file system can hold), and a package id. */
static void check_arguments(movra_sdk_handle sdk) {
  char* key = filled(kMiB, 'k');
  const char* forms[2] = {"{\"%s\":{}}", "{\"%s\":1}"};
  const char* words[2] = {"no module owns top-level configuration key kkkkkkkkkkkkkkkk",
                          "top-level configuration extension kkkkkkkkkkkkkkkk"};
  for (int i = 0; i < 2; ++i) {
    char* config = malloc(kMiB + 16);
    if (config == NULL) abort();
    snprintf(config, kMiB + 16, forms[i], key);
    movra_sdk_handle refused = 0;
    check_bounded(i == 0 ? "object under a huge key" : "scalar under a huge key", create(config, &refused),
                  words[i], kMiB);
    CHECK(refused == 0);
    free(config);
  }
  free(key);

  const char fills[2] = {'D', 'd'};
  for (int i = 0; i < 2; ++i) {
    char* domain = filled(8u * kMiB, fills[i]);
    movra_package_list_args list = MOVRA_PACKAGE_LIST_ARGS_INIT;
    list.domain = text(domain);
    movra_owned_json listed = MOVRA_OWNED_JSON_INIT;
    const movra_status status = movra_algorithm_packages_list(&list, &listed);
    /* The second passes the domain rule and meets the file system's limit,
     * whose refusal names the step instead. */
    check_bounded(i == 0 ? "huge domain" : "huge well-formed domain", status,
                  i == 0 ? "invalid Movra data domain \"DDDDDDDDDDDD" : "create algorithm store: ",
                  i == 0 ? 8u * kMiB : 0);
    movra_sdk_owned_json_destroy(&listed);
    free(domain);
  }

  char* id = filled(kMiB, 'p');
  char* ids = malloc(kMiB + 8);
  if (ids == NULL) abort();
  snprintf(ids, kMiB + 8, "[\"%s\"]", id);
  movra_glove_device_selector glove = MOVRA_GLOVE_DEVICE_SELECTOR_INIT;
  glove.name = text("main");
  movra_capture_status_args status_args = MOVRA_CAPTURE_STATUS_ARGS_INIT;
  status_args.package_ids_json = text(ids);
  status_args.operator_id = text("op");
  status_args.side = MOVRA_CAPTURE_SIDE_RIGHT;
  char json[kBound];
  movra_json_output_buffer output = MOVRA_JSON_OUTPUT_BUFFER_INIT(json, sizeof json);
  check_bounded("capture status of a huge package id",
                movra_glove_capture_status(sdk, &glove, &status_args, &output),
                "algorithm package pppppppppppp", kMiB);
  free(ids);

  movra_package_uninstall_args uninstall = MOVRA_PACKAGE_UNINSTALL_ARGS_INIT;
  uninstall.domain = text("glove");
  uninstall.package_id = text(id);
  uninstall.package_version = text("1.0.0");
  movra_owned_json report = MOVRA_OWNED_JSON_INIT;
  const movra_status uninstalled = movra_algorithm_packages_uninstall(&uninstall, &report);
  /* The store's refusal is a fixed text; it must stay short all the same. */
  CHECK(uninstalled == MOVRA_STATUS_NOT_FOUND || uninstalled == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(last_error_length() < kBound);
  CHECK(strcmp(last_error(), "the requested package version is not installed") == 0);
  CHECK(details_length() < kBound);
  movra_sdk_owned_json_destroy(&report);
  free(id);
}

/* The echoes of a caller's argument or a configured value in a refusal:
 * each case makes its call twice (the first warms the allocator up) with
 * the same huge text; the refusal's message and details together stay short
 * and hold `words` and the text's length, and the second call leaves the
 * process's resident memory where the first left it. */
typedef movra_status (*echo_call)(movra_sdk_handle sdk, const char* huge);

enum { kEchoDetails = 1024, kResidentGrowth = 1000 * 1000 };

static movra_status info_by_name(movra_sdk_handle sdk, const char* huge) {
  movra_glove_device_selector device = MOVRA_GLOVE_DEVICE_SELECTOR_INIT;
  device.name = text(huge);
  char json[kBound];
  movra_json_output_buffer out = MOVRA_JSON_OUTPUT_BUFFER_INIT(json, sizeof json);
  return movra_glove_device_info(sdk, &device, &out);
}

static movra_status start_by_name(movra_sdk_handle sdk, const char* huge) {
  movra_glove_device_selector device = MOVRA_GLOVE_DEVICE_SELECTOR_INIT;
  device.name = text(huge);
  return movra_glove_device_start(sdk, &device);
}

static movra_status output_by_name(movra_sdk_handle sdk, const char* huge) {
  movra_glove_device_selector device = MOVRA_GLOVE_DEVICE_SELECTOR_INIT;
  movra_glove_output_selector output = MOVRA_GLOVE_OUTPUT_SELECTOR_INIT;
  output.name = text(huge);
  char json[kBound];
  movra_json_output_buffer out = MOVRA_JSON_OUTPUT_BUFFER_INIT(json, sizeof json);
  return movra_glove_device_output_info(sdk, &device, &output, &out);
}

/* `huge` is the middle of the port path: "/dev/{huge}". */
static movra_status create_on_port(movra_sdk_handle sdk, const char* huge) {
  (void)sdk;
  const size_t capacity = strlen(huge) + 256;
  char* config = malloc(capacity);
  if (config == NULL) abort();
  snprintf(config, capacity,
           "{\"devices\":[{\"type\":\"glove\",\"name\":\"main\",\"side\":\"right\","
           "\"connection\":{\"kind\":\"serial\",\"port\":\"/dev/%s\"}}]}",
           huge);
  movra_sdk_handle refused = 0;
  const movra_status status = create(config, &refused);
  free(config);
  if (refused != 0) movra_sdk_destroy(&refused);
  return status;
}

/* `huge` is the archive's file name in the scratch folder. */
static movra_status install_archive(movra_sdk_handle sdk, const char* huge) {
  (void)sdk;
  const char* folder = pkg_seam_scratch_path("");
  const size_t capacity = strlen(folder) + strlen(huge) + 8;
  char* path = malloc(capacity);
  if (path == NULL) abort();
  snprintf(path, capacity, "%s/%s.zip", folder, huge);
  movra_package_archive_install_args args = MOVRA_PACKAGE_ARCHIVE_INSTALL_ARGS_INIT;
  args.domain = text("glove");
  args.input_archive = text(path);
  movra_owned_json report = MOVRA_OWNED_JSON_INIT;
  const movra_status status = movra_algorithm_packages_install_from_archive(&args, &report);
  if (status == MOVRA_STATUS_OK) movra_sdk_owned_json_destroy(&report); /* which would clear the refusal */
  free(path);
  return status;
}

/* "glove.{huge}.right", which the caller frees. */
static char* huge_source(const char* huge) {
  const size_t capacity = strlen(huge) + 16;
  char* source = malloc(capacity);
  if (source == NULL) abort();
  snprintf(source, capacity, "glove.%s.right", huge);
  return source;
}

/* A subscription's status; one that was taken is ended at once. */
static movra_status subscription_status(movra_sdk_handle sdk, const char* topic, const char* source,
                                        const char* target) {
  movra_topic_query query = MOVRA_TOPIC_QUERY_INIT;
  query.topic = text(topic);
  query.source = text(source);
  query.target = text(target);
  movra_subscription_handle subscription = 0;
  const movra_status status = movra_sdk_topic_subscribe(sdk, &query, on_nothing, NULL, &subscription);
  if (subscription != 0) movra_sdk_topic_unsubscribe(sdk, &subscription);
  return status;
}

static movra_status subscribe_source(movra_sdk_handle sdk, const char* huge) {
  char* source = huge_source(huge);
  const movra_status status = subscription_status(sdk, "glove.pose", source, NULL);
  free(source);
  return status;
}

static movra_status input_source(movra_sdk_handle sdk, const char* huge) {
  char* source = huge_source(huge);
  const movra_status status = set_topic(sdk, "glove.input", source, "{}");
  free(source);
  return status;
}

/* `huge` is the name of the target: "hand.{huge}.right". */
static movra_status subscribe_target(movra_sdk_handle sdk, const char* huge) {
  const size_t capacity = strlen(huge) + 16;
  char* target = malloc(capacity);
  if (target == NULL) abort();
  snprintf(target, capacity, "hand.%s.right", huge);
  const movra_status status = subscription_status(sdk, "glove.output", "glove.main.right", target);
  free(target);
  return status;
}

/* The last error's message and details (when they fit) as one text. */
static size_t refusal_text(char* out, size_t capacity, size_t* details) {
  const size_t message = last_error_length();
  *details = 0;
  if (message >= kBound) return message;
  const int used = snprintf(out, capacity, "%s | ", last_error());
  /* Read second: a refusal without details replaces the last error. */
  char data[kEchoDetails];
  movra_json_output_buffer json = MOVRA_JSON_OUTPUT_BUFFER_INIT(data, sizeof data);
  const movra_status status = movra_sdk_last_error_details(&json);
  if (status == MOVRA_STATUS_OK || status == MOVRA_STATUS_BUFFER_TOO_SMALL) *details = json.length;
  if (status == MOVRA_STATUS_OK)
    snprintf(out + used, capacity - (size_t)used, "%.*s", (int)json.length, data);
  return message;
}

struct echo_case {
  const char* what;
  echo_call call;
  size_t length;
  size_t around; /* bytes the refused text holds besides the huge one */
  char fill;
  movra_status status;
  const char* words;
};

static void check_echo_cases(movra_sdk_handle sdk, const struct echo_case* cases, size_t count);

static void check_echoes(movra_sdk_handle sdk) {
  const struct echo_case cases[] = {
      {"device info by a huge name", info_by_name, 8u * kMiB, 0, 'n', MOVRA_STATUS_NOT_FOUND,
       "no enabled glove device named nnnnnnnnnnnn"},
      {"device start by a huge name", start_by_name, 8u * kMiB, 0, 'n', MOVRA_STATUS_NOT_FOUND,
       "\"selector_value\":\"nnnnnnnnnnnn"},
      {"output info by a huge name", output_by_name, 8u * kMiB, 0, 'o', MOVRA_STATUS_NOT_FOUND,
       "\"selector_value\":\"oooooooooooo"},
      {"a huge serial port path", create_on_port, kMiB, 5, 'q', MOVRA_STATUS_OK,
       "failed to open serial port /dev/qqqqqqqqqqqq"},
      {"install of a huge archive path", install_archive, kMiB, 4, 'a', MOVRA_STATUS_OK,
       "\"source_file\":\"aaaaaaaaaaaa"},
      {"subscription of a huge source", subscribe_source, kMiB, 12, 's', MOVRA_STATUS_NOT_FOUND,
       "\"selector_value\":\"glove.ssssssssssss"},
      {"input of a huge source", input_source, kMiB, 12, 'i', MOVRA_STATUS_NOT_FOUND,
       "\"selector_value\":\"glove.iiiiiiiiiiii"},
      {"subscription of a huge target", subscribe_target, kMiB, 11, 't', MOVRA_STATUS_NOT_FOUND,
       "\"selector_value\":\"hand.tttttttttttt"},
  };
  check_echo_cases(sdk, cases, sizeof cases / sizeof cases[0]);
}

static void check_echo_cases(movra_sdk_handle sdk, const struct echo_case* cases, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    char* huge = filled(cases[i].length, cases[i].fill);
    (void)cases[i].call(sdk, huge);
    const size_t before = resident_bytes();
    const movra_status status = cases[i].call(sdk, huge);
    const size_t after = resident_bytes();
    char refusal[kBound + kEchoDetails + 8];
    size_t details = 0;
    const size_t message = refusal_text(refusal, sizeof refusal, &details);
    char length_text[64];
    snprintf(length_text, sizeof length_text, "(%zu bytes)", cases[i].length + cases[i].around);
    const int named =
        message < kBound && strstr(refusal, cases[i].words) != NULL && strstr(refusal, length_text) != NULL;
    const int refused =
        status != MOVRA_STATUS_OK && (cases[i].status == MOVRA_STATUS_OK || status == cases[i].status);
    const int kept = MOVRA_TEST_ASAN || after < before + kResidentGrowth;
    if (!refused || message >= kBound || details >= kEchoDetails || !named || !kept)
      fprintf(stderr, "%s: status %d, message of %zu bytes, details of %zu, resident %zu -> %zu: %.400s\n",
              cases[i].what, (int)status, message, details, before, after,
              message < kBound ? refusal : "<too long>");
    CHECK(refused);
    CHECK(message < kBound);
    CHECK(details < kEchoDetails);
    CHECK(named);
    CHECK(kept);
    free(huge);
  }
}

/* A completed capture of an external glove whose one hand target, running
 * the stand-in hand package, has a configured name of kMiB bytes 'T': the
 * instance and the capture session the calibration cases start from. */
static movra_sdk_handle capture_sdk;
static movra_session_handle capture_session;
static awaited_request_box awaited = AWAITED_REQUEST_BOX_INIT;

static void on_capture_progress(const movra_topic_record* record, void* user_data) {
  (void)user_data;
  note_awaited_request(&awaited, record);
}

static int complete_capture(void) {
  char* name = filled(kMiB, 'T');
  char* config = malloc(kMiB + 1024);
  if (config == NULL) abort();
  snprintf(config, kMiB + 1024,
           "{\"devices\":[{\"type\":\"glove\",\"name\":\"main\",\"side\":\"right\","
           "\"connection\":{\"kind\":\"external\"}}],"
           "\"targets\":[{\"type\":\"hand\",\"name\":\"%s\",\"side\":\"right\","
           "\"source\":{\"type\":\"glove\",\"name\":\"main\"},\"algorithms\":[{\"id\":\"stub.hand\"}]}],"
           "\"algorithms\":{\"calibration\":{\"interaction\":\"external\",\"operator_id\":\"op\"}}}",
           name);
  free(name);
  const movra_status created = create(config, &capture_sdk);
  free(config);
  if (created != MOVRA_STATUS_OK) {
    fprintf(stderr, "create with a huge target name: %d %s\n", (int)created, last_error());
    return 0;
  }
  movra_subscription_handle progress =
      subscribe_topic(capture_sdk, "glove.capture.progress", "glove.main.right", NULL, on_capture_progress);
  if (progress == 0 || start_stub_capture(capture_sdk, 0, &capture_session) != MOVRA_STATUS_OK ||
      movra_sdk_start(capture_sdk) != MOVRA_STATUS_OK) {
    fprintf(stderr, "capture start: %s\n", last_error());
    return 0;
  }
  /* Frames flow; each stage that awaits its confirmation gets it. */
  char confirmed[128] = "";
  char json[kBound];
  movra_status captured = MOVRA_STATUS_NO_VALUE;
  for (int i = 0; i < 30000 && captured == MOVRA_STATUS_NO_VALUE; ++i) {
    (void)write_frame(capture_sdk, i);
    movra_update_result update = MOVRA_UPDATE_RESULT_INIT;
    (void)movra_sdk_update(capture_sdk, &update);
    char request[sizeof awaited.request];
    newest_awaited_request(&awaited, request);
    if (request[0] != '\0' && strcmp(request, confirmed) != 0) {
      (void)movra_capture_session_confirm(capture_sdk, capture_session, request, strlen(request));
      memcpy(confirmed, request, sizeof confirmed);
    }
    movra_json_output_buffer out = MOVRA_JSON_OUTPUT_BUFFER_INIT(json, sizeof json);
    captured = movra_capture_session_result(capture_sdk, capture_session, &out);
    if (captured == MOVRA_STATUS_BUFFER_TOO_SMALL) captured = MOVRA_STATUS_OK;
    if (captured == MOVRA_STATUS_NO_VALUE) pause_ms(1);
  }
  if (captured != MOVRA_STATUS_OK) fprintf(stderr, "capture: %d %s\n", (int)captured, last_error());
  CHECK(movra_sdk_topic_unsubscribe(capture_sdk, &progress) == MOVRA_STATUS_OK);
  return captured == MOVRA_STATUS_OK;
}

/* A calibration of the output named `name` from the completed capture. */
static movra_status calibrate(const char* name) {
  movra_session_handle calibration = 0;
  const movra_status status = start_output_calibration(capture_sdk, capture_session, name, &calibration);
  if (calibration != 0) movra_calibration_session_release(capture_sdk, &calibration);
  return status;
}

static movra_status calibrate_by_name(movra_sdk_handle sdk, const char* huge) {
  (void)sdk;
  return calibrate(huge);
}

/* The huge text here is the configured target name among the candidates;
 * the output asked for is short. */
static movra_status calibrate_among_huge(movra_sdk_handle sdk, const char* huge) {
  (void)sdk;
  (void)huge;
  return calibrate("absent");
}

static void check_calibration_echoes(void) {
  CHECK(complete_capture());
  if (capture_session == 0) return;
  const struct echo_case cases[] = {
      {"calibration of a huge output name", calibrate_by_name, kMiB, 0, 'c', MOVRA_STATUS_NOT_FOUND,
       "\"selector_value\":\"cccccccccccc"},
      {"calibration of an 8 MiB output name", calibrate_by_name, 8u * kMiB, 0, 'c', MOVRA_STATUS_NOT_FOUND,
       "\"selector_value\":\"cccccccccccc"},
      {"calibration among a huge configured target name", calibrate_among_huge, kMiB, 0, 'T',
       MOVRA_STATUS_NOT_FOUND, "\"candidates\":[\"TTTTTTTTTTTT"},
  };
  check_echo_cases(capture_sdk, cases, sizeof cases / sizeof cases[0]);
  CHECK(movra_capture_session_release(capture_sdk, &capture_session) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_destroy(&capture_sdk) == MOVRA_STATUS_OK);
}

int main(void) {
  CHECK(pkg_seam_begin() != NULL);
  /* Two stand-in packages whose library reports a 100 KB error text: one
   * cannot create its SDK object (so no instance that loads it is built),
   * the other fails every step. */
  CHECK(install("fail.sdk", "sdk_create=fail"));
  CHECK(install("fail.step", "engine_step=fail"));
  CHECK(pkg_seam_write_stub_zip("stub.zip", (size_t)-1) == 1);
  CHECK(install_scratch_archive("stub.zip"));

  movra_sdk_handle sdk = 0;
  movra_status status = create_with_package("fail.sdk", &sdk);
  CHECK(sdk == 0);
  check_bounded("SDK object creation", status, "(status 4): eeeeeeeeeeee", 100 * 1000);

  status = create_with_package("fail.step", &sdk);
  if (status != MOVRA_STATUS_OK) fprintf(stderr, "create: %d %s\n", (int)status, last_error());
  CHECK(status == MOVRA_STATUS_OK);
  if (status != MOVRA_STATUS_OK) return check_exit_code();
  check_arguments(sdk);
  check_echoes(sdk);
  check_calibration_echoes();

  /* Every frame's step fails: each failure is a "retargeting_error"
   * diagnostic that carries the library's text in its bounded form. */
  CHECK(movra_sdk_start(sdk) == MOVRA_STATUS_OK);
  size_t largest = 0;
  size_t failures = 0;
  for (int i = 0; i < 20000 && failures < 3; ++i) {
    if (i < 1000) CHECK(write_frame(sdk, i) == MOVRA_STATUS_OK);
    movra_update_result update = MOVRA_UPDATE_RESULT_INIT;
    CHECK(movra_sdk_update(sdk, &update) == MOVRA_STATUS_OK);
    failures = test_retained_diagnostics(sdk, "retargeting_error", &largest);
    if (failures < 3) pause_ms(1);
  }
  if (failures < 3 || largest >= kBound)
    fprintf(stderr, "%zu failures, largest %zu bytes\n", failures, largest);
  CHECK(failures >= 3);
  CHECK(largest > 0 && largest < kBound);
  char health[4096];
  movra_json_output_buffer out = MOVRA_JSON_OUTPUT_BUFFER_INIT(health, sizeof health);
  CHECK(movra_sdk_get_health(sdk, &out) == MOVRA_STATUS_OK);
  CHECK(out.length < 2 * kBound);

  CHECK(movra_sdk_destroy(&sdk) == MOVRA_STATUS_OK);
  pkg_seam_end();
  return check_exit_code();
}
