// The glove frame processor against a real topic buffer, diagnostics hub and
// debug trace: what it binds, how it numbers and stamps what it publishes,
// and what its debug records hold.
#include "glove/frame_processor/frame_processor.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "core/observability/debug/recorder.hpp"
#include "core/observability/diagnostics/diagnostics_hub.hpp"
#include "core/topic/topic.hpp"
#include "glove/frame_processor/debug_projections.hpp"
#include "glove/frame_processor/testing/frame_processor_access.hpp"
#include "platform/invariant.hpp"
#include "platform/testing/signal.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra {
namespace {

// Runs a GloveFrameProcessor for the source "left" through its detached and attached states and
// reads the outcome back from topic slots, the hub's retained events and the trace's stream files.
// The fixture owns the buffer, hub, recorder and folder, and runtime() hands them to the
// processor; slot() and records() are the two ways back to what came out. Counters are pushed to
// their end through the test access struct, as no test could count that far. The last test needs
// no processor and feeds hand-made samples straight to the projections.
const SourceId kLeft = SourceId::create("left").value();

// A left glove payload with one quality flag, so that quality objects have something to show; only
// time and mask vary between tests.
GloveFeaturePayload payload(double time, FingerMask mask = {{"index", true}, {"thumb", true}}) {
  auto p = GloveFeaturePayload::create("g", time, GloveNodePose{}, {}, {{"thumb", GloveNodePose{}}},
                                       GloveSide::Left);
  p.set_finger_masks(std::move(mask), {}, {"position_filtered"});
  return p;
}

class FrameProcessorTest : public ::testing::Test {
 protected:
  DeviceRuntimeContext runtime(bool with_trace = false,
                               std::vector<std::string> modules = {"device", "output"}) {
    DeviceRuntimeContext context{.topic_buffer = buffer_, .diagnostics = hub_, .debug_trace = nullptr};
    if (with_trace) {
      // Folder and recorder are kept in the fixture, because records() needs both after the test
      // has published. Each traced call would replace them, so a test calls this once and reuses
      // the context.
      home_ = folder_.emplace("movra-frames").path();
      trace_ = std::make_shared<DebugTraceRecorder>(DebugTraceRecorder::create(
          DebugConfig{.modules = std::move(modules), .detail = "full", .sample_rate = std::nullopt}, home_));
      context.debug_trace = trace_;
    }
    return context;
  }

  template <class T, class Builder>
  std::shared_ptr<TopicSlot<T>> slot(Builder&& key) {
    // Uses the same source and key builder as attach_runtime, so it returns the very slot the
    // processor publishes to; T must be the type bound there.
    return buffer_->slot<T>(Topic::source(kLeft, std::forward<Builder>(key))).value();
  }

  // The records of one stream file of the only session, after closing.
  std::vector<json::Value> records(const std::string& stream) {
    trace_->close();
    std::vector<json::Value> out;
    // A stream file that was never written opens as a failed stream and adds no records, so the
    // size checks in the tests catch it.
    for (const auto& session : std::filesystem::directory_iterator(home_ / "logs")) {
      std::ifstream in(session.path() / (stream + ".jsonl"));
      for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).value());
    }
    return out;
  }

  // Declared before the hub, whose initialiser uses it: members are initialised in declaration
  // order.
  std::shared_ptr<TopicBuffer> buffer_ = TopicBuffer::create(16).value();
  std::shared_ptr<DiagnosticsHub> hub_ = std::make_shared<DiagnosticsHub>(DiagnosticsHub::create(buffer_));
  // Declared before the recorder, so the folder goes after it.
  std::optional<platform::testing::TemporaryFolder> folder_;
  std::shared_ptr<DebugTraceRecorder> trace_;
  std::filesystem::path home_;
  // Last member, so first destroyed: it lets go of its runtime before the recorder, hub and buffer
  // above are released.
  GloveFrameProcessor processor_ = GloveFrameProcessor::create(kLeft);
};

TEST_F(FrameProcessorTest, DetachedPublicationsAreDroppedAndCountNothing) {
  // Building picks 1 without storing it. The same 1 two lines later shows that the detached
  // publish between them didn't use up the number.
  EXPECT_EQ(processor_.build_feature_telemetry(payload(1.0))->second, 1u);
  EXPECT_TRUE(processor_.publish_feature_payload(payload(1.0)));
  EXPECT_EQ(processor_.build_feature_telemetry(payload(2.0))->second, 1u);
  EXPECT_TRUE(processor_.publish_imu(GloveImuPayload{}, 1.0));
  EXPECT_TRUE(processor_.publish_raw_frame("{}"));
  processor_.publish_status(DeviceStatus{});
  processor_.publish_diagnostic(DiagnosticLevel::Warning, "c", "m", {});
  EXPECT_EQ(processor_.imu_sequence(), 0u);
  EXPECT_TRUE(hub_->retained_events().empty());

  // An exhausted IMU counter fails even while detached.
  GloveFrameProcessorTestAccess::set_sequences(processor_, 0, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(processor_.publish_imu(GloveImuPayload{}, 1.0).error().message(), "glove IMU sequence exhausted");
}

TEST_F(FrameProcessorTest, PublishesNumberedStampedTelemetryOnTheGlovesTopics) {
  processor_.attach_runtime(runtime());
  auto telemetry = slot<GloveFeatureTelemetry>(device_telemetry_topic_key);
  auto imu = slot<GloveImuTelemetry>(device_imu_topic_key);
  auto raw = slot<std::string>(device_raw_topic_key);
  auto status = slot<DeviceStatus>(device_status_topic_key);

  // Two poses, stamped 10 and 20 and numbered 1 and 2; the slot's latest sample is then the second
  // one, which the checks below rely on.
  for (int i = 1; i <= 2; ++i) {
    auto published =
        processor_.publish_feature_payload(payload(10.0 * i, {{"index", true}, {"thumb", false}}));
    ASSERT_TRUE(published);
    EXPECT_EQ(published->meta.sequence, static_cast<std::uint64_t>(i));
  }
  ASSERT_TRUE(processor_.publish_imu(GloveImuPayload{.valid = true}, 3.5));
  const auto pose = telemetry->latest();
  EXPECT_EQ(pose->source_time, 20.0);
  EXPECT_EQ(pose->value->meta.source, "left");
  EXPECT_FALSE(pose->value->meta.frame_id);
  // Compares the whole text, so an extra key fails as well as a wrong value. One false finger is
  // enough to make valid false.
  EXPECT_EQ(
      json::to_compact(json::Value(pose->value->quality)),
      R"({"quality_flags":["position_filtered"],"raw_valid_mask":{"index":true,"thumb":false},"valid":false})");
  const auto imu_sample = imu->latest();
  EXPECT_EQ(imu_sample->value->meta.sequence, 1u);  // numbered apart from the pose
  EXPECT_EQ(imu_sample->source_time, 3.5);
  EXPECT_EQ(json::to_compact(json::Value(imu_sample->value->quality)), R"({"valid":true})");

  ASSERT_TRUE(processor_.publish_raw_frame("{\"t\":\"p\"}"));
  EXPECT_FALSE(raw->latest()->source_time);
  DeviceStatus device;
  device.timestamp = 4.25;
  processor_.publish_status(device);
  EXPECT_EQ(status->latest()->source_time, 4.25);

  processor_.publish_diagnostic(DiagnosticLevel::Warning, "glove_test", "a test", {});
  ASSERT_EQ(hub_->retained_events().size(), 1u);
  EXPECT_EQ(hub_->retained_events()[0]->value->source, "left");
  EXPECT_FALSE(hub_->retained_events()[0]->value->target);

  // At the counter's end: refused, nothing published, the counter kept.
  GloveFrameProcessorTestAccess::set_sequences(processor_, std::numeric_limits<std::uint64_t>::max(), 1);
  EXPECT_EQ(processor_.publish_feature_payload(payload(30.0)).error().message(),
            "glove telemetry sequence exhausted");
  // Still the second pose of the loop: the payload stamped 30 was refused before it reached the
  // topic.
  EXPECT_EQ(telemetry->latest()->value->meta.timestamp, 20.0);
  EXPECT_EQ(processor_.telemetry_sequence(), std::numeric_limits<std::uint64_t>::max());
}

TEST_F(FrameProcessorTest, AKeyBoundToAnotherTypeIsABrokenInvariant) {
  // Takes the raw key for DeviceStatus before the processor asks for std::string, so attaching
  // fails at the fourth bind, after status, pose and IMU.
  ASSERT_TRUE(buffer_->slot<DeviceStatus>(Topic::source(kLeft, device_raw_topic_key)));
  try {
    processor_.attach_runtime(runtime());
    FAIL() << "attached";
  } catch (const InvariantFailure& failure) {
    EXPECT_STREQ(failure.what(), "glove raw topic type must be stable");
  }
}

TEST_F(FrameProcessorTest, WithATraceEachTopicRecordsItsSamplesOnce) {
  const DeviceRuntimeContext context = runtime(true);
  processor_.attach_runtime(context);
  processor_.attach_runtime(context);  // the same observers stay
  ASSERT_TRUE(processor_.publish_feature_payload(payload(1.0, {{"thumb", false}, {"index", false}})));
  ASSERT_TRUE(processor_.publish_raw_frame("{}"));
  DeviceStatus device;
  device.connected = true;
  processor_.publish_status(device);

  const std::vector<json::Value> input = records("input");
  // One pose and one raw frame. A second set of observers from the repeated attach would give four
  // records.
  ASSERT_EQ(input.size(), 2u);
  EXPECT_EQ(input[0].at("event"), "pose");
  EXPECT_EQ(input[0].at("source"), "left");
  const json::Value& pose = input[0].at("fields");
  // The fingers come out in the mask's key order, not the order in which the test listed them.
  EXPECT_EQ(pose.at("invalid_fingers"), json::parse(R"(["index","thumb"])").value());
  EXPECT_EQ(pose.at("valid"), false);
  EXPECT_EQ(pose.at("sequence"), 1);
  EXPECT_EQ(pose.at("decoded_pose").at("glove_id"), "g");
  EXPECT_EQ(pose.at("source_time"), 1.0);
  EXPECT_EQ(input[1].at("event"), "decoded_frame");
  EXPECT_EQ(input[1].at("fields").at("value"), "{}");
  const std::vector<json::Value> device_records = records("device");
  ASSERT_EQ(device_records.size(), 1u);
  EXPECT_EQ(device_records[0].at("fields").at("connected"), true);
  EXPECT_EQ(device_records[0].at("fields").at("status").at("connected"), true);
}

// What a subscriber meets: each topic's values through its own callback,
// numbered on their own.
TEST_F(FrameProcessorTest, CallbackSubscribersReceivePosesAndImuSamplesWithTheirOwnSequences) {
  processor_.attach_runtime(runtime());
  // Filled from delivery callbacks, so the lists are guarded by the mutex, and the signal tells
  // the test when the expected count is in.
  struct Received {
    std::mutex mutex;
    std::vector<std::uint64_t> sequences;
    std::vector<double> source_times;
    platform::testing::Signal all;
  };
  // The callback keeps a reference to its Received, which must therefore outlive the subscription;
  // the locals are declared in that order.
  auto subscribe = [&]<class T>(std::shared_ptr<TopicSlot<T>> to, Received& into, std::size_t expected) {
    return to->subscribe(hub_, DeliveryPolicy::bounded(16),
                         SubscriberCallbacks<T>::create([&into, expected](SharedTopicSample<T> sample) {
                           std::lock_guard lock(into.mutex);
                           // The fallbacks 0 and -1.0 match no expected entry, so a missing number
                           // or time fails the comparison.
                           into.sequences.push_back(sample->value->meta.sequence.value_or(0));
                           into.source_times.push_back(sample->source_time.value_or(-1.0));
                           if (into.sequences.size() == expected) into.all.notify();
                         }));
  };
  Received poses;
  Received imus;
  auto pose_subscription = subscribe(slot<GloveFeatureTelemetry>(device_telemetry_topic_key), poses, 3);
  auto imu_subscription = subscribe(slot<GloveImuTelemetry>(device_imu_topic_key), imus, 2);
  pose_subscription.activate();
  imu_subscription.activate();
  // Poses and IMU samples are interleaved: one shared counter would number the poses 1, 3, 4 and
  // the IMU samples 2, 5.
  ASSERT_TRUE(processor_.publish_feature_payload(payload(1.0)));
  ASSERT_TRUE(processor_.publish_imu(GloveImuPayload{.valid = true}, 1.5));
  ASSERT_TRUE(processor_.publish_feature_payload(payload(2.0)));
  ASSERT_TRUE(processor_.publish_feature_payload(payload(3.0)));
  ASSERT_TRUE(processor_.publish_imu(GloveImuPayload{.valid = false}, 3.5));
  ASSERT_TRUE(poses.all.wait());
  ASSERT_TRUE(imus.all.wait());
  // Delivery is ended before the lists are read without the lock below.
  pose_subscription.unsubscribe();
  imu_subscription.unsubscribe();
  EXPECT_EQ(poses.sequences, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(poses.source_times, (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_EQ(imus.sequences, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(imus.source_times, (std::vector<double>{1.5, 3.5}));
}

TEST_F(FrameProcessorTest, WithInputTracedAnImuRecordCarriesTheFullProjection) {
  processor_.attach_runtime(runtime(true, {"input"}));
  const GloveImuPayload sample{
      .valid = true, .gyroscope_raw = {1, -2, 3}, .accelerometer_raw = {-4, 5, -32768}};
  ASSERT_TRUE(processor_.publish_imu(sample, 2.5));
  const std::vector<json::Value> input = records("input");
  ASSERT_EQ(input.size(), 1u);
  EXPECT_EQ(input[0].at("event"), "imu");
  EXPECT_EQ(input[0].at("source"), "left");
  const json::Value& fields = input[0].at("fields");
  // The full key list catches extra fields as well as missing ones: five of metadata, three from
  // the summary, plus imu and quality.
  std::vector<std::string> keys;
  for (const auto& [key, value] : fields.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"imu", "observation_sequence", "observed_at", "quality", "sequence",
                                      "source_time", "timestamp", "topic", "topic_sequence", "valid"}));
  EXPECT_EQ(fields.at("topic"), "device/left/imu");
  EXPECT_EQ(fields.at("sequence"), 1);
  EXPECT_EQ(fields.at("source_time"), 2.5);
  EXPECT_EQ(fields.at("valid"), true);
  // The expected value comes from the same serializer, so this checks that the readings survive
  // writing and parsing, not their layout.
  EXPECT_EQ(fields.at("imu"), sample.to_json_value());
  EXPECT_EQ(fields.at("quality"), json::parse(R"({"valid":true})").value());
}

TEST(GloveDebugProjections, SummariesAndTheirExtensions) {
  // Builds a sample by hand with fixed metadata, taking T from the value, so the expected texts
  // can be exact.
  auto sample = [](auto value, std::optional<double> source_time) {
    using T = decltype(value);
    TopicSample<T> s;
    s.key = std::make_shared<const std::string>("device/left/x");
    s.value = std::make_shared<const T>(std::move(value));
    s.source_time = source_time;
    s.observed_at = 2.0;
    s.observation_sequence = 7;
    s.topic_sequence = 3;
    return s;
  };
  // JSON has no infinity, so this source time must come out as null.
  const auto raw = sample(std::string("{}"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(
      json::to_compact(glove_raw_frame_summary(raw).value()),
      R"({"observation_sequence":7,"observed_at":2.0,"source_time":null,"topic":"device/left/x","topic_sequence":3})");
  EXPECT_EQ(glove_raw_frame_full(raw)->size(), 6u);

  // A default payload has an empty mask: no fingers, none invalid, and therefore valid.
  GloveFeatureTelemetry empty{
      .meta = {.source = "left", .timestamp = 1.0, .sequence = std::nullopt, .frame_id = {}},
      .payload = GloveFeaturePayload{},
      .quality = {}};
  const auto pose = glove_pose_summary(sample(empty, std::nullopt)).value();
  EXPECT_EQ(pose.at("finger_count"), 0);
  EXPECT_EQ(pose.at("valid"), true);
  EXPECT_TRUE(pose.at("invalid_fingers").empty());
  EXPECT_TRUE(pose.at("sequence").is_null());

  Haptics haptics;
  haptics.strengths = {{"index", 1}, {"ring", 2}, {"thumb", 3}};
  // Three strengths give finger_count 3 from the summary; command is the full form's own addition.
  const auto full = glove_haptics_full(sample(haptics, 1.0)).value();
  EXPECT_EQ(full.at("finger_count"), 3);
  EXPECT_EQ(full.at("command"), haptics.to_json_value());
}

}  // namespace
}  // namespace movra
