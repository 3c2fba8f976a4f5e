// Haptics through the direct broker: the five lines of a send against the
// glove simulator, their re-send while the state stays current, the merge,
// the refresh, the epoch, the control gate held by factory calibration, and
// how a failed write or a silent broker is reported. Where the test must see
// the broker between two reads it uses a scripted endpoint.
#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "glove/serial/direct/broker/broker.hpp"
#include "glove/serial/direct/testing/scripted_endpoint.hpp"
#include "glove/serial/direct/tests/waits.hpp"
#include "glove/serial/testing/glove_simulator.hpp"
#include "platform/testing/eventually.hpp"

namespace movra {
namespace {

using namespace std::chrono_literals;
using platform::testing::eventually;
using testing::GloveSimulator;
using testing::ScriptedPort;

using direct_test::kDeadline;

// Every publication the live link's broker made, in order.
struct PublicationLog {
  // Publications come in from the broker while the test reads the list, so both sides take this
  // lock.
  std::mutex mutex;
  std::vector<std::string> entries;

  // The returned function keeps a pointer to this log. The log must therefore be declared before
  // the broker that gets the publisher, so that it is destroyed after it.
  DirectHapticsPublisher publisher() {
    return [this](const DirectHapticsPublication& publication) {
      std::string text;
      if (const auto* publish = std::get_if<DirectHapticsPublication::Publish>(&publication.value)) {
        text = "publish";
        for (const auto& [finger, strength] : publish->strengths)
          text += " " + finger + "=" + std::to_string(strength);
        // std::to_string writes a floating-point value with six decimals, so a source time of 2.5
        // is expected as "@2.500000".
        text += " @" + std::to_string(publish->source_time);
      } else {
        text = "clear";
      }
      std::lock_guard lock(mutex);
      entries.push_back(text);
    };
  }
  // Returns a copy made under the lock, so that a comparison isn't disturbed by a publication
  // arriving meanwhile.
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return entries;
  }
};

// Turns each outcome into text with its own prefix. "not delivered" and "transport failed" can
// carry similar messages, and the prefix keeps a refusal apart from a failure of the link.
std::string text_of(const HapticsSendResult& result) {
  return std::visit(
      [](const auto& r) -> std::string {
        using R = std::remove_cvref_t<decltype(r)>;
        if constexpr (std::is_same_v<R, HapticsSendResult::Superseded>) return "superseded";
        if constexpr (std::is_same_v<R, HapticsSendResult::NotDelivered>)
          return "not delivered: " + r.error.message();
        if constexpr (std::is_same_v<R, HapticsSendResult::TransportFailed>) {
          return "transport failed: " + r.error.message();
        }
        if constexpr (std::is_same_v<R, HapticsSendResult::Delivered>) {
          std::string text = "delivered";
          for (const auto& [finger, strength] : r.strengths)
            text += " " + finger + "=" + std::to_string(strength);
          return text;
        }
      },
      result.value);
}

std::string text_of(const HapticsRefreshResult& result) {
  return std::visit(
      [](const auto& r) -> std::string {
        using R = std::remove_cvref_t<decltype(r)>;
        if constexpr (std::is_same_v<R, HapticsRefreshResult::LinkClosed>)
          return "link closed: " + r.error.message();
        if constexpr (std::is_same_v<R, HapticsRefreshResult::NotDelivered>) {
          return "not delivered: " + r.error.message();
        }
        if constexpr (std::is_same_v<R, HapticsRefreshResult::TransportFailed>) {
          return "transport failed: " + r.error.message();
        }
        if constexpr (std::is_same_v<R, HapticsRefreshResult::Refreshed>) return "refreshed";
      },
      result.value);
}

DirectHapticsPublisher quiet_publisher() {
  return [](const DirectHapticsPublication&) {};
}

// Takes the epoch at the moment of the call. A link built afresh for a send is therefore current,
// while one kept in a variable goes stale with the next refresh.
DirectHapticsLink link_of(const DirectBrokerHandle& handle) { return {handle, handle.haptics_epoch()}; }

// Fingers are numbered from 1 on the wire, in the order thumb, index, middle, ring, pinky. So {0,
// 40, 0, 0, 0} is index at 40 and its second line reads "haptic f2 40".
std::vector<std::string> group(std::vector<int> strengths) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < strengths.size(); ++i) {
    lines.push_back("haptic f" + std::to_string(i + 1) + " " + std::to_string(strengths[i]));
  }
  return lines;
}

// The scripted port's writes without their line feeds.
std::vector<std::string> written(const ScriptedPort& port) {
  std::vector<std::string> lines;
  for (std::string line : port.writes()) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

TEST(DirectHaptics, LinesMergeAndTheMap) {
  EXPECT_EQ(haptic_line(2, 40), "haptic f2 40\n");
  // A negative strength is written as it stands: the line builder doesn't limit the value.
  EXPECT_EQ(haptic_line(5, -3), "haptic f5 -3\n");
  struct Case {
    // An absent state is passed as a null pointer below, meaning that nothing is retained; the
    // result is then the request alone.
    std::optional<HapticsStrengths> previous;
    HapticsStrengths request;
    HapticsStrengths merged;
  };
  // The second case drops index because the request sets it to 0, and leaves {"thumb", 10}. The
  // third shows that a new value replaces the retained one and that the merge keeps a name that is
  // no finger, and the last that an empty request changes nothing.
  const std::vector<Case> cases = {
      {std::nullopt, {{"index", 40}}, {{"index", 40}}},
      {HapticsStrengths{{"index", 40}}, {{"thumb", 10}, {"index", 0}}, {{"thumb", 10}}},
      {HapticsStrengths{{"ring", 7}}, {{"ring", 9}, {"palm", 3}}, {{"ring", 9}, {"palm", 3}}},
      {HapticsStrengths{{"thumb", 1}}, {}, {{"thumb", 1}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(merge_haptics_state(c.previous ? &*c.previous : nullptr, c.request), c.merged);
  }
}

TEST(DirectHaptics, ASendWritesFiveLinesPublishesAndRepeatsThemUntilARefresh) {
  GloveSimulator glove;
  PublicationLog log;
  auto endpoint = std::make_unique<SystemSerialEndpoint>(glove.port_path());
  ASSERT_TRUE(endpoint->open().has_value());
  DirectGloveBroker broker = DirectGloveBroker::spawn(std::move(endpoint), log.publisher());
  const DirectBrokerHandle handle = broker.handle();

  EXPECT_EQ(text_of(DirectBrokerHandle::send_haptics(link_of(handle), {{"index", 40}}, 2.5)),
            "delivered index=40");
  // The publication came before the reply.
  EXPECT_EQ(log.taken(), std::vector<std::string>{"publish index=40 @2.500000"});
  const auto one = group({0, 40, 0, 0, 0});
  // Fifteen lines are the send itself and two repeats, which the broker makes without being asked
  // again.
  ASSERT_TRUE(eventually([&] { return glove.host_lines().size() >= 15; }, kDeadline));
  {
    auto lines = glove.host_texts();
    for (std::size_t i = 0; i < 15; ++i) EXPECT_EQ(lines[i], one[i % 5]) << i;
  }

  // Same epoch: merged with what is retained, and a zero removes the finger.
  EXPECT_EQ(text_of(DirectBrokerHandle::send_haptics(link_of(handle), {{"thumb", 10}, {"index", 0}}, 3.0)),
            "delivered thumb=10");
  // Finger 1 at 10 shows that the merged state reached the glove, not just the result handed to
  // the caller.
  EXPECT_TRUE(glove.wait_for_host_line("haptic f1 10", kDeadline));

  EXPECT_EQ(text_of(handle.refresh_haptics(1s)), "refreshed");
  EXPECT_EQ(log.taken().back(), "clear");
  // Waiting for five zero lines at the very end of the list also means that no repeat of the old
  // strengths came after the refresh.
  ASSERT_TRUE(eventually([&] {
    auto lines = glove.host_texts();
    return lines.size() >= 5 &&
           std::vector<std::string>(lines.end() - 5, lines.end()) == group({0, 0, 0, 0, 0});
  }));
  EXPECT_EQ(glove.haptic_strengths(), (std::array<int, 5>{0, 0, 0, 0, 0}));
  // The glove answers its lines in order and none of the haptic ones: once
  // "id" is answered, no stray answer has reached the broker.
  EXPECT_TRUE(handle.request(GloveCommand::Id, "id", 1s));
  DirectBrokerHandle receiving = handle;
  // Empties the queue of the receive side without blocking. Haptic lines get no answer, so any
  // control response there without a request would mean that the exchange had got out of step.
  while (auto code = receiving.queues().traffic.try_recv()) {
    EXPECT_NE(*code, DirectTrafficCode::UnexpectedControlResponse);
  }
  EXPECT_TRUE(broker.shutdown().has_value());
}

TEST(DirectHaptics, ARefreshWritesZerosOnceAndSupersedesOlderLinks) {
  // With false the scripted reads return and the broker keeps making passes; with true its first
  // read would block until the gate is opened.
  auto port = ScriptedPort::make(false);
  PublicationLog log;
  DirectGloveBroker broker = DirectGloveBroker::spawn(port->endpoint(), log.publisher());
  const DirectBrokerHandle handle = broker.handle();

  // Kept across the refresh on purpose, to have a link whose epoch is out of date.
  const DirectHapticsLink old_link = link_of(handle);
  EXPECT_EQ(text_of(DirectBrokerHandle::send_haptics(old_link, {{"index", 40}}, 0.0)), "delivered index=40");
  EXPECT_EQ(text_of(handle.refresh_haptics(1s)), "refreshed");
  // The mark for all later comparisons. It is taken after the refresh is acknowledged, by which
  // time the zeros are written and no strengths are left to repeat.
  const std::size_t before = port->writes().size();
  const auto zeros = written(*port);
  // At least the five lines of the send and five zeros. Repeats may have come in between, so only
  // the lower bound and the last five lines are fixed.
  ASSERT_GE(zeros.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(zeros.end() - 5, zeros.end()), group({0, 0, 0, 0, 0}));
  // The stale link is turned away without a write. Otherwise a sender from before the refresh
  // could switch the motors on again.
  EXPECT_EQ(text_of(DirectBrokerHandle::send_haptics(old_link, {{"ring", 5}}, 0.0)), "superseded");
  // A refresh with nothing retained writes nothing, and clears the topic.
  EXPECT_EQ(text_of(handle.refresh_haptics(1s)), "refreshed");
  // One publication for the send, then one clear for each refresh, including the one that had no
  // strengths to stop.
  EXPECT_EQ(log.taken(), (std::vector<std::string>{"publish index=40 @0.000000", "clear", "clear"}));
  // No re-send: 200 more passes last longer than several re-send periods.
  ASSERT_TRUE(port->wait_for_reads(port->reads_entered() + 200));
  EXPECT_EQ(port->writes().size(), before);

  // A link of the new epoch starts from nothing retained.
  EXPECT_EQ(text_of(DirectBrokerHandle::send_haptics(link_of(handle), {{"ring", 5}}, 0.0)),
            "delivered ring=5");
  auto lines = written(*port);
  ASSERT_GE(lines.size(), before + 5);
  // Compares the five lines right after the mark, not the last five, because the new state is soon
  // repeated and may already have added more.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before),
                                     lines.begin() + static_cast<std::ptrdiff_t>(before + 5)),
            group({0, 0, 0, 5, 0}));
}

TEST(DirectHaptics, AnEpochThatMovedOnStopsTheResendAndIsNotMergedWith) {
  auto port = ScriptedPort::make(false);
  DirectGloveBroker broker = DirectGloveBroker::spawn(port->endpoint(), quiet_publisher());
  const DirectBrokerHandle handle = broker.handle();
  EXPECT_EQ(text_of(DirectBrokerHandle::send_haptics(link_of(handle), {{"index", 40}}, 0.0)),
            "delivered index=40");
  ASSERT_TRUE(eventually([&] { return port->writes().size() >= 10; }));  // re-sent once

  // Raises the shared counter directly, so the broker gets no request and has to notice the change
  // by itself while it still retains index at 40.
  handle.shared()->haptics_epoch.fetch_add(1);  // moved on without a refresh reaching the broker
  // The pass under way may still re-send; the one after it has seen the change.
  ASSERT_TRUE(port->wait_for_reads(port->reads_entered() + 2));
  // Counted after two more passes, so that a repeat already under way is included and the count
  // must stay the same from here on.
  const std::size_t settled = port->writes().size();
  ASSERT_TRUE(port->wait_for_reads(port->reads_entered() + 200));
  EXPECT_EQ(port->writes().size(), settled);

  EXPECT_EQ(text_of(DirectBrokerHandle::send_haptics(link_of(handle), {{"ring", 5}}, 0.0)),
            "delivered ring=5");
  auto lines = written(*port);
  ASSERT_GE(lines.size(), settled + 5);
  // Only ring is set. Had the retained state of the old epoch been merged in, the second line
  // would read 40 instead of 0.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(settled),
                                     lines.begin() + static_cast<std::ptrdiff_t>(settled + 5)),
            group({0, 0, 0, 5, 0}));
}

TEST(DirectHaptics, WhileCalibrationHoldsTheGateNothingIsWrittenAndTheResendWaits) {
  auto port = ScriptedPort::make(false);
  DirectGloveBroker broker = DirectGloveBroker::spawn(port->endpoint(), quiet_publisher());
  const DirectBrokerHandle handle = broker.handle();
  EXPECT_EQ(text_of(DirectBrokerHandle::send_haptics(link_of(handle), {{"pinky", 9}}, 0.0)),
            "delivered pinky=9");
  ASSERT_TRUE(eventually([&] { return port->writes().size() >= 10; }));

  // Taking the gate exclusively waits for a writer that already holds it, so a group of lines is
  // never cut in two by a calibration.
  std::unique_lock calibration(handle.shared()->control_gate);
  // A re-send holds the gate while it writes, so none is under way now.
  const std::size_t held = port->writes().size();
  // A multiple of five proves that the last group was finished before the gate was granted.
  EXPECT_EQ(held % 5, 0u);
  // Asks for a different strength than the retained one, so that the repeat after the release
  // shows which of the two the broker kept.
  EXPECT_EQ(text_of(DirectBrokerHandle::send_haptics(link_of(handle), {{"pinky", 1}}, 0.0)),
            "not delivered: glove control plane is busy");
  ASSERT_TRUE(port->wait_for_reads(port->reads_entered() + 200));
  EXPECT_EQ(port->writes().size(), held);
  calibration.unlock();
  ASSERT_TRUE(eventually([&] { return port->writes().size() >= held + 5; }));
  // Index held + 4 is the fifth line of the first group written after the release. It still
  // carries 9: the refused send with 1 left the retained state alone, and the repeat was merely
  // put off.
  EXPECT_EQ(written(*port)[held + 4], "haptic f5 9");

  calibration.lock();
  const std::uint64_t epoch = handle.haptics_epoch();
  EXPECT_EQ(text_of(handle.refresh_haptics(1s)), "not delivered: glove control plane is busy");
  // The zeros could not be written, yet the epoch moves on. Links taken before the refresh are out
  // of date even when the refresh itself is not delivered.
  EXPECT_EQ(handle.haptics_epoch(), epoch + 1);  // advanced all the same
}

TEST(DirectHaptics, TerminalStoppedAndSilentLinks) {
  {
    auto port = ScriptedPort::make(false);
    DirectGloveBroker broker = DirectGloveBroker::spawn(port->endpoint(), quiet_publisher());
    const DirectBrokerHandle handle = broker.handle();
    // Closes the link for new sends while the broker keeps running, which is why the refresh below
    // is still carried out.
    handle.close_with("stream rollback failed; reconnect required");
    EXPECT_EQ(text_of(DirectBrokerHandle::send_haptics(link_of(handle), {{"index", 40}}, 0.0)),
              "not delivered: glove serial connection closed: stream rollback failed; reconnect required");
    EXPECT_TRUE(port->writes().empty());
    EXPECT_EQ(text_of(handle.refresh_haptics(1s)), "refreshed");  // sent all the same
    EXPECT_TRUE(broker.shutdown().has_value());
    // Only with the broker gone does a refresh find the link closed. The message keeps the reason
    // given first, not the shutdown.
    EXPECT_EQ(text_of(handle.refresh_haptics(1s)),
              "link closed: glove serial connection closed: stream rollback failed; reconnect required");
  }
  {
    // A control time-out fails the link itself: the broker ends as after a
    // failed read, and the loss is reported once.
    auto port = ScriptedPort::make(false);
    DirectGloveBroker broker = DirectGloveBroker::spawn(port->endpoint(), quiet_publisher());
    const DirectBrokerHandle handle = broker.handle();
    // Sets the time-out directly, without sending a command, so the empty write list below stays
    // meaningful.
    handle.mark_control_timeout();
    ASSERT_TRUE(eventually([&] { return handle.transport_failed(); }));
    EXPECT_EQ(
        text_of(DirectBrokerHandle::send_haptics(link_of(handle), {{"index", 40}}, 0.0)),
        "not delivered: glove serial connection closed: control response timed out; reconnect required");
    // Repeated until it holds, as the broker may still be ending and could take a refresh in the
    // meantime.
    EXPECT_TRUE(eventually([&] {
      return text_of(handle.refresh_haptics(1s)) ==
             "link closed: glove serial connection closed: control response timed out; reconnect required";
    }));
    EXPECT_TRUE(port->writes().empty());
    // Taking the failure also clears it: the first caller gets true and the next one false, so
    // that the loss is handled by one party only.
    EXPECT_TRUE(handle.take_transport_failure());
    EXPECT_FALSE(handle.take_transport_failure());
    EXPECT_TRUE(broker.shutdown().has_value());
  }
  {
    auto port = ScriptedPort::make(true);  // the broker's first read never returns
    DirectGloveBroker broker = DirectGloveBroker::spawn(port->endpoint(), quiet_publisher());
    const DirectBrokerHandle handle = broker.handle();
    // Makes sure that the broker is already stuck in its read, so that neither request below can
    // be picked up before its wait runs out.
    ASSERT_TRUE(port->wait_for_reads(1));
    EXPECT_EQ(text_of(DirectBrokerHandle::send_haptics(link_of(handle), {{"index", 40}}, 0.0)),
              "transport failed: device I/O actor haptics acknowledgement timed out");
    EXPECT_EQ(text_of(handle.refresh_haptics(50ms)),
              "transport failed: device I/O actor haptics acknowledgement timed out");
    // Lets the blocked read return, so that the broker can finish when it is destroyed at the end
    // of this block.
    port->open_gate();
  }
}

TEST(DirectHaptics, RequestsOfAnotherGenerationOrPastTheirDeadlineWriteNothing) {
  auto port = ScriptedPort::make(false);
  DirectGloveBroker broker = DirectGloveBroker::spawn(port->endpoint(), quiet_publisher());
  const DirectBrokerHandle handle = broker.handle();
  // Submits a request by hand, because send_haptics gives no control over the generation and the
  // deadline. The epoch is current, so these two values alone decide the outcome.
  auto send_raw = [&](std::uint64_t generation, MonotonicClock::duration deadline) {
    auto [tx, rx] = make_channel<HapticsSendResult>(1);
    EXPECT_TRUE(handle
                    .submit(DirectBrokerRequest{DirectBrokerRequest::Haptics{generation,
                                                                             handle.haptics_epoch(),
                                                                             {{"index", 1}},
                                                                             0.0,
                                                                             MonotonicClock::now() + deadline,
                                                                             std::move(tx)}})
                    .has_value());
    // Waits by a limit of its own, separate from the deadline inside the request. The broker must
    // still answer a request it refuses, and a missing answer shows up as "<no reply>".
    auto reply = rx.recv_until(MonotonicClock::now() + kDeadline);
    return reply ? text_of(*reply) : std::string("<no reply>");
  };
  EXPECT_EQ(send_raw(0, kDeadline), "not delivered: stale device I/O actor generation");
  // The deadline has already passed when the request is submitted. Nothing may be written then,
  // since the caller would have stopped waiting for the outcome.
  EXPECT_EQ(send_raw(handle.generation(), -1ms),
            "not delivered: device I/O actor haptics acknowledgement timed out");
  auto [tx, rx] = make_channel<HapticsRefreshResult>(1);
  ASSERT_TRUE(handle
                  .submit(DirectBrokerRequest{DirectBrokerRequest::HapticsRefresh{
                      handle.generation() + 7, MonotonicClock::now() + kDeadline, std::move(tx)}})
                  .has_value());
  auto reply = rx.recv_until(MonotonicClock::now() + kDeadline);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(text_of(*reply), "not delivered: stale device I/O actor generation");
  EXPECT_TRUE(port->writes().empty());
}

TEST(DirectHaptics, AFailedWriteEndsTheLink) {
  {
    auto port = ScriptedPort::make(false);
    // Set before the broker starts, so the first write of the first send fails and the caller
    // itself gets the error.
    port->fail_writes("gone");
    DirectGloveBroker broker = DirectGloveBroker::spawn(port->endpoint(), quiet_publisher());
    const DirectBrokerHandle handle = broker.handle();
    EXPECT_EQ(text_of(DirectBrokerHandle::send_haptics(link_of(handle), {{"index", 40}}, 0.0)),
              "transport failed: serial write failed: gone");
    // The caller's reply and the end of the link are separate steps, so the flag is waited for
    // instead of read once.
    ASSERT_TRUE(eventually([&] { return handle.transport_failed(); }));
    // The link's error puts its own prefix before the same cause, so "serial write failed" is
    // expected twice.
    EXPECT_EQ(handle.terminal_error()->message(), "glove serial write failed: serial write failed: gone");
  }
  {
    // The re-send fails: the receive side is told, and the link ends.
    auto port = ScriptedPort::make(false);
    DirectGloveBroker broker = DirectGloveBroker::spawn(port->endpoint(), quiet_publisher());
    DirectBrokerHandle handle = broker.handle();
    EXPECT_EQ(text_of(DirectBrokerHandle::send_haptics(link_of(handle), {{"index", 40}}, 0.0)),
              "delivered index=40");
    // Writes start failing only after a delivered send, so the next write is a repeat, for which
    // no caller is waiting.
    port->fail_writes("unplugged");
    auto code = handle.queues().traffic.recv_until(MonotonicClock::now() + kDeadline);
    ASSERT_TRUE(code.has_value());
    // With no caller to return an error to, the failure reaches the receive side as a traffic
    // code, and it must be the first code in the queue.
    EXPECT_EQ(*code, DirectTrafficCode::HapticsRefreshFailed);
    ASSERT_TRUE(eventually([&] { return handle.transport_failed(); }));
    // The extra "haptics refresh failed" tells a failed repeat apart from a failed send, whose
    // message above lacks it.
    EXPECT_EQ(handle.terminal_error()->message(),
              "glove serial write failed: haptics refresh failed: serial write failed: unplugged");
  }
}

}  // namespace
}  // namespace movra
