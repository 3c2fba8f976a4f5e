// The external glove's intake and driver lifecycle, over a real topic
// buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "core/observability/diagnostics/diagnostics_hub.hpp"
#include "core/registry/kinds.hpp"
#include "core/topic/topic.hpp"
#include "core/topic_pubsub/topic_buffer.hpp"
#include "glove/external/factory.hpp"
#include "glove/external/testing/external_device.hpp"

namespace movra {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

SourceId source_id(const char* text) { return SourceId::create(text).value(); }

// A frame that passes every finger check. Each finger sits at a different x (index 0.01, pinky
// 0.04), so mixed-up fingers would show. Without a time the intake falls back to the caller's.
ExternalGloveFrame five_fingers(std::optional<double> time = std::nullopt) {
  ExternalGloveFrame frame;
  frame.timestamp_sec = time;
  for (ExternalFinger f = 0; f < 5; ++f) {
    frame.fingers[f] = GloveNodePose{.position = {0.01 * static_cast<double>(f), 0.0, 0.0},
                                     .quaternion_xyzw = {0.0, 0.0, 0.0, 1.0}};
  }
  frame.finger_count = 5;
  return frame;
}

using testing::external_device;

class ExternalGlove : public ::testing::Test {
 protected:
  // The driver comes from the real entry parser, and the runtime is attached before any lifecycle
  // call so that its publications reach buffer_, where the tests read them.
  void SetUp() override {
    driver_ = parse_external_device(external_device("glove.main.left", "left")).value();
    driver_->attach_runtime(
        source_, DeviceRuntimeContext{.topic_buffer = buffer_, .diagnostics = hub_, .debug_trace = nullptr});
  }
  // Kept out of SetUp because the lifecycle test needs a driver that is neither connected nor
  // started.
  void start() {
    ASSERT_TRUE(driver_->connect());
    ASSERT_TRUE(driver_->start(source_));
  }
  // A fresh input for each call is enough, since it holds only a weak pointer and everything
  // remembered between frames lives in the driver's state. The default now matters only for frames
  // without their own time.
  std::expected<GloveFeatureTelemetry, ExternalInputError> submit(const ExternalGloveFrame& frame,
                                                                  double now = 100.0) {
    return ExternalGloveInput(driver_->state()).submit(frame, now);
  }
  // Reads what subscribers would see on the telemetry topic instead of trusting the value returned
  // by submit.
  SharedTopicSample<GloveFeatureTelemetry> latest_pose() {
    return buffer_->slot<GloveFeatureTelemetry>(Topic::source(source_, device_telemetry_topic_key))
        .value()
        ->latest();
  }

  SourceId source_ = source_id("glove.main.left");
  std::shared_ptr<TopicBuffer> buffer_ = TopicBuffer::create(16).value();
  // Uses buffer_ in its initializer, so it has to stay declared after it.
  std::shared_ptr<DiagnosticsHub> hub_ = std::make_shared<DiagnosticsHub>(DiagnosticsHub::create(buffer_));
  std::unique_ptr<ExternalGloveDriver> driver_;
};

TEST_F(ExternalGlove, RefusedFramesNameTheFirstFaultAndChangeNothing) {
  start();
  // Sets the baseline for the cases below: a last accepted time of 2.0 and one published sample.
  ASSERT_TRUE(submit(five_fingers(2.0)));
  struct Case {
    const char* name;
    std::function<void(ExternalGloveFrame&)> spoil;
    const char* message;
  };
  // Every case spoils a frame that would otherwise be accepted at 3.0, so the message can come
  // only from the spoiled part.
  const Case cases[] = {
      {"four fingers",
       [](ExternalGloveFrame& f) {
         f.fingers.erase(4);
         f.finger_count = 4;
       },
       "external glove frame must contain exactly thumb, index, middle, ring, and pinky"},
      {"count says five, pinky missing, a sixth entry",
       [](ExternalGloveFrame& f) {
         // Removing one key and adding another leaves five entries, and finger_count still says
         // five. The count check passes, and the fault is found only when finger 4 is looked up.
         f.fingers.erase(4);
         f.fingers[7] = GloveNodePose{};
       },
       "external glove frame is missing pinky"},
      {"zero thumb quaternion",
       [](ExternalGloveFrame& f) {
         f.fingers[0].quaternion_xyzw = {0, 0, 0, 0};
       },
       "external glove thumb quaternion_xyzw must be non-zero"},
      {"bad index position and bad ring quaternion",
       [](ExternalGloveFrame& f) {
         // Two faults in one frame: fingers are judged in index order, so the index finger's
         // position (1) must be named before the ring finger's quaternion (3) is looked at.
         f.fingers[1].position[2] = kNaN;
         f.fingers[3].quaternion_xyzw[0] = kInf;
       },
       "external glove index position must contain finite values"},
      {"infinite ring quaternion", [](ExternalGloveFrame& f) { f.fingers[3].quaternion_xyzw[1] = -kInf; },
       "external glove ring quaternion_xyzw must contain finite values"},
      {"equal timestamp", [](ExternalGloveFrame& f) { f.timestamp_sec = 2.0; },
       "external glove timestamp_sec must increase monotonically"},
      {"earlier timestamp", [](ExternalGloveFrame& f) { f.timestamp_sec = 1.5; },
       "external glove timestamp_sec must increase monotonically"},
      {"non-finite timestamp", [](ExternalGloveFrame& f) { f.timestamp_sec = kInf; },
       "external glove timestamp_sec must be finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExternalGloveFrame frame = five_fingers(3.0);
    c.spoil(frame);
    auto refused = submit(frame);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ExternalInputError::Kind::InvalidFrame);
    EXPECT_EQ(refused.error().message(), c.message);
  }
  // Nothing moved: the last accepted time is still 2.0 and one sample exists.
  EXPECT_EQ(latest_pose()->topic_sequence, 1u);
  // 2.5 lies between the accepted 2.0 and the 3.0 carried by the refused frames with bad fingers.
  // Had one of those stored its time before failing, this frame would be refused.
  auto next = submit(five_fingers(2.5));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->payload.timestamp_sec, 2.5);
}

TEST_F(ExternalGlove, TakesAHostsOwnClockFarAheadOfTheRuntimes) {
  // A host stamping frames with its own clock (since boot, say) is far ahead
  // of the runtime's, which starts near 0: only rising and finite count.
  start();
  // The caller's time of 1.0 is far below both stamps and must play no part: the payload has to
  // carry the frame's own time exactly.
  for (double time : {1e6, 1e6 + 0.01}) {
    auto accepted = submit(five_fingers(time), 1.0);
    ASSERT_TRUE(accepted) << accepted.error().message();
    EXPECT_EQ(accepted->payload.timestamp_sec, time);
  }
  // There is no upper bound, so one huge but finite stamp is accepted and becomes the new floor.
  // The next frame at 1e6 + 1.0 is later than both ordinary ones, yet it is refused against 1e300.
  ASSERT_TRUE(submit(five_fingers(1e300), 1.0));
  auto smaller = submit(five_fingers(1e6 + 1.0), 1.0);
  ASSERT_FALSE(smaller);
  EXPECT_EQ(smaller.error().message(), "external glove timestamp_sec must increase monotonically");
}

TEST_F(ExternalGlove, PublishesNormalizedQuaternionsWithTheFramesOrTheCallersTime) {
  start();
  ExternalGloveFrame frame = five_fingers();
  // Scaling by the largest component gives exactly {0, 0, 0, 1}, and the length is then 1, which
  // is why the thumb can be compared for equality.
  frame.fingers[0].quaternion_xyzw = {0, 0, 0, 2};
  // Squaring 1e300 directly would overflow to infinity. Scaled first, the quaternion becomes {1,
  // 0, 0, 1} with length sqrt(2), so both components end near sqrt(0.5); the tolerance covers
  // rounding.
  frame.fingers[1].quaternion_xyzw = {1e300, 0, 0, 1e300};
  auto published = submit(frame, 7.25);
  ASSERT_TRUE(published);
  const GloveFeaturePayload& payload = latest_pose()->value->payload;
  EXPECT_EQ(payload.timestamp_sec, 7.25);
  EXPECT_EQ(payload.glove_id, "glove.main.left");
  EXPECT_EQ(payload.hand_side, GloveSide::Left);
  EXPECT_EQ(payload.fingertip_world.at("thumb").quaternion_xyzw, (std::array<double, 4>{0, 0, 0, 1}));
  // The thumb was read from the world map and the index finger is read from the local one, so both
  // maps are shown to hold normalized poses.
  const auto& index = payload.fingertip_local.at("index").quaternion_xyzw;
  EXPECT_NEAR(index[0], std::sqrt(0.5), 1e-15);
  EXPECT_EQ(index[1], 0.0);
  EXPECT_NEAR(index[3], std::sqrt(0.5), 1e-15);
  // Positions pass through unscaled: 0.01 times finger index 1.
  EXPECT_EQ(payload.fingertip_local.at("index").position, (std::array<double, 3>{0.01, 0, 0}));
  EXPECT_EQ(payload.finger_names, (std::vector<std::string>{"thumb", "index", "middle", "ring", "pinky"}));
  EXPECT_EQ(payload.raw_valid_mask.size(), 5u);
  EXPECT_TRUE(payload.held_mask.empty());
  EXPECT_EQ(payload.root_pose, GloveNodePose{});
  // A frame without its own time takes the caller's; it must still rise.
  auto same_time = submit(five_fingers(), 7.25);
  ASSERT_FALSE(same_time);
  EXPECT_EQ(same_time.error().message(), "external glove timestamp_sec must increase monotonically");
}

TEST_F(ExternalGlove, FollowsTheLifecycleAndKeepsItsTimeAcrossReconnects) {
  // The flags are checked before the frame's content, so even a valid frame gets NotReady here,
  // not InvalidFrame.
  auto before = submit(five_fingers(1.0));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().kind, ExternalInputError::Kind::NotReady);
  EXPECT_EQ(before.error().message(), "external glove source is not connected");
  // Status can be asked for before connect; the glove then reads as stale because it has not been
  // started.
  const DeviceStatus fresh = driver_->device_status(source_);
  EXPECT_FALSE(fresh.connected);
  EXPECT_TRUE(fresh.stale);
  EXPECT_GE(fresh.timestamp, 0.0);

  EXPECT_EQ(driver_->start(source_).error().message(), "external glove driver is not connected");
  ASSERT_TRUE(driver_->connect());
  EXPECT_EQ(driver_->connect().error().message(), "external glove driver is already connected");
  // Connecting alone does not open the intake, and the message now names the missing start.
  EXPECT_EQ(submit(five_fingers(1.0)).error().message(), "external glove source is not started");
  // The driver is connected at this point, so only the ownership check can refuse this start.
  EXPECT_EQ(driver_->start(source_id("glove.other.left")).error().message(),
            "external glove physical driver does not own glove.other.left");
  ASSERT_TRUE(driver_->start(source_));
  EXPECT_FALSE(driver_->device_status(source_).stale);
  ASSERT_TRUE(submit(five_fingers(5.0)));
  ASSERT_TRUE(driver_->stop(source_));  // stop leaves the intake open
  ASSERT_TRUE(submit(five_fingers(5.5)));

  ASSERT_TRUE(driver_->disconnect());
  // Read from the status topic, not through device_status, to show that disconnect itself
  // publishes the change.
  auto status =
      buffer_->slot<DeviceStatus>(Topic::source(source_, device_status_topic_key)).value()->latest();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->value->connected);
  EXPECT_EQ(submit(five_fingers(6.0)).error().message(), "external glove source is not connected");
  ASSERT_TRUE(driver_->connect());
  ASSERT_TRUE(driver_->start(source_));
  // The accepted 5.5 outlives the disconnect, so repeating it fails while 6.0 below passes. A host
  // must carry its timeline on across reconnects instead of restarting it.
  EXPECT_EQ(submit(five_fingers(5.5)).error().message(),
            "external glove timestamp_sec must increase monotonically");
  EXPECT_TRUE(submit(five_fingers(6.0)));

  // The input does not keep the state alive.
  ExternalGloveInput input(driver_->state());
  // The driver owned the last strong reference, so this destroys the state. The input above was
  // made while it still existed, and now finds its weak pointer expired.
  driver_.reset();
  EXPECT_FALSE(input.is_alive());
  // Unavailable is a kind of its own, apart from NotReady: no later connect or start can revive
  // this input.
  auto gone = input.submit(five_fingers(9.0), 9.0);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ExternalInputError::Kind::Unavailable);
  EXPECT_EQ(gone.error().message(), "external glove input resource is no longer available");
}

}  // namespace
}  // namespace movra
