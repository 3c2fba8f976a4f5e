// What a topic subscription leaves beside the callback: the debug record of
// each delivery, and the glove's own error when the device refuses to start
// the stream behind a topic. Driven through the exports, with stand-in gloves
// and a one-topic table over their status topics, on a real data home.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/data_home/testing/temporary_home.hpp"
#include "core/json/reader.hpp"
#include "core/models/status.hpp"
#include "core/registry/testing/test_modules.hpp"
#include "core/system/testing/fake_glove_rig.hpp"
#include "ffi-core/feature_errors.hpp"
#include "ffi/state/public_topics.hpp"
#include "ffi/state/sdk_instance.hpp"
#include "ffi/state/testing/public_topics_access.hpp"
#include "ffi/state/testing/sdk_modules_access.hpp"
#include "ffi/tests/sdk_errors.hpp"
#include "movra/movra.h"
#include "platform/testing/files.hpp"

namespace movra::ffi {
namespace {

using test_support::bytes;
using test_support::last_error_text;

using movra::testing::FakeGloveRig;

Topic status_topic(const SourceId& source) { return Topic::source(source, device_status_topic_key); }

// Each call of the entry's function builds a reader for one source. The text must pass
// SourceId::create first, so a bad source ends as an invalid-argument error with no reader made.
// The reader takes DeviceStatus values from that source's status slot and hands each on as JSON
// text.
PublicTopicTable status_table() {
  PublicTopicTable table;
  (void)table.insert(
      {.name = "test.status",
       .owner = "test",
       .entry = PublicTopicEntry::readable([](std::string_view source, std::optional<std::string_view>)
                                               -> std::expected<PublicTopicReader, FfiError> {
         auto id = SourceId::create(std::string(source));
         if (!id) return std::unexpected(FfiError::invalid_argument("invalid source"));
         return make_slot_topic_reader<DeviceStatus>(
             status_topic(*id), DeliveryPolicy::bounded(64),
             [](const DeviceStatus& status, std::string& out) -> std::expected<void, std::string> {
               out = status.to_json_text();
               return {};
             });
       })});
  return table;
}

using movra::platform::testing::read_file;

// The hooks installed by SetUp must be in place before create() makes an SDK, and subscribe() and
// publish() need the handle that create() stores. rig_ and calls_ live as long as the fixture, so
// running SetUp again does not renew them.
class TopicDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_home_.emplace("movra-topic-delivery");
    home_ = data_home_->path();
    ASSERT_FALSE(home_.empty());
    SdkModulesTestAccess::set_module_factory([this] {
      SdkModuleSet modules;
      modules.push_back(std::make_unique<movra::testing::GloveLikeModule>(rig_.factories()));
      modules.push_back(
          std::make_unique<movra::testing::AlgorithmsLikeModule>(std::vector<std::string>{"hand"}));
      return modules;
    });
    PublicTopicsTestAccess::set_table_builder(status_table);
  }

  // The SDK goes first, while the hooks and the data home it was made with are still there. The
  // module factory captures the fixture, so it has to be removed before the fixture dies. The
  // check on sdk_ lets this run when no SDK was created, as in the first round of the detail-level
  // test.
  void TearDown() override {
    if (sdk_ != 0) movra_sdk_destroy(&sdk_);
    PublicTopicsTestAccess::set_table_builder({});
    SdkModulesTestAccess::set_module_factory({});
    data_home_.reset();
  }

  // debug is raw JSON spliced in as the last member: {"detail":"full"} ends the text with
  // ,"debug":{"detail":"full"}} and an empty string leaves the section out. The function is void
  // because gtest's ASSERT macros require it.
  void create(const std::string& debug) {
    const std::string config =
        R"({"devices":[{"type":"glove","source":"left","side":"left","connection":{"kind":"serial"},"settings":{}}],)"
        R"("targets":[],"algorithms":{})" +
        (debug.empty() ? std::string() : ",\"debug\":" + debug) + "}";
    movra_create_args args{};
    args.abi_version = MOVRA_ABI_VERSION;
    args.struct_size = sizeof args;
    args.config_json = bytes(config);
    const std::string version = "1.0.0";
    args.sdk_version = bytes(version);
    ASSERT_EQ(movra_sdk_create(&args, &sdk_), MOVRA_STATUS_OK) << last_error_text();
  }

  // Returns the bare status so that a test can expect a refusal. The fixture itself travels as
  // user data, which is how the static callback finds calls_.
  movra_status subscribe(movra_subscription_handle* out) {
    movra_topic_query query = MOVRA_TOPIC_QUERY_INIT;
    query.topic = bytes(topic_);
    query.source = bytes(source_);
    return movra_sdk_topic_subscribe(sdk_, &query, &TopicDeliveryTest::on_value, this, out);
  }

  // Puts a status straight into the topic's slot, with no glove involved. The topic is the one the
  // table's reader builds for "left", so the subscription sees it.
  void publish(std::optional<double> source_time) {
    auto instance = resolve_sdk_handle(sdk_);
    ASSERT_TRUE(instance);
    // The shared pointer carries the buffer out of the block, so the runtime's guard is released
    // at the closing brace and publishing happens without it.
    std::shared_ptr<TopicBuffer> buffer;
    {
      auto guard = (*instance)->body().runtime().lock();
      ASSERT_TRUE(guard);
      buffer = guard->system().topic_buffer();
    }
    auto slot = buffer->slot<DeviceStatus>(status_topic(SourceId::create("left").value()));
    ASSERT_TRUE(slot);
    DeviceStatus status;
    status.device_type = "glove";
    status.connected = true;
    (*slot)->publish(std::move(status), source_time);
  }

  // Polls until n calls are counted or ten seconds pass. The final check is for equality, so too
  // few calls at the deadline and a surplus seen by then both fail the test.
  void wait_for_calls(int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (calls_.load() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(calls_.load(), n);
  }

  // The records of "delivery.jsonl" of the only session, in file order.
  std::vector<json::Value> delivery_records() const {
    std::vector<json::Value> records;
    std::vector<std::filesystem::path> sessions;
    for (const auto& entry : std::filesystem::directory_iterator(home_ / "logs"))
      sessions.push_back(entry.path());
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value;
    // the early return then gives the caller an empty list.
    EXPECT_EQ(sessions.size(), 1u);
    if (sessions.size() != 1) return records;
    std::istringstream lines(read_file(sessions[0] / "delivery.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      auto record = json::parse(line);
      EXPECT_TRUE(record) << line;
      if (record) records.push_back(std::move(*record));
    }
    return records;
  }

  // Static to fit the C callback type. The counter is atomic because the test thread polls it
  // while deliveries may run on another thread.
  static void on_value(const movra_topic_record*, void* user_data) {
    static_cast<TopicDeliveryTest*>(user_data)->calls_.fetch_add(1);
  }

  FakeGloveRig rig_;
  std::optional<movra::testing::TemporaryDataHome> data_home_;  // remade per detail level
  std::filesystem::path home_;
  movra_sdk_handle sdk_ = 0;
  std::atomic<int> calls_{0};
  std::string topic_ = "test.status";
  std::string source_ = "left";
};

TEST_F(TopicDeliveryTest, EachDeliveryIsTracedWithItsSummaryAndAtFullDetailItsValue) {
  for (const char* detail : {"summary", "full"}) {
    SCOPED_TRACE(detail);
    // gtest has already run SetUp before the first round, so each round starts by tearing down and
    // making a fresh data home; otherwise delivery_records() could find two sessions.
    TearDown();
    SetUp();
    // SetUp leaves the count alone; with the 2 of the first round still there, wait_for_calls(2)
    // would not wait in the second.
    calls_ = 0;
    create(std::string(R"({"detail":")") + detail + "\"}");
    movra_subscription_handle subscription = 0;
    ASSERT_EQ(subscribe(&subscription), MOVRA_STATUS_OK) << last_error_text();
    publish(std::nullopt);
    publish(7.25);
    wait_for_calls(2);
    ASSERT_EQ(movra_sdk_topic_unsubscribe(sdk_, &subscription), MOVRA_STATUS_OK);
    ASSERT_EQ(movra_sdk_destroy(&sdk_), MOVRA_STATUS_OK);  // closes the trace, writing what was queued

    const std::vector<json::Value> records = delivery_records();
    ASSERT_EQ(records.size(), 2u);
    const bool full = std::string(detail) == "full";
    for (std::size_t i = 0; i < records.size(); ++i) {
      const json::Value& record = records[i];
      EXPECT_EQ(record.at("event"), "topic_callback");
      EXPECT_EQ(record.at("source"), "left");
      EXPECT_FALSE(record.contains("target") && !record.at("target").is_null());
      const json::Value& value = record.at("fields");
      // Comparing the whole key list also catches an unexpected extra member. The expected names
      // are in ascending order, and "value" sorts after "topic_sequence", so appending it keeps
      // that order.
      std::vector<std::string> keys;
      for (const auto& [key, _] : value.items()) keys.push_back(key);
      std::vector<std::string> expected{"byte_count", "callback_succeeded", "observed_at", "source_time",
                                        "topic",      "topic_sequence"};
      if (full) expected.push_back("value");
      EXPECT_EQ(keys, expected);
      EXPECT_EQ(value.at("topic"), "test.status");
      EXPECT_EQ(value.at("callback_succeeded"), true);
      EXPECT_EQ(value.at("topic_sequence"), i + 1);
      EXPECT_GT(value.at("byte_count").get<std::uint64_t>(), 2u);
      if (full) {
        EXPECT_EQ(value.at("value").at("device_type"), "glove");
        // The count covers the value's compact JSON text, so dumping the recorded value again must
        // give the same length.
        EXPECT_EQ(value.at("byte_count").get<std::size_t>(), value.at("value").dump().size());
      }
    }
    EXPECT_TRUE(records[0].at("fields").at("source_time").is_null());
    EXPECT_EQ(records[1].at("fields").at("source_time"), 7.25);
  }
}

TEST_F(TopicDeliveryTest, WithoutADebugSectionNothingIsTraced) {
  create("");
  movra_subscription_handle subscription = 0;
  ASSERT_EQ(subscribe(&subscription), MOVRA_STATUS_OK) << last_error_text();
  publish(std::nullopt);
  wait_for_calls(1);
  // Checked only after a delivery has happened, so the folder is not missing merely because
  // nothing was delivered yet.
  EXPECT_FALSE(std::filesystem::exists(home_ / "logs"));
}

TEST_F(TopicDeliveryTest, AGloveControlErrorAmongTheCausesOfARefusedStreamIsReportedAsItself) {
  create("");
  // The glove answers the stream request with its own control error, wrapped
  // by the driver as the device error's source.
  rig_.state().scripts.at("left")->fail("enable_stream", "stream refused",
                                        share_error(GloveControlError(GloveControlError::DeviceBusy{})));
  // Starts nonzero so that the check for 0 shows the refused call wrote to the handle.
  movra_subscription_handle subscription = 99;
  EXPECT_EQ(subscribe(&subscription), MOVRA_STATUS_REJECTED);
  EXPECT_EQ(subscription, 0u);
  EXPECT_EQ(last_error_text(), GloveControlError(GloveControlError::DeviceBusy{}).message());

  // Without one, the refusal is the runtime's lifecycle error.
  rig_.state().scripts.at("left")->fail("enable_stream", "stream refused");
  EXPECT_NE(subscribe(&subscription), MOVRA_STATUS_REJECTED);
  EXPECT_NE(last_error_text().find("stream refused"), std::string::npos) << last_error_text();
  EXPECT_EQ(subscription, 0u);
}

}  // namespace
}  // namespace movra::ffi
