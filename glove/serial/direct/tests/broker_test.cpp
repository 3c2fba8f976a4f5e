// The direct broker thread against the glove simulator on a pseudo-terminal
// (and, where the test must stand between two of its reads, a scripted
// endpoint): writes, answers, telemetry, the three routing modes, shutdown
// and a glove that is unplugged.
#include "glove/serial/direct/broker/broker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "glove/serial/direct/testing/scripted_endpoint.hpp"
#include "glove/serial/direct/tests/waits.hpp"
#include "glove/serial/testing/glove_simulator.hpp"

namespace movra {
namespace {

using namespace std::chrono_literals;
using testing::GloveSimulator;
using testing::ReplyFault;
using testing::ScriptedPort;

using direct_test::kDeadline;

// The requester's side of one control request.
struct Requester {
  // Receives at most one reply; the broker holds the sending end through the request.
  ChannelReceiver<DirectControlReply> reply;
  // Shared with the request, so the test can still read the broker's mark after the request has
  // been moved away.
  std::shared_ptr<std::atomic<bool>> malformed_frame;

  // The reply, or nullopt when the channel closed without one.
  std::optional<DirectControlReply> wait() {
    auto got = reply.recv_until(MonotonicClock::now() + kDeadline);
    if (!got) {
      // A closed channel is a legitimate outcome that callers check for. Running out of time is
      // reported as a test failure, although nullopt is returned in that case too.
      EXPECT_EQ(got.error(), NoValue::closed) << "no reply within the deadline";
      return std::nullopt;
    }
    return std::move(*got);
  }
  // Looks without taking the reply, so wait() can still collect it later.
  bool answered_now() { return reply.size() > 0; }
};

// Queues one request and returns at once. A negative deadline makes a request that has already
// expired, and an explicit generation makes one the broker should see as stale.
Requester submit(const DirectBrokerHandle& handle, GloveCommand command,
                 MonotonicClock::duration deadline = kDeadline,
                 std::optional<std::uint64_t> generation = {}) {
  auto [tx, rx] = make_channel<DirectControlReply>(1);
  DirectBrokerRequest::Control request;
  request.command = command;
  request.generation = generation.value_or(handle.generation());
  request.deadline = MonotonicClock::now() + deadline;
  request.line = glove_command_line(command);
  request.reply = std::move(tx);
  // The flag pointer is copied here because the next statements move the request into the broker.
  Requester requester{std::move(rx), request.malformed_frame};
  DirectBrokerHandle copy = handle;
  EXPECT_TRUE(copy.submit(DirectBrokerRequest{std::move(request)}).has_value());
  return requester;
}

// Flattens the three outcomes into one comparable text: "<closed>" for no reply, "ok " and the
// message for an answer, or the bare error text.
std::string text_of(const std::optional<DirectControlReply>& reply) {
  if (!reply) return "<closed>";
  if (*reply) return "ok " + (*reply)->debug();
  return reply->error().message();
}

// Opens the port before the broker gets it, so a failure to open is reported here and not as a
// broker error.
std::unique_ptr<SerialEndpoint> open_port(const GloveSimulator& glove) {
  auto endpoint = std::make_unique<SystemSerialEndpoint>(glove.port_path());
  auto opened = endpoint->open();
  EXPECT_TRUE(opened.has_value()) << opened.error().message();
  return endpoint;
}

// Passes a haptics publisher that discards what it is given. The tests named for a probe use the
// one-argument spawn instead.
DirectGloveBroker live_broker(const GloveSimulator& glove) {
  return DirectGloveBroker::spawn(open_port(glove),
                                  DirectHapticsPublisher([](const DirectHapticsPublication&) {}));
}

TEST(DirectBroker, WritesAQueuedIdAndRoutesTheAnswerAndThePoses) {
  GloveSimulator glove;
  DirectGloveBroker broker = live_broker(glove);
  DirectBrokerHandle handle = broker.handle();

  auto id = submit(handle, GloveCommand::Id).wait();
  // Both levels are checked, since the reply may be absent and a reply that is present may hold an
  // error.
  ASSERT_TRUE(id && *id) << text_of(id);
  const auto* info = (*id)->get_if<GloveDeviceInfo>();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->canonical_sn, "OGM-SIM-0001");
  EXPECT_EQ(info->hand, GloveSide::Right);

  auto on = submit(handle, GloveCommand::TelemetryOn).wait();
  ASSERT_TRUE(on && *on) << text_of(on);
  EXPECT_EQ((*on)->kind(), GloveStreamMessage::Kind::Ack);
  // The acknowledged "telemetry on" has moved the epoch from 0 to 1, and the poses below must
  // carry that same number.
  EXPECT_EQ(handle.telemetry_epoch(), 1u);

  for (int i = 0; i < 3; ++i) {
    auto item = handle.queues().telemetry.recv_until(MonotonicClock::now() + kDeadline);
    ASSERT_TRUE(item.has_value()) << "pose " << i;
    EXPECT_EQ(item->epoch, 1u);
    ASSERT_NE(item->item.json_line(), nullptr);
    EXPECT_TRUE(std::string(item->item.json_line()->bytes.begin(), item->item.json_line()->bytes.end())
                    .starts_with(R"({"t":"p")"));
  }
  // Exactly the two requested lines, in order: the broker wrote nothing on its own account.
  EXPECT_EQ(glove.host_texts(), (std::vector<std::string>{"id", "telemetry on"}));
  EXPECT_TRUE(broker.shutdown().has_value());
  // A requested shutdown ends the link without counting as a transport failure.
  EXPECT_FALSE(handle.transport_failed());
}

TEST(DirectBroker, RequestsItCannotServeAreAnsweredWithoutAWrite) {
  GloveSimulator glove;
  // Leaves "id" unanswered, so the control plane stays occupied for the busy check below.
  glove.set_reply_fault(ReplyFault::NoReply, "id");
  DirectGloveBroker broker = live_broker(glove);
  const DirectBrokerHandle& handle = broker.handle();

  // The deadline is 1 ms in the past on submission, so the request times out without reaching the
  // port; the host_texts() check near the end confirms that.
  EXPECT_EQ(text_of(submit(handle, GloveCommand::ImuOn, -1ms).wait()), "glove command timed out: imu on");
  EXPECT_EQ(text_of(submit(handle, GloveCommand::ImuOff, kDeadline, 0).wait()),
            "glove serial connection closed: stale device I/O actor generation");
  // A generation ahead of the current one is refused with the same text as generation 0.
  EXPECT_EQ(text_of(submit(handle, GloveCommand::ImuOff, kDeadline, handle.generation() + 1000).wait()),
            "glove serial connection closed: stale device I/O actor generation");

  auto first = submit(handle, GloveCommand::Id);  // the glove never answers it
  // Once the glove has seen the line, the first request is known to be in flight, so the next one
  // meets a busy control plane.
  ASSERT_TRUE(glove.wait_for_host_line("id", kDeadline));
  EXPECT_EQ(text_of(submit(handle, GloveCommand::TelemetryOff).wait()), "glove control plane is busy");
  // Refusing the second request leaves the first one waiting; shutdown is what answers it.
  EXPECT_FALSE(first.answered_now());

  EXPECT_TRUE(broker.shutdown().has_value());
  EXPECT_EQ(text_of(first.wait()), "glove serial connection closed: broker shutdown");
  EXPECT_EQ(glove.host_texts(), std::vector<std::string>{"id"});
  EXPECT_TRUE(broker.shutdown().has_value());  // a second shutdown succeeds at once
  EXPECT_EQ(handle.terminal_error()->message(), "glove serial connection closed: broker shutdown");
}

TEST(DirectBroker, AnAcknowledgementAfterTheDeadlineIsATimeoutAndLeavesTheEpoch) {
  // The reply is held back 2500 ms against a 1 s deadline, so it comes well after the request has
  // been answered as timed out.
  GloveSimulator glove({.late_reply_delay = 2500ms});
  glove.set_reply_fault(ReplyFault::LateReply, "telemetry on");
  DirectGloveBroker broker = live_broker(glove);
  DirectBrokerHandle handle = broker.handle();

  auto on = submit(handle, GloveCommand::TelemetryOn, 1s);
  EXPECT_EQ(text_of(on.wait()), "glove command timed out: telemetry on");
  ASSERT_TRUE(glove.wait_for_host_line("telemetry on", kDeadline));
  auto code = handle.queues().traffic.recv_until(MonotonicClock::now() + kDeadline);
  ASSERT_TRUE(code.has_value());
  // With its request gone, the late acknowledgement matches nothing and shows up as a traffic
  // code.
  EXPECT_EQ(*code, DirectTrafficCode::UnexpectedControlResponse);
  // An acknowledgement in time would have made this 1, as in the first test.
  EXPECT_EQ(handle.telemetry_epoch(), 0u);
}

TEST(DirectBroker, AProbeFailsARequestAnsweredWithTheWrongKind) {
  GloveSimulator glove;
  glove.set_reply_fault(ReplyFault::WrongReply, "imu on");  // answered with the identity
  DirectGloveBroker probe = DirectGloveBroker::spawn(open_port(glove));
  const std::string reply = text_of(submit(probe.handle(), GloveCommand::ImuOn).wait());
  // Compares the beginning only, because the rest of the text is the simulator's identity record.
  EXPECT_TRUE(
      reply.starts_with("unexpected glove response: expected imu on, got DeviceInfo(GloveDeviceInfo {"))
      << reply;
}

TEST(DirectBroker, AProbeThatOnlyReadsNoiseMarksItsRequestMalformed) {
  GloveSimulator glove;
  glove.set_reply_fault(ReplyFault::Garbage, "id");
  DirectGloveBroker probe = DirectGloveBroker::spawn(open_port(glove));
  // Noise does not end the request early: it runs its full 1.5 s and times out, and the flag is
  // what tells this apart from a silent glove.
  auto id = submit(probe.handle(), GloveCommand::Id, 1500ms);
  EXPECT_EQ(text_of(id.wait()), "glove command timed out: id");
  EXPECT_TRUE(id.malformed_frame->load());

  // The noise left the probe unsynchronised: the next request starts
  // marked, until a line is routed without a malformed report.
  glove.set_reply_fault(ReplyFault::NoReply, "imu on");
  // Uses the long default deadline, so the request is still pending when the status line arrives.
  auto again = submit(probe.handle(), GloveCommand::ImuOn);
  ASSERT_TRUE(glove.wait_for_host_line("imu on", kDeadline));
  glove.send_raw("{\"t\":\"s\",\"battery\":80}\n");
  DirectBrokerHandle handle = probe.handle();
  // The status item proves the good line has been routed. Without this wait, shutdown could come
  // first and the flag might still be set.
  ASSERT_TRUE(handle.queues().status.recv_until(MonotonicClock::now() + kDeadline).has_value());
  EXPECT_TRUE(probe.shutdown().has_value());
  EXPECT_EQ(text_of(again.wait()), "glove serial connection closed: broker shutdown");
  EXPECT_FALSE(again.malformed_frame->load());
}

TEST(DirectBroker, AnUnpluggedGloveEndsTheLinkWithTheReadFailure) {
  GloveSimulator glove;
  glove.set_reply_fault(ReplyFault::NoReply, "id");
  DirectGloveBroker broker = live_broker(glove);
  DirectBrokerHandle handle = broker.handle();
  auto id = submit(handle, GloveCommand::Id);
  ASSERT_TRUE(glove.wait_for_host_line("id", kDeadline));
  // The glove reads "id" before the broker's write has drained; a frame that
  // comes through shows the broker is back in its read, so the unplug is met
  // there and not in the write's drain.
  glove.send_raw(testing::simulated_pose_line(GloveSide::Left, 0.0, 0.5, false));
  ASSERT_TRUE(handle.queues().telemetry.recv_until(MonotonicClock::now() + kDeadline).has_value());
  glove.unplug();

  const std::string reply = text_of(id.wait());
  EXPECT_TRUE(reply.starts_with("glove serial read failed: ")) << reply;
  // The one pose sent was taken above, so the next result is the queue closing and error() may be
  // read.
  EXPECT_EQ(handle.queues().telemetry.recv_until(MonotonicClock::now() + kDeadline).error(), NoValue::closed);
  EXPECT_TRUE(handle.transport_failed());
  ASSERT_TRUE(handle.terminal_error().has_value());
  // The waiting request and the handle report the same text, so whoever asks later learns the
  // original cause.
  EXPECT_EQ(handle.terminal_error()->message(), reply);
  EXPECT_NE(handle.terminal_error()->get_if<GloveControlError::SerialReadFailed>(), nullptr);

  // Later requests find the broker gone; shutdown keeps the read failure.
  EXPECT_FALSE(handle.submit(DirectBrokerRequest{DirectBrokerRequest::Control{}}).has_value());
  // Shutdown succeeds even though the link had already failed, and it does not replace the
  // recorded error.
  EXPECT_TRUE(broker.shutdown().has_value());
  EXPECT_EQ(handle.terminal_error()->message(), reply);
  // Taking the failure consumes it: the first call returns true, the second false.
  EXPECT_TRUE(handle.take_transport_failure());
  EXPECT_FALSE(handle.take_transport_failure());
}

TEST(DirectBroker, TenQueuedRequestsTakeTwoPassesWithAReadBetween) {
  auto port_state = ScriptedPort::make();
  ScriptedPort& port = *port_state;
  DirectGloveBroker broker = DirectGloveBroker::spawn(port.endpoint(), DirectHapticsPublisher());
  ASSERT_TRUE(port.wait_for_reads(1));  // parked in its first read, nothing taken

  std::vector<Requester> requests;
  // The broker is parked in its first read, so the ten requests are queued together before it
  // takes one.
  for (int i = 0; i < 10; ++i) requests.push_back(submit(broker.handle(), GloveCommand::Id));
  // Ends the first read as a time-out with no data. The broker then makes one pass over its queue
  // and enters the second read.
  port.release_read();
  // Entering the second read means the pass is complete, so the checks below do not race with it.
  ASSERT_TRUE(port.wait_for_reads(2));
  // First pass: the first written, seven busy, two left in the channel.
  EXPECT_EQ(port.writes(), std::vector<std::string>{"id\n"});
  // Requests 1 to 7 are the seven busy ones; with request 0 written, the pass took eight of the
  // ten.
  for (int i = 1; i < 8; ++i) EXPECT_EQ(text_of(requests[i].wait()), "glove control plane is busy") << i;
  EXPECT_FALSE(requests[8].answered_now());
  EXPECT_FALSE(requests[9].answered_now());

  // The identity line answers request 0 and frees the control plane. The second pass then writes
  // request 8 and finds request 9 one too many.
  port.release_read(std::string(testing::simulated_id_line(testing::SimulatedGloveIdentity{})));
  ASSERT_TRUE(port.wait_for_reads(3));
  EXPECT_TRUE(requests[0].wait().value().has_value());
  EXPECT_EQ(port.writes(), (std::vector<std::string>{"id\n", "id\n"}));
  EXPECT_EQ(text_of(requests[9].wait()), "glove control plane is busy");
  EXPECT_FALSE(requests[8].answered_now());

  // Opened before the shutdown because the broker is parked in a gated read, which closing the
  // port would not end.
  port.open_gate();
  EXPECT_TRUE(broker.shutdown().has_value());
  EXPECT_EQ(text_of(requests[8].wait()), "glove serial connection closed: broker shutdown");
  EXPECT_TRUE(port.closed());
}

TEST(DirectBroker, AFailedWriteEndsTheLinkAndAnswersTheRequestWithTheSameError) {
  auto port_state = ScriptedPort::make(false);
  ScriptedPort& port = *port_state;
  // Set before the broker starts, so its very first write fails.
  port.fail_writes("EIO");
  DirectGloveBroker broker = DirectGloveBroker::spawn(port.endpoint(), DirectHapticsPublisher());
  DirectBrokerHandle handle = broker.handle();
  // The doubled wording is two layers: the port adds "serial write failed: " to EIO, and the
  // broker's error puts "glove serial write failed: " in front.
  EXPECT_EQ(text_of(submit(handle, GloveCommand::Id).wait()),
            "glove serial write failed: serial write failed: EIO");
  // The traffic queue closes without delivering a code, so a failed write is not also reported as
  // bad traffic.
  EXPECT_EQ(handle.queues().traffic.recv_until(MonotonicClock::now() + kDeadline).error(), NoValue::closed);
  EXPECT_TRUE(handle.transport_failed());
  EXPECT_EQ(handle.terminal_error()->message(), "glove serial write failed: serial write failed: EIO");
  EXPECT_TRUE(port.closed());
  EXPECT_TRUE(broker.shutdown().has_value());
}

TEST(DirectBroker, StopWhileRequestsAreQueuedWritesNothingMore) {
  auto port_state = ScriptedPort::make();
  ScriptedPort& port = *port_state;
  DirectGloveBroker broker = DirectGloveBroker::spawn(port.endpoint(), DirectHapticsPublisher());
  ASSERT_TRUE(port.wait_for_reads(1));
  // Queued while the broker is parked in its first read, so it cannot have been taken when the
  // gate opens and the shutdown follows.
  auto queued = submit(broker.handle(), GloveCommand::Id);
  port.open_gate();
  EXPECT_TRUE(broker.shutdown().has_value());
  // Either written before the stop and answered "broker shutdown", or never
  // taken and dropped with its reply channel: never written after the stop.
  const std::string reply = text_of(queued.wait());
  // The write list is read after shutdown() has returned, and it tells which of the two permitted
  // outcomes took place.
  if (port.writes().empty()) {
    EXPECT_EQ(reply, "<closed>");
  } else {
    EXPECT_EQ(reply, "glove serial connection closed: broker shutdown");
  }
}

}  // namespace
}  // namespace movra
