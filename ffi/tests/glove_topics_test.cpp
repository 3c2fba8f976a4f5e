// The glove's public topics through the library's table and the topic
// exports: the gates and the source and target rules, a failed table build,
// reads of the output topics, and the capture action and input writes, on
// instances of stand-in gloves.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/services/testing/fake_services.hpp"
#include "algorithms/topics/progress_topics.hpp"
#include "core/registry/testing/test_modules.hpp"
#include "core/system/testing/fake_glove_rig.hpp"
#include "ffi/state/public_topics.hpp"
#include "ffi/state/public_topics_glove.hpp"
#include "ffi/state/sdk_instance.hpp"
#include "ffi/state/testing/public_topics_access.hpp"
#include "ffi/state/testing/sdk_modules_access.hpp"
#include "ffi/tests/sdk_errors.hpp"
#include "glove/commands/hand_joint_command.hpp"
#include "movra/movra.h"

namespace movra::ffi {
namespace {

using test_support::bytes;
using test_support::last_error_text;

// The outcome of one gate: the reader's key, or the refusal's text.
struct GateOutcome {
  std::optional<std::string> key;
  // read_gate sets exactly one of the two members, which lets a caller take whichever is there.
  std::optional<std::string> error;
};

// Runs the two steps of a read, building the table and then resolving the topic, and turns a
// failure of either into its text. No instance is needed, so the rules can be tested on strings
// alone.
GateOutcome read_gate(std::string_view topic, std::string_view source,
                      std::optional<std::string_view> target) {
  auto table = public_topic_table();
  if (!table) return {.key = std::nullopt, .error = table.error().message()};
  auto reader = resolve_readable_topic(**table, topic, source, target);
  if (!reader) return {.key = std::nullopt, .error = reader.error().message()};
  return {.key = reader->topic.key(), .error = std::nullopt};
}

// Returns nothing when the write is accepted and the refusal's text otherwise. The source is not a
// parameter, since the write gate does not look at it.
std::optional<std::string> write_gate(std::string_view topic, std::optional<std::string_view> target) {
  auto table = public_topic_table();
  if (!table) return table.error().message();
  auto writer = resolve_writable_topic(**table, topic, target);
  if (!writer) return writer.error().message();
  return std::nullopt;
}

class GloveTopicRules : public ::testing::Test {
 protected:
  // Clears any replacement builder, so these tests read the library's own table.
  void SetUp() override { PublicTopicsTestAccess::set_table_builder(nullptr); }
};

// Walks the read gate through names, target rules and source rules, then checks three outcomes of
// the write gate.
TEST_F(GloveTopicRules, GatesAndRulesReportTheirTexts) {
  struct Case {
    const char* topic;
    const char* source;
    std::optional<std::string_view> target;
    const char* expected;  // the key, or the refusal
  };
  // Names match exactly: a capital letter, a trailing blank or a missing prefix makes a topic
  // unknown. The built-in skeleton takes its side from the source, so glove.main.left leads to
  // hand.skeleton.left, and a source with side ~ is refused because there is no side to take. The
  // short target "skeleton" works for the calibration progress but not for glove.output, which
  // needs the full hand.skeleton.left.
  const Case cases[] = {
      {"glove.Pose", "glove.main.left", std::nullopt, "unknown public topic: glove.Pose"},
      {"glove.pose ", "glove.main.left", std::nullopt, "unknown public topic: glove.pose "},
      {"pose", "glove.main.left", std::nullopt, "unknown public topic: pose"},
      {"glove.input", "glove.main.left", std::nullopt, "public topic is not readable: glove.input"},
      {"glove.capture.action", "glove.main.left", std::nullopt,
       "public topic is not readable: glove.capture.action"},
      // The target rule comes before the source is looked at.
      {"glove.output", "a b", std::nullopt, "glove.output requires a target"},
      {"glove.haptics", "glove.main.left", "hand.x.left", "glove.haptics does not accept a target"},
      {"glove.pose", "glove.main.left", "hand.x.left", "glove.pose does not accept a target"},
      {"glove.pose", "", std::nullopt, "invalid identifier segment: "},
      {"glove.pose", "a/b", std::nullopt, "invalid identifier segment: a/b"},
      {"glove.pose", "a b", std::nullopt, "invalid identifier segment: a b"},
      {"glove.status", "glove.main.up", std::nullopt, "glove source side must be left, right, or ~"},
      {"glove.skeleton", "glove.main.~", std::nullopt,
       "built-in skeleton requires a finalized physical hand side"},
      {"glove.output", "glove.main.left", "skeleton", "invalid identifier segment: skeleton"},
      {"glove.pose", "glove.main.~", std::nullopt, "device/glove.main.~/telemetry"},
      {"glove.imu", "glove.~.left", std::nullopt, "device/glove.~.left/imu"},
      {"glove.status", "glove.main.left", std::nullopt, "device/glove.main.left/status"},
      {"glove.haptics", "glove.main.left", std::nullopt, "device/glove.main.left/haptics/state"},
      {"glove.skeleton", "glove.main.left", std::nullopt,
       "output/glove.main.left/to/hand.skeleton.left/command.joint_angles"},
      {"glove.skeleton.pose", "glove.main.right", std::nullopt,
       "output/glove.main.right/to/hand.skeleton.right/command.pose"},
      {"glove.output", "glove.main.left", "hand.skeleton.left",
       "output/glove.main.left/to/hand.skeleton.left/command.joint_angles"},
      {"glove.calibration.progress", "glove.main.left", std::nullopt,
       "glove.calibration.progress requires a target"},
      {"glove.calibration.progress", "glove.main.~", "skeleton",
       "built-in skeleton requires a finalized physical hand side"},
      {"glove.calibration.progress", "glove.main.right", "skeleton",
       "route/glove.main.right/to/hand.skeleton.right/calibration/state"},
      {"glove.calibration.progress", "glove.main.right", "Skeleton", "invalid identifier segment: Skeleton"},
      {"glove.capture.progress", "glove.main.left", "hand.x.left",
       "glove.capture.progress does not accept a target"},
      {"glove.capture.progress", "glove.main.left", std::nullopt, "glove/glove.main.left/capture/progress"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.topic) + " / " + c.source);
    const GateOutcome outcome = read_gate(c.topic, c.source, c.target);
    // Takes the key if there is one and the refusal otherwise, so an unexpected outcome of either
    // kind appears in the failure output.
    EXPECT_EQ(outcome.key.value_or(outcome.error.value_or("")), c.expected);
  }
  EXPECT_EQ(write_gate("glove.pose", std::nullopt), "public topic is not writable: glove.pose");
  EXPECT_EQ(write_gate("glove.input", "hand.x.left"), "glove.input does not accept a target");
  // An empty result is the accepted case.
  EXPECT_EQ(write_gate("glove.capture.action", std::nullopt), std::nullopt);
}

// Checks the resolving of the short skeleton target on its own, and the keys of the two progress
// topics.
TEST_F(GloveTopicRules, SkeletonIsSpecialOnlyAsTheExactText) {
  auto right = resolve_skeleton_target("glove.main.right", "skeleton");
  ASSERT_TRUE(right);
  EXPECT_EQ(right->text(), "hand.skeleton.right");
  EXPECT_EQ(resolve_skeleton_target("glove.main.right", "Skeleton").error().message(),
            "invalid identifier segment: Skeleton");
  // A full target is passed through as written; its side ~ is not replaced by the source's right
  // side.
  EXPECT_EQ(resolve_skeleton_target("glove.main.right", "hand.x.~")->text(), "hand.x.~");
  const SourceId source = SourceId::create("glove.main.right").value();
  // The key built directly is the one the read gate gives for the same source and target in the
  // table above, so publishers and readers meet on it.
  EXPECT_EQ(calibration_progress_topic(source, *right).key(),
            "route/glove.main.right/to/hand.skeleton.right/calibration/state");
  EXPECT_EQ(capture_progress_topic(source).key(), "glove/glove.main.right/capture/progress");
}

// An array and not a pointer, because create takes its length with sizeof.
constexpr char kStandInConfig[] =
    "{\"devices\":["
    "{\"type\":\"glove\",\"source\":\"glove.main.left\",\"side\":\"left\",\"connection\":{\"kind\":"
    "\"serial\"},"
    "\"settings\":{}}],"
    "\"algorithms\":{}}";

// One started instance of a stand-in serial glove glove.main.left.
class GloveTopicInstance : public ::testing::Test {
 protected:
  void create(std::shared_ptr<CaptureControlService> capture_control) {
    // One rig serves all tests of this fixture and is not deleted, so the factories given to the
    // modules cannot outlive it. Being static, it is usable in the lambda without a capture.
    static auto* rig = new movra::testing::FakeGloveRig();
    movra::testing::AlgorithmServices services;
    services.capture_control = std::move(capture_control);
    SdkModulesTestAccess::set_module_factory([services] {
      SdkModuleSet modules;
      modules.push_back(std::make_unique<movra::testing::GloveLikeModule>(rig->factories()));
      modules.push_back(
          std::make_unique<movra::testing::AlgorithmsLikeModule>(std::vector<std::string>{"hand"}, services));
      return modules;
    });
    // The subtraction leaves the terminating zero out of the JSON's length.
    const movra_create_args args =
        MOVRA_CREATE_ARGS_INIT(kStandInConfig, sizeof kStandInConfig - 1, "1.0", 3);
    ASSERT_EQ(movra_sdk_create(&args, &sdk_), MOVRA_STATUS_OK) << last_error_text();
  }
  // Destroys the instance while the hooks are still in place, then resets both. The table builder
  // is among them because one test here replaces it, and a leftover would break the topic calls of
  // later tests.
  void TearDown() override {
    if (sdk_ != 0) {
      EXPECT_EQ(movra_sdk_destroy(&sdk_), MOVRA_STATUS_OK);
    }
    SdkModulesTestAccess::set_module_factory(nullptr);
    PublicTopicsTestAccess::set_table_builder(nullptr);
  }

  movra_status set(const std::string& topic, const std::string& value,
                   const std::string& source = "glove.main.left") {
    movra_topic_write write = MOVRA_TOPIC_WRITE_INIT;
    write.topic = bytes(topic);
    write.source = bytes(source);
    write.value = bytes(value);
    return movra_sdk_topic_set(sdk_, &write);
  }
  // Clears through a query record instead of a write record, since there is no value to pass.
  movra_status clear(const std::string& topic, const std::string& source = "glove.main.left") {
    movra_topic_query query = MOVRA_TOPIC_QUERY_INIT;
    query.topic = bytes(topic);
    query.source = bytes(source);
    return movra_sdk_topic_clear(sdk_, &query);
  }
  // Reads the newest value of a topic into json. An empty target stands for no target, as the
  // skeleton reads below rely on.
  movra_status latest(const std::string& topic, const std::string& target, std::string& json,
                      const std::string& source = "glove.main.left") {
    movra_topic_query query = MOVRA_TOPIC_QUERY_INIT;
    query.topic = bytes(topic);
    query.source = bytes(source);
    query.target = bytes(target);
    char data[1024];
    movra_topic_record record = MOVRA_TOPIC_RECORD_INIT(data, sizeof data);
    const movra_status status = movra_sdk_topic_latest(sdk_, &query, &record);
    // On any other status json keeps its former text, so a test must check the status before it
    // trusts the text.
    if (status == MOVRA_STATUS_OK) json.assign(data, record.length);
    return status;
  }

  movra_sdk_handle sdk_ = 0;
};

// Installs a builder that fails and checks that read, write, clear and subscribe all report the
// same cause.
TEST_F(GloveTopicInstance, AFailedTableBuildAnswersEveryTopicCall) {
  PublicTopicsTestAccess::set_table_builder([] {
    std::vector<PublicTopicRegistration> registrations = glove_public_topic_registrations();
    // Repeating the first registration, which is glove.pose, gives the builder the duplicate it
    // refuses.
    registrations.push_back(registrations.front());
    return build_public_topic_table(registrations);
  });
  // The creation still succeeds; the broken table shows only when a topic is used. The instance is
  // not started, and the calls report the table's failure all the same.
  create(nullptr);
  const std::string duplicate = "duplicate public topic registration: glove.pose (owners: glove, glove)";
  std::string json;
  EXPECT_EQ(latest("glove.pose", "", json), MOVRA_STATUS_INTERNAL);
  EXPECT_EQ(last_error_text(), duplicate);
  EXPECT_EQ(set("glove.input", "{}"), MOVRA_STATUS_INTERNAL);
  EXPECT_EQ(last_error_text(), duplicate);
  EXPECT_EQ(clear("glove.input"), MOVRA_STATUS_INTERNAL);
  EXPECT_EQ(last_error_text(), duplicate);
  movra_topic_query query = MOVRA_TOPIC_QUERY_INIT;
  // Topic and source are valid, so the broken table is the only thing left to refuse the
  // subscription.
  const std::string topic = "glove.status", source = "glove.main.left";
  query.topic = bytes(topic);
  query.source = bytes(source);
  movra_subscription_handle subscription = 0;
  EXPECT_EQ(movra_sdk_topic_subscribe(
                sdk_, &query, [](const movra_topic_record*, void*) {}, nullptr, &subscription),
            MOVRA_STATUS_INTERNAL);
  EXPECT_EQ(last_error_text(), duplicate);
}

// Publishes one joint command and reads it back under two public names, glove.skeleton and
// glove.output with the skeleton's full target.
TEST_F(GloveTopicInstance, TheSkeletonAndItsOutputReadOneKey) {
  create(nullptr);
  ASSERT_EQ(movra_sdk_start(sdk_), MOVRA_STATUS_OK) << last_error_text();
  std::string json;
  // The topic resolves without a target, and the missing value is reported by a status of its own
  // and not as an unknown topic.
  EXPECT_EQ(latest("glove.skeleton", "", json), MOVRA_STATUS_NO_VALUE);
  {
    auto instance = resolve_sdk_handle(sdk_).value();
    // Declared outside the inner block so that the buffer stays usable after the runtime's guard
    // has been released.
    std::shared_ptr<TopicBuffer> buffer;
    {
      // The guard lives only long enough to copy the buffer pointer; the publish and the topic
      // reads below run without it.
      auto guard = instance->body().runtime().lock().value();
      buffer = guard.system().topic_buffer();
    }
    const SourceId source = SourceId::create("glove.main.left").value();
    const TargetId target = TargetId::parse("hand.skeleton.left").value();
    // The slot is chosen by a key built from source and target,
    // output/glove.main.left/to/hand.skeleton.left/command.joint_angles. The value is seen below
    // only because both public names resolve to this same key.
    auto slot =
        buffer->slot<HandJointCommand>(Topic::route(source, target, output_joint_angles_topic_key)).value();
    slot->publish(HandJointCommand{.target = target,
                                   .joints = {{"left_index_mcp_flexion", 0.5}},
                                   .timestamp = 2.0,
                                   .source = "test",
                                   .metadata = {}},
                  2.0);
  }
  // The comparison is on the exact text, so the order of the members and the form of the numbers,
  // such as 2.0 and not 2, are part of what is tested.
  const std::string expected =
      "{\"target\":\"hand.skeleton.left\",\"joints\":{\"left_index_mcp_flexion\":0.5},\"timestamp\":2.0,"
      "\"source\":\"test\",\"metadata\":{}}";
  ASSERT_EQ(latest("glove.skeleton", "", json), MOVRA_STATUS_OK) << last_error_text();
  EXPECT_EQ(json, expected);
  // The second name must give the identical text, which shows that there is one slot behind both.
  ASSERT_EQ(latest("glove.output", "hand.skeleton.left", json), MOVRA_STATUS_OK) << last_error_text();
  EXPECT_EQ(json, expected);
}

// Follows capture actions from the JSON value to the service, then checks the refusals of clears
// and input writes on a serial glove.
TEST_F(GloveTopicInstance, CaptureActionsReachTheCaptureControl) {
  // The test keeps its share of the recording control so it can read afterwards what arrived.
  auto control = std::make_shared<movra::testing::RecordingCaptureControl>();
  create(control);
  // Not started yet.
  EXPECT_EQ(set("glove.capture.action", R"({"action":"confirm","request_id":"r1"})"),
            MOVRA_STATUS_INVALID_STATE);
  // The source must be started before an action is accepted, although the action itself is well
  // formed.
  EXPECT_EQ(last_error_text(), "glove source is not connected and started: glove.main.left");
  ASSERT_EQ(movra_sdk_start(sdk_), MOVRA_STATUS_OK) << last_error_text();

  struct Case {
    const char* value;
    movra_status status;
    const char* error;  // null: accepted
  };
  // An action may be an object or an array with its fields by position. A member that the action
  // does not need may be null or absent: retry needs the stage, confirm the request. An identifier
  // of blanks only counts as empty, but "  r2 " is accepted.
  const Case cases[] = {
      {R"({"action":"retry","stage_id":"open","request_id":null})", MOVRA_STATUS_OK, nullptr},
      {R"({"action":"confirm","request_id":"  r2 "})", MOVRA_STATUS_OK, nullptr},
      {R"(["skip","r3",null])", MOVRA_STATUS_OK, nullptr},
      {R"({"action":"confirm","request_id":"   "})", MOVRA_STATUS_INVALID_ARGUMENT,
       "capture action request_id must be non-empty"},
      {R"({"action":"retry"})", MOVRA_STATUS_INVALID_ARGUMENT, "capture action stage_id must be non-empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(set("glove.capture.action", c.value), c.status);
    if (c.error != nullptr) {
      EXPECT_EQ(last_error_text(), c.error);
    }
  }
  // Only the three accepted actions are listed, so neither the refused values nor the action sent
  // before the start reached the service. The blanks around r2 are kept: the separator is followed
  // by two of the identifier's own.
  EXPECT_EQ(control->calls(),
            (std::vector<std::string>{"retry glove.main.left open", "confirm glove.main.left   r2 ",
                                      "skip glove.main.left r3"}));
  // The action is valid this time and the service itself says no, which gives the rejected status
  // with the service's text unchanged.
  control->refuse_next(1, "no capture interaction is pending");
  EXPECT_EQ(set("glove.capture.action", R"({"action":"cancel","request_id":"r4"})"), MOVRA_STATUS_REJECTED);
  EXPECT_EQ(last_error_text(), "no capture interaction is pending");

  // Clears: capture actions refuse whatever the source; a serial glove has
  // no external input to clear.
  EXPECT_EQ(clear("glove.capture.action", "a/b"), MOVRA_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "glove.capture.action does not support clear");
  EXPECT_EQ(clear("glove.input"), MOVRA_STATUS_UNAVAILABLE);
  EXPECT_EQ(last_error_text(), "glove.main.left does not support external frame input");
  EXPECT_EQ(set("glove.input", "{}"), MOVRA_STATUS_UNAVAILABLE);
  // An unknown glove is reported as not found, so the lookup comes before the question of whether
  // the glove takes external input.
  EXPECT_EQ(clear("glove.input", "glove.other.left"), MOVRA_STATUS_NOT_FOUND);
  EXPECT_EQ(last_error_text(), "glove device not found: glove.other.left");
}

// The instance is started and the action is valid, which leaves the absent service as the only
// reason to refuse.
TEST_F(GloveTopicInstance, ACaptureActionWithoutAServiceIsUnavailable) {
  create(nullptr);
  ASSERT_EQ(movra_sdk_start(sdk_), MOVRA_STATUS_OK) << last_error_text();
  EXPECT_EQ(set("glove.capture.action", R"({"action":"confirm","request_id":"r1"})"),
            MOVRA_STATUS_UNAVAILABLE);
  EXPECT_EQ(last_error_text(), "capture control is unavailable");
}

// Covers the two progress topics in three parts: reads without a value or with a bad target, one
// calibration value read back as JSON, and a capture subscriber whose callback blocks while values
// go on arriving.
TEST_F(GloveTopicInstance, ProgressTopicsReadTheirSlotsAndKeepTheNewest64ForAStalledSubscriber) {
  create(nullptr);
  ASSERT_EQ(movra_sdk_start(sdk_), MOVRA_STATUS_OK) << last_error_text();
  std::string json;
  struct Row {
    const char* topic;
    const char* source;
    const char* target;
    movra_status status;
    const char* error;  // null: not looked at
  };
  // An empty target means none is given. The first row is a correct read that finds nothing, while
  // the other two are refused for their target or source.
  const Row rows[] = {
      // Nothing captured yet.
      {"glove.capture.progress", "glove.main.left", "", MOVRA_STATUS_NO_VALUE, nullptr},
      {"glove.calibration.progress", "glove.main.left", "", MOVRA_STATUS_INVALID_ARGUMENT,
       "glove.calibration.progress requires a target"},
      {"glove.calibration.progress", "glove.main.~", "skeleton", MOVRA_STATUS_INVALID_ARGUMENT,
       "built-in skeleton requires a finalized physical hand side"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.topic) + " " + row.source + " " + row.target);
    EXPECT_EQ(latest(row.topic, row.target, json, row.source), row.status);
    if (row.error != nullptr) {
      EXPECT_EQ(last_error_text(), row.error);
    }
  }

  // The buffer pointer is copied out under the guard and used after the block, so later calls on
  // the instance do not meet a runtime still locked here.
  std::shared_ptr<TopicBuffer> buffer;
  {
    auto instance = resolve_sdk_handle(sdk_).value();
    auto guard = instance->body().runtime().lock().value();
    buffer = guard.system().topic_buffer();
  }
  const SourceId source = SourceId::create("glove.main.left").value();
  // The publisher has to name the skeleton in full. The read below passes the short "skeleton" and
  // reaches the same slot, because the source's side is left.
  const TargetId skeleton = TargetId::parse("hand.skeleton.left").value();
  auto calibration =
      buffer->slot<algorithms::CalibrationProgress>(calibration_progress_topic(source, skeleton)).value();
  calibration->publish(algorithms::CalibrationProgress{
      .session_id = "c1",
      .source = "glove.main.left",
      .job =
          algorithms::CalibrationJobProgress{.target = skeleton,
                                             .package_id = "pkg",
                                             .package_version = "1.0.0",
                                             .state = algorithms::CalibrationJobState::Failed,
                                             .failure = algorithms::CalibrationJobFailure{
                                                 algorithms::CalibrationJobFailureCode::Calibration, "x"}}});
  ASSERT_EQ(latest("glove.calibration.progress", "skeleton", json), MOVRA_STATUS_OK) << last_error_text();
  // The package's id and version were published but do not appear in the public JSON; neither do
  // members that were left unset.
  EXPECT_EQ(
      json,
      R"({"session_id":"c1","source":"glove.main.left","job":{"target":"hand.skeleton.left","state":"failed",)"
      R"("failure":{"code":"calibration","message":"x"}}})");

  // A subscriber that stalls on its first value keeps the newest 64 of the
  // 99 published meanwhile.
  struct Stalled {
    // Guards both the flag and the values. The one condition variable serves both directions: the
    // callback announces a value, the test announces the release.
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::vector<std::string> values;
  } stalled;
  movra_topic_query query = MOVRA_TOPIC_QUERY_INIT;
  const std::string topic = "glove.capture.progress", source_text = "glove.main.left";
  query.topic = bytes(topic);
  query.source = bytes(source_text);
  movra_subscription_handle subscription = 0;
  // The callback stores its value first and then waits for the release, so the test can see that
  // it is stalled. The wait gives up the mutex meanwhile, and once released is true later calls
  // pass straight through.
  ASSERT_EQ(movra_sdk_topic_subscribe(
                sdk_, &query,
                [](const movra_topic_record* record, void* user) {
                  auto* s = static_cast<Stalled*>(user);
                  std::unique_lock lock(s->mutex);
                  s->values.emplace_back(record->data, record->length);
                  s->changed.notify_all();
                  s->changed.wait(lock, [&] { return s->released; });
                },
                &stalled, &subscription),
            MOVRA_STATUS_OK)
      << last_error_text();
  auto capture = buffer->slot<algorithms::CaptureProgress>(capture_progress_topic(source)).value();
  // The collected count is the only thing that varies, so each value's JSON names its place in the
  // sequence. The expected texts below are made by the same helper.
  auto progress = [](std::uint64_t collected) {
    auto stage = algorithms::CaptureStageProgress::create(
                     "open", "Open the hand", false, algorithms::CaptureStageState::Collecting,
                     algorithms::CaptureStageOrigin::NewCapture, collected, 100, std::nullopt)
                     .value();
    return algorithms::CaptureProgress::create("s1", algorithms::CaptureSessionState::Running, std::nullopt,
                                               "glove.main.left", "left", "op", std::move(stage))
        .value();
  };
  // The first value is published alone and waited for. Were it still queued when the others
  // arrive, it would take part in the limit of 64 and shift the numbers below.
  capture->publish(progress(1));
  {
    std::unique_lock lock(stalled.mutex);
    ASSERT_TRUE(
        stalled.changed.wait_for(lock, std::chrono::seconds(20), [&] { return stalled.values.size() == 1; }));
  }
  // These are 99 values for 64 places, so the oldest 35, numbers 2 to 36, are dropped and 37 to
  // 100 remain.
  for (std::uint64_t i = 2; i <= 100; ++i) capture->publish(progress(i));
  {
    std::unique_lock lock(stalled.mutex);
    // The flag changes under the mutex, so the callback cannot miss it between testing its
    // predicate and going to sleep.
    stalled.released = true;
    stalled.changed.notify_all();
    // The total is the one value held by the stalled call plus the 64 that were kept.
    ASSERT_TRUE(stalled.changed.wait_for(lock, std::chrono::seconds(20),
                                         [&] { return stalled.values.size() == 65; }));
  }
  // After this the values are read without the lock, and the local object that the callback points
  // to can go out of scope.
  EXPECT_EQ(movra_sdk_topic_unsubscribe(sdk_, &subscription), MOVRA_STATUS_OK);
  EXPECT_EQ(stalled.values.size(), 65u);
  // Index 0 is the stalled value 1, so index 1 is the oldest survivor, 100 - 64 + 1 = 37.
  EXPECT_EQ(stalled.values[1], progress(37).to_json());
  EXPECT_EQ(stalled.values.back(), progress(100).to_json());
  // The read of the latest value does not depend on the subscriber's queue and gives the last one
  // published.
  ASSERT_EQ(latest("glove.capture.progress", "", json), MOVRA_STATUS_OK);
  EXPECT_EQ(json, progress(100).to_json());
}

}  // namespace
}  // namespace movra::ffi
