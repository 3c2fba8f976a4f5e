// Control requests through the direct broker's handle against the glove
// simulator: the answer, the two gates, and a time-out that makes the link
// terminal for every later request.
#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "glove/serial/direct/broker/broker.hpp"
#include "glove/serial/direct/tests/waits.hpp"
#include "glove/serial/testing/glove_simulator.hpp"

namespace movra {
namespace {

using namespace std::chrono_literals;
using testing::GloveSimulator;
using testing::ReplyFault;

// Long enough for the simulator to answer, and also the time the tests with a missing or
// unreadable reply may spend waiting.
constexpr auto kTimeout = 1s;
using direct_test::kDeadline;

// Names only the kind of a good reply. Tests that care about its content read it with get_if.
std::string text_of(const DirectControlReply& reply) {
  return reply ? "ok " + std::string(to_text(reply->kind())) : reply.error().message();
}

// A broker spawned with a publisher runs as a live link, one spawned without as a probe. The
// difference shows when the input is only noise: the probe reports a malformed response. The
// broker owns the endpoint from here on.
DirectGloveBroker spawn_on(const GloveSimulator& glove, bool live = true) {
  auto endpoint = std::make_unique<SystemSerialEndpoint>(glove.port_path());
  EXPECT_TRUE(endpoint->open().has_value());
  if (!live) return DirectGloveBroker::spawn(std::move(endpoint));
  return DirectGloveBroker::spawn(std::move(endpoint),
                                  DirectHapticsPublisher([](const DirectHapticsPublication&) {}));
}

TEST(DirectBrokerHandle, IdReturnsTheIdentity) {
  GloveSimulator glove;
  DirectGloveBroker broker = spawn_on(glove);
  const DirectBrokerHandle handle = broker.handle();
  auto reply = handle.request(GloveCommand::Id, "id", kTimeout);
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->get_if<GloveDeviceInfo>()->canonical_sn, "OGM-SIM-0001");
  EXPECT_FALSE(handle.is_terminal());
}

// Follows one unanswered command through to its effect on the link: the caller that waited gets
// the time-out itself, and later callers get the terminal error recorded because of it.
TEST(DirectBrokerHandle, AControlTimeoutMakesEveryLaterRequestFail) {
  GloveSimulator glove;
  // Only "imu on" stays unanswered. The simulator would still answer the commands tried later, so
  // their failure must come from the link's own state.
  glove.set_reply_fault(ReplyFault::NoReply, "imu on");
  DirectGloveBroker broker = spawn_on(glove);
  const DirectBrokerHandle handle = broker.handle();
  // Copied before the time-out, to show that copies share one terminal state rather than each
  // keeping the state at the moment of copying.
  const DirectBrokerHandle other_copy = handle;

  EXPECT_EQ(text_of(handle.request(GloveCommand::ImuOn, "imu on", kTimeout)),
            "glove command timed out: imu on");
  EXPECT_TRUE(other_copy.is_terminal());
  for (GloveCommand command : {GloveCommand::Id, GloveCommand::TelemetryOn}) {
    EXPECT_EQ(text_of(other_copy.request(command, wire_name(command), kTimeout)),
              "glove serial connection closed: control response timed out; reconnect required");
  }
  // The simulator notes its input on its own side of the port, so the line must have arrived there
  // before the list is compared.
  ASSERT_TRUE(glove.wait_for_host_line("imu on", kDeadline));
  EXPECT_TRUE(broker.shutdown().has_value());
  std::vector<std::string> written;
  for (const auto& line : glove.host_lines()) written.push_back(line.text);
  EXPECT_EQ(written, std::vector<std::string>{"imu on"});  // nothing sent after the time-out
}

TEST(DirectBrokerHandle, AFactoryDataChunkIsAnsweredByTheGlove) {
  GloveSimulator glove;
  DirectGloveBroker broker = spawn_on(glove);
  auto reply =
      broker.handle().request(GloveCommand::FactoryData,
                              glove_command_line(GloveCommand::FactoryData, "ticket 0 QUJDRA=="), kTimeout);
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  // The glove names the command as "factory data", without the field, offset or chunk that were
  // sent, and the reply must still be matched to the request.
  EXPECT_EQ(*reply->get_if<GloveCommandResponse>(),
            (GloveCommandResponse{"factory data", true, std::nullopt}));
}

TEST(DirectBrokerHandle, HeldGatesMakeARequestBusyAtOnce) {
  GloveSimulator glove;
  DirectGloveBroker broker = spawn_on(glove);
  const DirectBrokerHandle handle = broker.handle();
  {
    // The gate is the one a calibration holds for its whole transaction. A request must give up at
    // once rather than wait, so the long time-out passed here plays no part.
    std::unique_lock factory_calibration(handle.shared()->control_gate);
    EXPECT_EQ(text_of(handle.request(GloveCommand::Id, "id", kTimeout)), "glove control plane is busy");
  }
  {
    // The second gate covers a single exchange. It is held while the first one is free, so the
    // refusal can only come from this lock.
    auto exchange_in_progress = handle.shared()->control_lock.lock("test control lock poisoned");
    EXPECT_EQ(text_of(handle.request(GloveCommand::Id, "id", kTimeout)), "glove control plane is busy");
  }
  // Busy is a passing state: unlike a time-out it leaves the link usable, and the same request
  // succeeds once both locks are released.
  EXPECT_FALSE(handle.is_terminal());
  EXPECT_EQ(text_of(handle.request(GloveCommand::Id, "id", kTimeout)), "ok DeviceInfo");
}

TEST(DirectBrokerHandle, AProbeThatReadsOnlyNoiseReportsAMalformedResponse) {
  GloveSimulator glove;
  glove.set_reply_fault(ReplyFault::Garbage, "id");
  // Spawned without a publisher. The caller learns that something was read but made no sense,
  // instead of a plain time-out, and the probe's link is terminal afterwards.
  DirectGloveBroker probe = spawn_on(glove, false);
  EXPECT_EQ(text_of(probe.handle().request(GloveCommand::Id, "id", kTimeout)),
            "malformed glove response: malformed glove stream frame");
  EXPECT_TRUE(probe.handle().is_terminal());
}

TEST(DirectBrokerHandle, AStoppedBrokerReportsItsTerminalState) {
  GloveSimulator glove;
  DirectGloveBroker broker = spawn_on(glove);
  const DirectBrokerHandle handle = broker.handle();
  EXPECT_TRUE(broker.shutdown().has_value());
  EXPECT_EQ(text_of(handle.request(GloveCommand::Id, "id", kTimeout)),
            "glove serial connection closed: broker shutdown");
  handle.close_with("another reason");  // an error already recorded stays
  // The first recorded reason wins, so later callers see why the link really ended and not the
  // last attempt to close it.
  EXPECT_EQ(handle.terminal_or_stopped().message(), "glove serial connection closed: broker shutdown");
}

}  // namespace
}  // namespace movra
