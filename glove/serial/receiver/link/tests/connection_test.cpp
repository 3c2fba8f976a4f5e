// The receiver connection against the simulated receiver: snapshots become
// each glove's pose telemetry, stale ones are dropped, and a dropped
// connection leaves no receive thread behind.
#include "glove/serial/receiver/link/connection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "core/observability/diagnostics/diagnostics_hub.hpp"
#include "core/topic/topic.hpp"
#include "glove/serial/receiver/testing/receiver_simulator.hpp"
#include "platform/testing/eventually.hpp"

namespace movra {
namespace {

using namespace std::chrono_literals;
using testing::ReceiverSimulator;
using testing::ReceiverSimulatorOptions;
using testing::SimulatedRoute;
using Clock = std::chrono::steady_clock;

// Checks the path from a queued snapshot to a published pose, and that a connection ends cleanly.
// Each test gets its own table with a started right and left glove, a topic buffer to read poses
// from and a diagnostics hub to count rejections. Two tests run a whole connection against a
// simulated port; the third calls publish_receiver_snapshot directly, so that it can choose the
// payload and epoch. Poses arrive from another thread, so they are polled for up to 20 seconds.
// The tables' use counts show whether the receive thread is gone, because its lambda holds a
// reference to each.
bool eventually(const std::function<bool()>& done) { return platform::testing::eventually(done, 20s); }

class ReceiverConnectionTest : public ::testing::Test {
 protected:
  ReceiverConnectionTest() {
    auto table = sources_->lock(kReceiverSourceLockPoisoned);
    for (const auto& route :
         {ReceiverGloveRoute{"glove.a.right", "0123456789ABCDEF", "R1", GloveSide::Right, 1},
          ReceiverGloveRoute{"glove.a.left", "0123456789ABCDEF", "L1", GloveSide::Left, 2}}) {
      auto binding = ReceiverSourceBinding::create(route);
      binding.frame_processor.attach_runtime(
          DeviceRuntimeContext{.topic_buffer = buffer_, .diagnostics = hub_, .debug_trace = nullptr});
      // A new binding is not started, and its snapshots would be dropped.
      binding.started = true;
      table->emplace(route.source, std::move(binding));
    }
  }

  // Empty until the glove has published a pose, so the tests use the result as a yes or no.
  SharedTopicSample<GloveFeatureTelemetry> pose(const char* source) {
    return buffer_
        ->slot<GloveFeatureTelemetry>(
            Topic::source(SourceId::create(source).value(), device_telemetry_topic_key))
        .value()
        ->latest();
  }

  std::size_t rejections() {
    std::size_t count = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& event : hub_->retained_events()) count += event->value->code == "glove_frame_rejected";
    return count;
  }

  // Must stay declared before hub_, which is built from it; members are initialized in declaration
  // order.
  std::shared_ptr<TopicBuffer> buffer_ = TopicBuffer::create(16).value();
  std::shared_ptr<DiagnosticsHub> hub_ = std::make_shared<DiagnosticsHub>(DiagnosticsHub::create(buffer_));
  std::shared_ptr<ReceiverSourceTable> sources_ = std::make_shared<ReceiverSourceTable>();
  std::shared_ptr<ReceiverPeerHealthTable> health_ = std::make_shared<ReceiverPeerHealthTable>();
};

TEST_F(ReceiverConnectionTest, PublishesTheSnapshotsOfBothGlovesAndStopsBothThreads) {
  ReceiverSimulatorOptions options;
  options.serial_number = "0123456789ABCDEF";
  options.routes = {SimulatedRoute{.name = "R1", .side = GloveSide::Right, .stream_id = 1},
                    SimulatedRoute{.name = "L1", .side = GloveSide::Left, .stream_id = 2}};
  ReceiverSimulator sim(options);
  auto connection =
      start_receiver_connection(std::make_unique<SystemSerialEndpoint>(sim.port_path()), sources_, health_);
  ASSERT_TRUE(connection) << connection.error().message();
  sim.set_streaming("R1", true);
  sim.set_streaming("L1", true);
  EXPECT_TRUE(eventually([&] { return pose("glove.a.right") && pose("glove.a.left"); }));
  EXPECT_EQ(rejections(), 0U);
  EXPECT_TRUE(stop_receiver_connection(*connection));
  // The connection object still exists here, so a count of 1 shows that the stop itself released
  // the thread's reference.
  EXPECT_EQ(sources_.use_count(), 1);
}

// Dropping a connection without stopping it joins the receive thread too,
// so nothing keeps running on the shared tables.
TEST_F(ReceiverConnectionTest, ADroppedConnectionLeavesNoReceiveThread) {
  ReceiverSimulatorOptions options;
  options.routes = {SimulatedRoute{.name = "R1", .side = GloveSide::Right, .stream_id = 1}};
  ReceiverSimulator sim(options);
  {
    auto connection =
        start_receiver_connection(std::make_unique<SystemSerialEndpoint>(sim.port_path()), sources_, health_);
    ASSERT_TRUE(connection) << connection.error().message();
    // Shows that the running thread does hold a reference; without this, the check for 1 below
    // would prove nothing.
    EXPECT_GT(sources_.use_count(), 1);
  }
  EXPECT_EQ(sources_.use_count(), 1);
  EXPECT_EQ(health_.use_count(), 1);
}

TEST_F(ReceiverConnectionTest, OnlyACurrentStartedStreamPublishes) {
  const Bytes right = testing::simulated_snapshot_payload(GloveSide::Right, 1);
  // Called at once, so the lock is released when the lambda returns. publish_receiver_snapshot
  // takes the same lock and would otherwise block.
  auto right_epoch = [&] {
    auto table = sources_->lock(kReceiverSourceLockPoisoned);
    return table->at("glove.a.right").stream_epoch;
  }();
  const auto old_epoch = right_epoch.value();
  // Advancing this copy also changes the epoch the table's binding sees: the last valid publish
  // below matches only because copies share one value.
  right_epoch.advance();  // the stream was stopped and restarted after the broker queued it

  // The glove is still started, so only the old epoch can hold this snapshot back.
  publish_receiver_snapshot(*sources_, {right, old_epoch, GloveSide::Right});
  EXPECT_FALSE(pose("glove.a.right"));
  {
    auto table = sources_->lock(kReceiverSourceLockPoisoned);
    table->at("glove.a.right").started = false;
  }
  // Now the epoch is current and only the cleared started flag stands in the way.
  publish_receiver_snapshot(*sources_, {right, right_epoch.value(), GloveSide::Right});
  EXPECT_FALSE(pose("glove.a.right"));
  {
    auto table = sources_->lock(kReceiverSourceLockPoisoned);
    table->at("glove.a.right").started = true;
  }
  publish_receiver_snapshot(*sources_, {right, right_epoch.value(), GloveSide::Right});
  EXPECT_TRUE(pose("glove.a.right"));
  // Neither of the two dropped snapshots produced a warning: stale or stopped data is expected and
  // not an error.
  EXPECT_EQ(rejections(), 0U);

  // A payload that is no snapshot is reported on its side's glove.
  publish_receiver_snapshot(*sources_, {Bytes{1, 2, 3}, right_epoch.value(), GloveSide::Right});
  // Three bytes fail to parse, which raises the count from 0 to 1.
  EXPECT_EQ(rejections(), 1U);
}

}  // namespace
}  // namespace movra
