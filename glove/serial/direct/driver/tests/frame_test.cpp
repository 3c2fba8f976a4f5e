// Frame acceptance and the receive loop on their own: frames handed to the
// direct frame processor, and a receive thread over a broker whose port the
// test scripts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/json/writer.hpp"
#include "glove/serial/direct/driver/frame_acceptance.hpp"
#include "glove/serial/direct/driver/receive_loop.hpp"
#include "glove/serial/direct/driver/tests/direct_rig.hpp"
#include "glove/serial/direct/testing/scripted_endpoint.hpp"
#include "platform/testing/eventually.hpp"

namespace movra {
namespace {

using platform::testing::eventually;
using testing::simulated_pose_line;

const std::string kSource = "glove.g1.right";

// The view points into the string's own buffer, so the string has to outlive it. json_frame keeps
// its line for the whole decode call.
ByteView bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Differs from bad_line only in the fifth argument, which bad_line sets to true to get a line that
// the processor rejects. The fourth argument stays false in both; the IMU publication test passes
// true there.
std::string good_line(double t = 0.5) { return simulated_pose_line(GloveSide::Right, t, 0.3, false); }
std::string bad_line(double t = 0.5) { return simulated_pose_line(GloveSide::Right, t, 0.3, false, true); }

// Holds one frame processor behind a mutex and feeds it directly, with no thread or port. The
// tests then read what it did from the rig's topic slots and diagnostic events.
class FrameAcceptanceTest : public ::testing::Test {
 protected:
  FrameAcceptanceTest() {
    // std::in_place builds the processor inside the mutex, so from the start it is reached only
    // through lock().
    processor_ = std::make_shared<platform::Mutex<DirectFrameProcessor>>(
        std::in_place, SourceId::create(kSource).value(),
        GloveDecoder::create(kSource, GloveSide::Right, GloveDecoderSettings{}));
    // The processor has to be tied to the rig's runtime before the first frame, because the tests
    // look for its publications and events in rig_.
    processor_->lock("test")->processor.attach_runtime(rig_.runtime());
  }

  // The temporary lock guard lives until the end of the full expression, so the processor stays
  // locked while the line is decoded and is free again when the outcome is returned.
  FrameOutcome json_frame(const std::string& line) {
    return decode_direct_json_frame(*processor_->lock("test"), bytes_of(line));
  }

  // No simulator is needed here; the rig only lends its topics and hub.
  testing::DirectRig rig_;
  // Declared after rig_, so it is destroyed first. ReceiveLoopTest hands this same shared
  // processor to its receive thread, which is why tests there also have to go through the lock.
  SharedDirectFrameProcessor processor_;
};

TEST_F(FrameAcceptanceTest, AcceptedFramePublishesRawPoseAndImu) {
  // The slots are typed by what each topic carries: the raw topic holds the line's text, the other
  // two hold decoded telemetry.
  auto raw = rig_.slot<std::string>(device_raw_topic_key);
  auto pose = rig_.slot<GloveFeatureTelemetry>(device_telemetry_topic_key);
  auto imu = rig_.slot<GloveImuTelemetry>(device_imu_topic_key);
  const std::string line = simulated_pose_line(GloveSide::Right, 0.25, 0.5, true);
  FrameOutcome outcome = json_frame(line);
  ASSERT_TRUE(outcome.accepted());
  EXPECT_EQ(*raw->latest()->value, line);
  EXPECT_EQ(pose->publication_count(), 1u);
  EXPECT_EQ(imu->publication_count(), 1u);
}

TEST_F(FrameAcceptanceTest, ConsecutiveRejectionsReportUnavailableOnce) {
  // The limit is 30 rejections in a row. 29 bad lines, one good line and 29 more bad lines make 58
  // rejections, each with its own event, but the good line restarts the count, so neither run
  // reaches 30.
  for (int i = 0; i < 29; ++i) ASSERT_TRUE(json_frame(bad_line()).rejected());
  ASSERT_TRUE(json_frame(good_line()).accepted());
  for (int i = 0; i < 29; ++i) ASSERT_TRUE(json_frame(bad_line()).rejected());
  EXPECT_TRUE(rig_.events("glove_telemetry_unavailable").empty());
  EXPECT_EQ(rig_.events("glove_frame_rejected").size(), 58u);

  ASSERT_TRUE(json_frame(bad_line()).rejected());  // the 30th in a row
  // These take the run to 40. The report is made when the count reaches 30 and not repeated, so
  // there is still one event and its rejected_count stays 30 while the processor's own counter
  // goes on.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(json_frame(bad_line()).rejected());
  const auto unavailable = rig_.events("glove_telemetry_unavailable");
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(unavailable[0].level, DiagnosticLevel::Error);
  EXPECT_EQ(unavailable[0].fields.at("rejected_count"), 30);
  EXPECT_TRUE(unavailable[0].fields.at("last_reason").is_string());
  EXPECT_EQ(processor_->lock("test")->consecutive_rejections, 40u);

  // Malformed traffic counts too, once the state was reset by a good frame.
  ASSERT_TRUE(json_frame(good_line()).accepted());
  // The good line above cleared both the count and the reported state, so 30 malformed messages
  // bring a second report. Its last_reason names the traffic code, not a decode error.
  for (int i = 0; i < 30; ++i)
    classify_broker_traffic(*processor_->lock("test"), DirectTrafficCode::MalformedMessage);
  EXPECT_EQ(rig_.events("glove_telemetry_unavailable").size(), 2u);
  EXPECT_EQ(rig_.events("glove_telemetry_unavailable").back().fields.at("last_reason"), "malformed_message");
}

// What the broker had to drop is said as it was: lost telemetry is not
// "non-telemetry traffic".
TEST_F(FrameAcceptanceTest, BrokerTrafficDiagnosticsSayWhatWasDropped) {
  classify_broker_traffic(*processor_->lock("test"), DirectTrafficCode::TelemetryQueueFull);
  classify_broker_traffic(*processor_->lock("test"), DirectTrafficCode::UnknownMessage);
  const auto events = rig_.events("glove_serial_broker_diagnostic");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "glove serial broker dropped telemetry because the receive queue was full");
  EXPECT_EQ(events[0].fields.at("reason"), "telemetry_queue_full");
  EXPECT_EQ(events[1].message, "glove serial broker discarded non-telemetry traffic");
  EXPECT_EQ(events[1].fields.at("reason"), "unknown_message");
}

TEST_F(FrameAcceptanceTest, RejectedLineCarriesItsRawTextAndReason) {
  std::string line = bad_line();
  // The byte 0xFF never occurs in valid UTF-8. It goes in two characters before the end, and the
  // event's raw field is then expected to hold EF BF BD, the UTF-8 form of the replacement
  // character U+FFFD.
  line.insert(line.size() - 2, "\xff");  // not UTF-8
  ASSERT_TRUE(json_frame(line).rejected());
  const auto rejected = rig_.events("glove_frame_rejected");
  ASSERT_EQ(rejected.size(), 1u);
  const std::string raw = rejected[0].fields.at("raw").get<std::string>();
  EXPECT_NE(raw.find("\xef\xbf\xbd"), std::string::npos);
  EXPECT_TRUE(rejected[0].fields.at("reason").is_string());
  EXPECT_EQ(rejected[0].message, "glove raw frame was not decoded into telemetry");
}

TEST_F(FrameAcceptanceTest, WithoutDecoderNothingIsPublished) {
  // A missing decoder gives a failure, which is a different outcome from a rejection: the line is
  // not judged at all, and even the raw topic stays empty.
  processor_->lock("test")->decoder.reset();
  auto raw = rig_.slot<std::string>(device_raw_topic_key);
  FrameOutcome outcome = json_frame(good_line());
  ASSERT_NE(outcome.failure(), nullptr);
  EXPECT_EQ(outcome.failure()->message(), "glove physical side is unresolved");
  EXPECT_EQ(raw->publication_count(), 0u);

  // A snapshot that does not convert is still published raw and rejected.
  const Bytes frame(90, 0xAB);
  // Payload and frame get different bytes so that the raw check can tell them apart: the published
  // text must be the hex of the 90-byte frame, 180 characters of "ab", and not that of the
  // payload.
  const Bytes payload(10, 0x00);
  FrameOutcome snapshot = decode_direct_zorp_snapshot(*processor_->lock("test"), payload, frame);
  EXPECT_TRUE(snapshot.rejected());
  EXPECT_EQ(*raw->latest()->value, encode_evidence_hex(frame));
  const auto rejected = rig_.events("glove_frame_rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].fields.at("reason"), "zorp_snapshot_decode_error");
}

TEST(FrameRecordTest, DetailAndEvidence) {
  // Each byte becomes two lowercase digits with its leading zero kept, so 0x0A gives "0a" and 0xFF
  // gives "ff".
  EXPECT_EQ(encode_evidence_hex(Bytes{0x0A, 0xFF}), "0aff");
  // The line had 300 bytes but only 128 are kept as evidence, so it counts as truncated. The 128
  // bytes become 256 hex digits, and the unset error leaves no key in the detail.
  FrameRejectedRecord long_line{.decode_fields = json::Object{{"reason", "x"}},
                                .reason = "x",
                                .evidence = Bytes(128, 0x41),
                                .byte_count = 300,
                                .error = std::nullopt};
  const json::Value detail = frame_record_detail(long_line);
  EXPECT_EQ(detail.at("byte_count"), 300);
  EXPECT_EQ(detail.at("evidence_truncated"), true);
  EXPECT_EQ(detail.at("evidence_hex").get<std::string>().size(), 256u);
  EXPECT_EQ(detail.at("decode_fields").at("reason"), "x");
  EXPECT_FALSE(detail.contains("error"));
  // Here the evidence covers all 100 bytes, so nothing is truncated. The optional fields are
  // swapped as well: error is present and decode_fields must be missing, not null.
  FrameRejectedRecord short_line{.decode_fields = std::nullopt,
                                 .reason = "zorp_snapshot_decode_error",
                                 .evidence = Bytes(100, 0x41),
                                 .byte_count = 100,
                                 .error = "bad"};
  const json::Value short_detail = frame_record_detail(short_line);
  EXPECT_EQ(short_detail.at("evidence_truncated"), false);
  EXPECT_EQ(short_detail.at("error"), "bad");
  EXPECT_FALSE(short_detail.contains("decode_fields"));
}

// A receive thread over a broker on a scripted port.
class ReceiveLoopTest : public FrameAcceptanceTest {
 protected:
  ReceiveLoopTest()
      : port_(testing::ScriptedPort::make(false)),
        broker_(DirectGloveBroker::spawn(port_->endpoint(), DirectHapticsPublisher([](const auto&) {}))) {}

  // The stop flag has to be set before the join, or the join could wait for a loop that nobody
  // ended. This also covers a test that a failed ASSERT left early; one that joined already is
  // skipped by the joinable check.
  ~ReceiveLoopTest() override {
    stop_->store(true);
    if (thread_.joinable()) thread_.join();
  }

  // Epoch and running flag are stored before the thread is spawned, so the loop sees both from its
  // first step.
  void start(std::uint64_t epoch = 0) {
    epoch_->store(epoch);
    running_->store(true);
    auto [tx, rx] = make_channel<FirstPoseResult>(1);
    first_pose_ = std::move(rx);
    DirectReceiveContext context{.handle = broker_.handle(),
                                 .first_pose_sender = std::move(tx),
                                 .receive_stop_requested = stop_,
                                 .current_telemetry_epoch = epoch_,
                                 .frame_processor = processor_,
                                 .receive_running = running_,
                                 .recovery_cancelled = nullptr};
    // The lambda is mutable because the context is moved out of it into the loop. ended_ is set
    // only after the loop has returned, which lets a test wait for the end with a time limit, as a
    // plain join cannot.
    thread_ = platform::spawn_thread({}, [context = std::move(context), ended = ended_]() mutable {
                glove_receive_loop(std::move(context));
                ended->store(true);
              }).value();
  }

  std::shared_ptr<testing::ScriptedPort> port_;
  DirectGloveBroker broker_;
  // The flags are shared pointers because the fixture and the thread's context both hold them.
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> epoch_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  ChannelReceiver<FirstPoseResult> first_pose_;
  platform::Thread thread_;
};

TEST_F(ReceiveLoopTest, OnlyAnAcceptedShortPoseLineIsTheFirstPose) {
  auto pose = rig_.slot<GloveFeatureTelemetry>(device_telemetry_topic_key);
  auto raw = rig_.slot<std::string>(device_raw_topic_key);
  start();
  std::string long_form = good_line(0.1);
  // The 7 is the length of "t":"p" with its quotes. If the simulated line lacked that text, find
  // would return npos and replace would throw std::out_of_range.
  long_form.replace(long_form.find(R"("t":"p")"), 7, R"("t":"pose")");
  port_->release_read(long_form);
  port_->release_read(bad_line(0.2));
  port_->release_read(R"({"t":"s","battery":80})"
                      "\n");
  // All three lines reach the raw topic, including the rejected one, so a count of 3 shows that
  // the loop has got through them and the checks below do not run too early.
  ASSERT_TRUE(eventually([&] { return raw->publication_count() >= 3; }));
  EXPECT_EQ(pose->publication_count(), 1u);  // the long form is accepted
  EXPECT_FALSE(first_pose_.try_recv());      // but is no first pose
  // The raw text is not the received one byte for byte: the keys come out in sorted order and the
  // newline is gone.
  EXPECT_EQ(*raw->latest()->value, R"({"battery":80,"t":"s"})");

  port_->release_read(good_line(0.3));
  // Two levels are checked: the outer value says that a result arrived before the deadline, the
  // inner one that it is a pose and not a failure.
  auto first = first_pose_.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
}

TEST_F(ReceiveLoopTest, StaleEpochIsDroppedAndTheExitReportsTheFailureButNoStatus) {
  auto pose = rig_.slot<GloveFeatureTelemetry>(device_telemetry_topic_key);
  auto raw = rig_.slot<std::string>(device_raw_topic_key);
  start(/*epoch=*/7);  // the broker stamps 0: every item is stale
  port_->release_read(good_line(0.1));
  port_->release_read(R"({"t":"s","n":1})"
                      "\n");
  // Something still reaches the raw topic under the stale epoch, which gives the test a point to
  // wait for. No pose is published, and dropping a stale item is not recorded as a rejection.
  ASSERT_TRUE(eventually([&] { return raw->publication_count() >= 1; }));
  EXPECT_EQ(pose->publication_count(), 0u);
  EXPECT_TRUE(rig_.events("glove_frame_rejected").empty());

  // The broker goes away before any pose: the failure goes to the starter,
  // then the exit report.
  ASSERT_TRUE(broker_.shutdown());
  auto first = first_pose_.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(first);
  ASSERT_FALSE(*first);
  ASSERT_TRUE(eventually([&] { return !running_->load(); }));
  // Joining first means the loop has finished its exit work before its events and the processor's
  // state are read.
  thread_.join();
  const auto failed = rig_.events("glove_serial_read_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].fields.at("error"), "broker shutdown");
  // The lost link's status and error text belong to the driver's
  // transport-failure poll, which alone knows the link is down.
  EXPECT_EQ(rig_.status_slot()->publication_count(), 0u);
  EXPECT_FALSE(processor_->lock("test")->last_error_text);
}

TEST_F(ReceiveLoopTest, StopRequestEndsTheLoopWithoutReport) {
  start();
  stop_->store(true);
  thread_.join();
  EXPECT_TRUE(rig_.events("glove_serial_read_failed").empty());
  EXPECT_EQ(rig_.status_slot()->publication_count(), 0u);
}

// A glove flooding faster than lines are decoded never lets the telemetry
// queue run empty: the stop is still seen, between two items.
TEST_F(ReceiveLoopTest, AStopIsSeenWhileTheGloveFloods) {
  auto pose = rig_.slot<GloveFeatureTelemetry>(device_telemetry_topic_key);
  start();
  std::string lines;
  // The 16 lines carry times from 0.1 to 0.115. Waiting below for more than 200 poses means the
  // block has been decoded over 12 times, so the flood is well under way when the stop is set.
  for (int i = 0; i < 16; ++i) lines += good_line(0.1 + i * 0.001);
  port_->flood(lines);
  ASSERT_TRUE(eventually([&] { return pose->publication_count() > 200; }));
  stop_->store(true);
  // Ended while the port still floods (before, the loop looked for the stop
  // only once its queue ran empty: 30 s and more under ASan).
  EXPECT_TRUE(eventually([&] { return ended_->load(); }, std::chrono::seconds(10)));
  thread_.join();
  EXPECT_TRUE(rig_.events("glove_serial_read_failed").empty());
}

}  // namespace
}  // namespace movra
