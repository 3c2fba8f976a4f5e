// The glove retargeting task inside an instance: the real glove module with
// an external glove and one target, beside an algorithms stand-in that
// publishes a fake retargeting service (a pass-through route) and a fake
// capture interaction service. Frames written to "glove.input" come back on
// "glove.output" while a background runner drives the task.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algorithms/services/capture/interaction/prompt_broker.hpp"
#include "algorithms/services/testing/fake_services.hpp"
#include "core/json/reader.hpp"
#include "core/registry/testing/test_modules.hpp"
#include "ffi/state/testing/sdk_modules_access.hpp"
#include "ffi/tests/sdk_errors.hpp"
#include "glove/module/glove_module.hpp"
#include "movra/movra.h"
#include "platform/clock.hpp"

namespace movra::ffi {
namespace {

using test_support::bytes;
using test_support::last_error_text;

// The type, name and side here make up the identifiers the tests use: "glove.main.right" for the
// source and "hand.robot.right" for the target.
constexpr std::string_view kRetargetingConfig =
    R"({"devices":[{"type":"glove","name":"main","side":"right","connection":{"kind":"external"}}],)"
    R"("targets":[{"type":"hand","name":"robot","side":"right","source":{"type":"glove","name":"main"}}]})";

// What the subscription callback hands to the test body. The mutex guards the records while the
// subscription is live, and the condition variable wakes the test after each addition. The object
// must outlive the subscription, which keeps its bare address.
struct Outputs {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::pair<double, std::string>> records;  // source time, JSON text
};

// Runs for each delivered record and copies the text by its length, so nothing in the vector
// points into the record after the callback returns.
void on_output(const movra_topic_record* record, void* user_data) {
  auto* outputs = static_cast<Outputs*>(user_data);
  std::lock_guard lock(outputs->mutex);
  // A record without a source time is stored as -1.0, which cannot pass for one of the test's
  // timestamps in the later comparison.
  outputs->records.emplace_back(record->has_source_time != 0 ? record->source_time : -1.0,
                                std::string(record->data, record->length));
  outputs->arrived.notify_all();
}

// Creates the instance in SetUp but does not start it, so a test can subscribe first. The two
// fakes are shared with the instance's modules, which lets a test inspect them after the runner
// has been joined.
class GloveRetargetingInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    // The route joins exactly the source and target of the configuration above; a change of a name
    // or side there has to be made here too.
    retargeting_->set_pass_through("glove.main.right", {TargetId::parse("hand.robot.right").value()});
    movra::testing::AlgorithmServices services;
    services.retargeting = retargeting_;
    services.capture_interaction = interaction_;
    // The services are captured by value, but they hold shared pointers, so the modules work on
    // the fixture's own fakes.
    SdkModulesTestAccess::set_module_factory([services] {
      SdkModuleSet modules;
      modules.push_back(
          std::make_unique<movra::testing::AlgorithmsLikeModule>(std::vector<std::string>{"hand"}, services));
      modules.push_back(std::make_unique<GloveModule>());
      return modules;
    });
    const movra_create_args args =
        MOVRA_CREATE_ARGS_INIT(kRetargetingConfig.data(), kRetargetingConfig.size(), "1.0", 3);
    ASSERT_EQ(movra_sdk_create(&args, &sdk_), MOVRA_STATUS_OK) << last_error_text();
  }
  void TearDown() override {
    // The handle is still zero when the creation failed, and there is nothing to destroy then.
    if (sdk_ != 0) {
      EXPECT_EQ(movra_sdk_destroy(&sdk_), MOVRA_STATUS_OK) << last_error_text();
    }
    SdkModulesTestAccess::set_module_factory(nullptr);
  }

  // Writes one frame in which a finger's x tells both the frame and the finger: x = 3 gives thumb
  // 3, index 3.125, middle 3.25, ring 3.375 and pinky 3.5. The other position values are zero and
  // the rotation is the same for each finger.
  movra_status write_frame(double timestamp, double x) {
    // std::to_string keeps six decimals, so the timestamp is rounded to a microsecond, while
    // multiples of 0.125 come through exactly.
    std::string frame = "{\"timestamp_sec\":" + std::to_string(timestamp);
    int finger = 0;
    for (const char* name : {"thumb", "index", "middle", "ring", "pinky"}) {
      frame +=
          ",\"" + std::string(name) + "\":[[" + std::to_string(x + 0.125 * finger++) + ",0,0],[0,0,0,1]]";
    }
    frame += "}";
    movra_topic_write write = MOVRA_TOPIC_WRITE_INIT;
    const std::string topic = "glove.input";
    const std::string source = "glove.main.right";
    write.topic = bytes(topic);
    write.source = bytes(source);
    write.value = bytes(frame);
    return movra_sdk_topic_set(sdk_, &write);
  }

  std::shared_ptr<movra::testing::FakeRetargetingService> retargeting_ =
      std::make_shared<movra::testing::FakeRetargetingService>();
  std::shared_ptr<algorithms::CapturePromptBroker> interaction_ =
      std::make_shared<algorithms::CapturePromptBroker>();
  movra_sdk_handle sdk_ = 0;
};

TEST_F(GloveRetargetingInstance, ABackgroundRunnerKeepsRunningUntilAskedToStop) {
  ASSERT_EQ(movra_sdk_start(sdk_), MOVRA_STATUS_OK) << last_error_text();
  ASSERT_EQ(movra_sdk_run_background(sdk_), MOVRA_STATUS_OK) << last_error_text();
  // The task is scheduled, so the runner does not end by itself: it is
  // still there to be asked to stop.
  EXPECT_EQ(movra_sdk_request_stop(sdk_), MOVRA_STATUS_OK) << last_error_text();
  EXPECT_EQ(movra_sdk_join(sdk_), MOVRA_STATUS_OK) << last_error_text();
  // The calls are read after the join, when the background runner has ended.
  const std::vector<std::string> calls = retargeting_->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "activate_source glove.main.right"), calls.end());
  // The monitor listens: a prompt posted now reaches it without trouble.
  EXPECT_TRUE(interaction_->post_prompt("terminal").has_value());
}

TEST_F(GloveRetargetingInstance, EachFrameGivesOneJointCommandOfItsFingertipXs) {
  Outputs outputs;
  const std::string topic = "glove.output";
  const std::string source = "glove.main.right";
  const std::string target = "hand.robot.right";
  movra_topic_query query = MOVRA_TOPIC_QUERY_INIT;
  query.topic = bytes(topic);
  query.source = bytes(source);
  query.target = bytes(target);
  movra_subscription_handle subscription = 0;
  // Subscribing before the start means that even the first frame's output finds the callback in
  // place.
  ASSERT_EQ(movra_sdk_topic_subscribe(sdk_, &query, on_output, &outputs, &subscription), MOVRA_STATUS_OK)
      << last_error_text();
  ASSERT_EQ(movra_sdk_start(sdk_), MOVRA_STATUS_OK) << last_error_text();
  ASSERT_EQ(movra_sdk_run_background(sdk_), MOVRA_STATUS_OK) << last_error_text();

  // The base lies one second back and the 20 frames span 19 ms, so the timestamps rise by a
  // millisecond each and none is ahead of the clock.
  const double base = platform::monotonic_seconds() - 1.0;
  constexpr int kFrames = 20;
  for (int i = 0; i < kFrames; ++i) {
    const double timestamp = base + 0.001 * i;
    ASSERT_EQ(write_frame(timestamp, i), MOVRA_STATUS_OK) << last_error_text();
    std::unique_lock lock(outputs.mutex);
    // Writing in lockstep, one output before the next frame, keeps frames from replacing each
    // other on the way. The predicate asks for the exact count, so a surplus record makes the wait
    // time out just as a missing one does.
    ASSERT_TRUE(
        outputs.arrived.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return outputs.records.size() == static_cast<std::size_t>(i + 1); }))
        << "frame " << i;
  }
  // Stop, join and unsubscribe come in this order before the records are read below without the
  // lock.
  ASSERT_EQ(movra_sdk_request_stop(sdk_), MOVRA_STATUS_OK);
  ASSERT_EQ(movra_sdk_join(sdk_), MOVRA_STATUS_OK);
  ASSERT_EQ(movra_sdk_topic_unsubscribe(sdk_, &subscription), MOVRA_STATUS_OK);

  // Counted again after the unsubscribe, to catch an extra record that came after the last wait.
  ASSERT_EQ(outputs.records.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    const auto& [source_time, text] = outputs.records[static_cast<std::size_t>(i)];
    const json::Value value = json::parse(text).value();
    EXPECT_EQ(value["target"], "hand.robot.right");
    EXPECT_EQ(value["source"], "retargeting");
    EXPECT_DOUBLE_EQ(source_time, value["timestamp"].get<double>());
    // The tolerance covers the rounding in write_frame; the record's own two times are compared as
    // equal doubles above.
    EXPECT_NEAR(source_time, base + 0.001 * i, 1e-5) << text;
    const json::Value& joints = value["joints"];
    int finger = 0;
    // Frame 7, for example, must give thumb 7.0 up to pinky 7.5, the same values write_frame put
    // in.
    for (const char* name : {"thumb", "index", "middle", "ring", "pinky"})
      EXPECT_DOUBLE_EQ(joints[name].get<double>(), i + 0.125 * finger++) << text;
  }
}

}  // namespace
}  // namespace movra::ffi
