// An instance made the ordinary way (the real algorithms and glove modules)
// on a temporary data home: an external glove and a pass-through "hand"
// target. The algorithms module publishes its seven services, and a frame
// written to "glove.input" travels through the real retargeting runtime and
// comes back on "glove.output".
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/data_home/testing/temporary_home.hpp"
#include "core/json/reader.hpp"
#include "core/registry/kinds.hpp"
#include "core/registry/service_descriptor.hpp"
#include "ffi/state/sdk_instance.hpp"
#include "ffi/tests/sdk_errors.hpp"
#include "movra/movra.h"
#include "platform/clock.hpp"

namespace movra::ffi {
namespace {

using test_support::bytes;
using test_support::last_error_text;

constexpr std::string_view kPassThroughConfig =
    R"({"devices":[{"type":"glove","name":"main","side":"right","connection":{"kind":"external"}}],)"
    R"("targets":[{"type":"hand","name":"robot","side":"right","source":{"type":"glove","name":"main"}}]})";

struct Received {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> records;
};

void on_received(const movra_topic_record* record, void* user_data) {
  auto* received = static_cast<Received*>(user_data);
  std::lock_guard lock(received->mutex);
  received->records.emplace_back(record->data, record->length);
  received->arrived.notify_all();
}

class AlgorithmServicesInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(home_.path().empty());
    const movra_create_args args =
        MOVRA_CREATE_ARGS_INIT(kPassThroughConfig.data(), kPassThroughConfig.size(), "1.0", 3);
    ASSERT_EQ(movra_sdk_create(&args, &sdk_), MOVRA_STATUS_OK) << last_error_text();
  }
  void TearDown() override {
    if (sdk_ != 0) {
      EXPECT_EQ(movra_sdk_destroy(&sdk_), MOVRA_STATUS_OK) << last_error_text();
    }
  }

  movra::testing::TemporaryDataHome home_{"movra-algorithm-services"};
  movra_sdk_handle sdk_ = 0;
};

TEST_F(AlgorithmServicesInstance, PublishesTheSevenServicesAndRetargetsAnExternalGlove) {
  {
    auto instance = resolve_sdk_handle(sdk_);
    ASSERT_TRUE(instance.has_value());
    auto guard = (*instance)->body().runtime().lock();
    ASSERT_TRUE(guard.has_value());
    const TypedRegistry& services = guard->system().service_registry();
    const std::vector<ServiceDescriptor> seven = {
        ServiceDescriptor::of<RetargetingServiceKind>("default"),
        ServiceDescriptor::of<CaptureInteractionServiceKind>("default"),
        ServiceDescriptor::of<CaptureControlServiceKind>("default"),
        ServiceDescriptor::of<CaptureReadinessServiceKind>("default"),
        ServiceDescriptor::of<CaptureSessionServiceKind>("default"),
        ServiceDescriptor::of<CalibrationReadinessServiceKind>("default"),
        ServiceDescriptor::of<CalibrationSessionServiceKind>("default"),
    };
    for (const ServiceDescriptor& descriptor : seven) {
      const std::vector<ProviderId> providers = descriptor.providers(services);
      ASSERT_EQ(providers.size(), 1U) << descriptor.kind_name();
      EXPECT_EQ(providers.front().text(), "algorithms") << descriptor.kind_name();
    }
  }

  Received received;
  const std::string output = "glove.output";
  const std::string source = "glove.main.right";
  const std::string target = "hand.robot.right";
  movra_topic_query query = MOVRA_TOPIC_QUERY_INIT;
  query.topic = bytes(output);
  query.source = bytes(source);
  query.target = bytes(target);
  movra_subscription_handle subscription = 0;
  ASSERT_EQ(movra_sdk_topic_subscribe(sdk_, &query, on_received, &received, &subscription), MOVRA_STATUS_OK)
      << last_error_text();
  ASSERT_EQ(movra_sdk_start(sdk_), MOVRA_STATUS_OK) << last_error_text();
  ASSERT_EQ(movra_sdk_run_background(sdk_), MOVRA_STATUS_OK) << last_error_text();

  const double timestamp = platform::monotonic_seconds() - 1.0;
  std::string frame = "{\"timestamp_sec\":" + std::to_string(timestamp);
  for (const char* finger : {"thumb", "index", "middle", "ring", "pinky"}) {
    frame += ",\"" + std::string(finger) + "\":[[0.25,0,0],[0,0,0,1]]";
  }
  frame += "}";
  const std::string input = "glove.input";
  movra_topic_write write = MOVRA_TOPIC_WRITE_INIT;
  write.topic = bytes(input);
  write.source = bytes(source);
  write.value = bytes(frame);
  ASSERT_EQ(movra_sdk_topic_set(sdk_, &write), MOVRA_STATUS_OK) << last_error_text();
  {
    std::unique_lock lock(received.mutex);
    EXPECT_TRUE(
        received.arrived.wait_for(lock, std::chrono::seconds(20), [&] { return !received.records.empty(); }));
  }
  ASSERT_EQ(movra_sdk_request_stop(sdk_), MOVRA_STATUS_OK) << last_error_text();
  ASSERT_EQ(movra_sdk_join(sdk_), MOVRA_STATUS_OK) << last_error_text();
  ASSERT_EQ(movra_sdk_topic_unsubscribe(sdk_, &subscription), MOVRA_STATUS_OK);

  std::lock_guard lock(received.mutex);
  ASSERT_FALSE(received.records.empty());
  const json::Value value = json::parse(received.records.front()).value();
  EXPECT_EQ(value["target"], "hand.robot.right") << received.records.front();
  EXPECT_NEAR(value["timestamp"].get<double>(), timestamp, 1e-5) << received.records.front();
}

}  // namespace
}  // namespace movra::ffi
