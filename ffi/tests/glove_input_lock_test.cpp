// A large "glove.input" value is read before any lock of the instance is
// taken: while one thread's write is held inside the reading of its value,
// another thread's calls on the same instance go on.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "ffi/state/public_topics.hpp"
#include "ffi/state/testing/public_topics_access.hpp"
#include "ffi/state/testing/public_topics_glove_writes_access.hpp"
#include "ffi/state/testing/sdk_modules_access.hpp"
#include "ffi/tests/sdk_errors.hpp"
#include "movra/movra.h"

namespace movra::ffi {
namespace {

using test_support::bytes;
using test_support::last_error_text;

constexpr std::string_view kExternalGloveConfig =
    R"({"devices":[{"type":"glove","name":"main","side":"left","connection":{"kind":"external"}}]})";

// A frame of about `size` bytes: the five fingers, then a long run of
// insignificant white space, which the reader has to walk through.
std::string large_frame(std::size_t size) {
  std::string frame =
      R"({"thumb":[[0,0,0],[0,0,0,1]],"index":[[0,0,0],[0,0,0,1]],"middle":[[0,0,0],[0,0,0,1]],)"
      R"("ring":[[0,0,0],[0,0,0,1]],"pinky":[[0,0,0],[0,0,0,1]]})";
  frame.append(size - frame.size(), ' ');
  return frame;
}

// The write thread waits here, inside the reading of its value, until the
// test lets it go or the deadline passes.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool writer_inside = false;
  bool released = false;
  bool deadline_passed = false;
};

class GloveInputLock : public ::testing::Test {
 protected:
  void SetUp() override {
    SdkModulesTestAccess::set_module_factory(nullptr);
    PublicTopicsTestAccess::set_table_builder(nullptr);
  }
  void TearDown() override { GloveTopicWritesTestAccess::set_input_parse_hook(nullptr); }
};

TEST_F(GloveInputLock, OtherCallsGoOnWhileALargeValueIsRead) {
  const movra_create_args args =
      MOVRA_CREATE_ARGS_INIT(kExternalGloveConfig.data(), kExternalGloveConfig.size(), "1.0", 3);
  movra_sdk_handle sdk = 0;
  ASSERT_EQ(movra_sdk_create(&args, &sdk), MOVRA_STATUS_OK) << last_error_text();
  ASSERT_EQ(movra_sdk_start(sdk), MOVRA_STATUS_OK) << last_error_text();

  Gate gate;
  GloveTopicWritesTestAccess::set_input_parse_hook([&gate] {
    std::unique_lock lock(gate.mutex);
    gate.writer_inside = true;
    gate.changed.notify_all();
    // Generous: a health read that is blocked by the write ends the wait
    // here, and the test then fails instead of hanging.
    if (!gate.changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate.released; })) {
      gate.deadline_passed = true;
    }
  });

  const std::string value = large_frame(std::size_t{4} << 20);
  const std::string topic = "glove.input";
  const std::string source = "glove.main.left";
  movra_status written = MOVRA_STATUS_INTERNAL;
  std::thread writer([&] {
    movra_topic_write write = MOVRA_TOPIC_WRITE_INIT;
    write.topic = bytes(topic);
    write.source = bytes(source);
    write.value = bytes(value);
    written = movra_sdk_topic_set(sdk, &write);
  });
  {
    std::unique_lock lock(gate.mutex);
    gate.changed.wait(lock, [&] { return gate.writer_inside; });
  }

  char health[8192];
  movra_json_output_buffer output = MOVRA_JSON_OUTPUT_BUFFER_INIT(health, sizeof health);
  const movra_status read = movra_sdk_get_health(sdk, &output);
  {
    std::lock_guard lock(gate.mutex);
    EXPECT_FALSE(gate.deadline_passed) << "the health read waited for the write";
    gate.released = true;
    gate.changed.notify_all();
  }
  writer.join();
  EXPECT_EQ(read, MOVRA_STATUS_OK) << last_error_text();
  EXPECT_EQ(written, MOVRA_STATUS_OK);
  GloveTopicWritesTestAccess::set_input_parse_hook(nullptr);

  // The order of the refusals is kept: a value that is not a frame, for a
  // glove that is not started, is refused for the glove's state first.
  ASSERT_EQ(movra_glove_stop(sdk), MOVRA_STATUS_OK) << last_error_text();
  movra_topic_write bad = MOVRA_TOPIC_WRITE_INIT;
  bad.topic = bytes(topic);
  bad.source = bytes(source);
  const std::string not_a_frame = "x";
  bad.value = bytes(not_a_frame);
  EXPECT_EQ(movra_sdk_topic_set(sdk, &bad), MOVRA_STATUS_INVALID_STATE);
  EXPECT_EQ(last_error_text(), "external glove source is not connected and started: glove.main.left");
  EXPECT_EQ(movra_sdk_destroy(&sdk), MOVRA_STATUS_OK) << last_error_text();
}

}  // namespace
}  // namespace movra::ffi
