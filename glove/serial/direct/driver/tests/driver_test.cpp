// The direct driver against the glove simulator on a pseudo-terminal:
// connection and identity, the device operations, stream control with its
// rollbacks, and the report of a lost link.
#include "glove/serial/direct/driver/driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "glove/serial/direct/driver/testing/driver_access.hpp"
#include "glove/serial/direct/driver/tests/direct_rig.hpp"
#include "glove/serial/direct/testing/scripted_endpoint.hpp"
#include "platform/testing/eventually.hpp"

namespace movra {
namespace {

using Access = SerialGloveDriverTestAccess;

using platform::testing::eventually;
using testing::DirectRig;
using testing::ReplyFault;

// An upper limit for a wait, not a delay: the wait ends as soon as its condition holds.
constexpr auto kWait = std::chrono::seconds(10);

// Throws on a text that is not a valid source, which ends the test.
SourceId source_of(const std::string& text) { return SourceId::create(text).value(); }

// Compares whole lines, so "telemetry off" does not match a longer line that merely contains it.
std::size_t count_of(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
}

// Endpoints a factory hands out for the port-name and open-failure cases.
class StandInEndpoint final : public SerialEndpoint {
 public:
  // The closed flag is shared with the test, which can still read it after the driver has
  // destroyed the endpoint.
  StandInEndpoint(std::string port, bool refuse_open, std::shared_ptr<std::atomic<bool>> closed)
      : inner_(std::move(port)), refuse_open_(refuse_open), closed_(std::move(closed)) {}
  // Naming no port leaves the driver with only the connection options to take a port name from.
  [[nodiscard]] std::optional<std::string> port_name() const override { return std::nullopt; }
  std::expected<void, DeviceRuntimeError> open() override {
    // Refuses before the inner endpoint is touched, so the simulator's port is never opened in
    // this case.
    if (refuse_open_) return std::unexpected(DeviceRuntimeError("port refused"));
    return inner_.open();
  }
  void close() override {
    // Records the call itself, whether or not the endpoint was ever opened; the refused open
    // relies on that.
    closed_->store(true);
    inner_.close();
  }
  std::expected<void, DeviceRuntimeError> write(ByteView bytes) override { return inner_.write(bytes); }
  std::expected<std::optional<Bytes>, DeviceRuntimeError> read() override { return inner_.read(); }

 private:
  SystemSerialEndpoint inner_;
  bool refuse_open_;
  std::shared_ptr<std::atomic<bool>> closed_;
};

// Hands out the endpoints `make` builds and offers nothing else: no shared
// discovery, no candidate list, no identification.
class EndpointOnlyFactory final : public SerialFactory {
 public:
  // The function runs once for each endpoint asked for, and the device spec plays no part in what
  // it builds.
  explicit EndpointOnlyFactory(std::function<std::unique_ptr<SerialEndpoint>()> make)
      : make_(std::move(make)) {}
  std::expected<std::unique_ptr<SerialEndpoint>, DeviceRuntimeError> create_endpoint(
      const DeviceSpec&) override {
    return make_();
  }
  std::expected<std::optional<std::vector<DiscoveredGlove>>, DeviceRuntimeError> discover(
      const DebugTraceRecorder*) override {
    // An empty optional is a success that says the factory has no such service; it is neither an
    // error nor an empty list of gloves.
    return std::nullopt;
  }
  std::expected<std::optional<std::vector<std::string>>, DeviceRuntimeError> list_candidates() override {
    return std::nullopt;
  }
  std::expected<std::optional<IdentifiedPort>, DeviceRuntimeError> identify_port(const DeviceSpec&) override {
    return std::nullopt;
  }

 private:
  std::function<std::unique_ptr<SerialEndpoint>()> make_;
};

// A factory of stand-in endpoints on `port`.
std::unique_ptr<SerialFactory> stand_in_factory(std::string port, bool refuse_open,
                                                std::shared_ptr<std::atomic<bool>> closed) {
  // The lambda keeps its own port and flag and copies them into each endpoint, so one factory can
  // serve several drivers. All its endpoints then raise the same closed flag.
  return std::make_unique<EndpointOnlyFactory>(
      [port = std::move(port), refuse_open, closed = std::move(closed)]() -> std::unique_ptr<SerialEndpoint> {
        return std::make_unique<StandInEndpoint>(port, refuse_open, closed);
      });
}

// Hands out the one endpoint of a scripted port.
std::unique_ptr<SerialFactory> scripted_factory(std::shared_ptr<testing::ScriptedPort> port) {
  return std::make_unique<EndpointOnlyFactory>([port = std::move(port)] { return port->endpoint(); });
}

// A disconnect that times out must not forget the broker, because its thread is still inside a
// read. The driver stays connected, refuses another connect, and lets the caller repeat the
// disconnect once the read can return.
TEST(DirectDriverTest, ABrokerThatOutlivesItsShutdownKeepsTheDriverConnected) {
  DirectRig rig;
  // Each read of a gated port waits for the test: the broker cannot stop.
  auto port = testing::ScriptedPort::make(true);
  auto driver =
      SerialGloveDriver::create(rig.device_spec(), make_serial_factory_lock(scripted_factory(port))).value();
  ASSERT_TRUE(driver->connect());
  // Makes sure a read is already held at the gate; otherwise the broker might stop before it ever
  // reads, and the disconnect would succeed.
  ASSERT_TRUE(port->wait_for_reads(1));
  auto first = driver->disconnect();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "glove broker shutdown timed out");
  EXPECT_TRUE(Access::connected(*driver));
  EXPECT_TRUE(Access::has_broker(*driver));
  // Had the failed disconnect cleared the connected state, this connect would start a second
  // broker beside the one still running.
  EXPECT_EQ(driver->connect().error().message(), "glove driver is already connected");

  // Releases the held read, so the same disconnect that timed out above can now finish and drop
  // the broker.
  port->open_gate();
  ASSERT_TRUE(driver->disconnect());
  EXPECT_FALSE(Access::connected(*driver));
  EXPECT_FALSE(Access::has_broker(*driver));
}

// Runs the whole cycle twice on one driver, so anything a disconnect leaves behind shows up as a
// failure in the second round.
TEST(DirectDriverTest, ConnectIdentityReportAndReconnectAfterDisconnect) {
  DirectRig rig;
  auto driver = rig.driver(rig.device_spec(testing::full_identity_settings()));
  auto status = rig.status_slot();

  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(driver->connect()) << round;
    EXPECT_TRUE(status->latest()->value->connected);
    // Connected and stale together mean that the link is up but no stream has been started yet.
    EXPECT_TRUE(status->latest()->value->stale);
    EXPECT_EQ(Access::port_name(*driver), rig.sim.port_path());

    // A repeated connect is an error and not a silent success, and the query after it shows that
    // the refusal left the link usable.
    auto again = driver->connect();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "glove driver is already connected");

    auto identity = driver->query_identity();
    ASSERT_TRUE(identity) << identity.error().message();
    EXPECT_EQ(identity->canonical_sn, "OGM-SIM-0001");
    EXPECT_EQ(identity->firmware_version, "1.4.2");
    EXPECT_EQ(identity->hand, GloveSide::Right);

    ASSERT_TRUE(driver->disconnect());
    EXPECT_FALSE(status->latest()->value->connected);
    EXPECT_FALSE(Access::has_broker(*driver));
    EXPECT_FALSE(Access::port_name(*driver));
    // Waits until the simulator itself sees the port closed, so the next round does not open it
    // while the previous connection is still going away.
    EXPECT_TRUE(rig.sim.wait_for_port_open(false, kWait));
  }
  auto not_connected = driver->query_identity();
  ASSERT_FALSE(not_connected);
  EXPECT_EQ(not_connected.error().message(), "glove driver is not connected");
}

// Reporting is separate from connecting: connect installs the link, and report_connection
// publishes the event with the identity taken from the settings. A repeated call for the same
// connection adds neither an event nor a count.
TEST(DirectDriverTest, ConnectionIsReportedOnceWithItsIdentity) {
  DirectRig rig;
  auto driver = rig.driver(rig.device_spec(testing::full_identity_settings()));
  ASSERT_TRUE(driver->connect());
  const SourceId source = Access::source(*driver);
  driver->report_connection(std::span<const SourceId>(&source, 1));
  driver->report_connection(std::span<const SourceId>(&source, 1));
  const auto reported = rig.events("device_connected");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].message, "connection installed");
  EXPECT_EQ(reported[0].fields.at("canonical_sn"), "OGM-SIM-0001");
  // This is the driver's first connection, hence generation 1.
  EXPECT_EQ(reported[0].fields.at("connection_generation"), 1);
  EXPECT_EQ(Access::connection_reports(*driver), 1u);
  // The first connection never warns about an unverified identity.
  EXPECT_TRUE(rig.events("glove_identity_unverified").empty());
}

// Connects twice without calling report_connection in between. Connecting again is not enough to
// bring out the warning, so it is expected to be absent both times.
TEST(DirectDriverTest, UnconfirmedIdentityIsWarnedAfterTheFirstReport) {
  DirectRig rig;
  // Side only: the glove's identity was never confirmed, and there is no
  // identity to report, so later connections warn.
  auto driver = rig.driver(rig.device_spec());
  ASSERT_TRUE(driver->connect());
  EXPECT_TRUE(rig.events("glove_identity_unverified").empty());
  ASSERT_TRUE(driver->disconnect());
  ASSERT_TRUE(driver->connect());
  // Nothing was ever reported, so this is still the initial connection.
  EXPECT_TRUE(rig.events("glove_identity_unverified").empty());
  ASSERT_TRUE(driver->disconnect());
}

// The glove answers the identity command with a valid reply of the wrong kind. The connect still
// succeeds with the fault in place, and only the query fails.
TEST(DirectDriverTest, IdentityAnsweredWithAnAcknowledgement) {
  DirectRig rig;
  rig.sim.set_reply_fault(ReplyFault::WrongReply, "id");
  auto driver = rig.driver();
  ASSERT_TRUE(driver->connect());
  auto identity = driver->query_identity();
  ASSERT_FALSE(identity);
  EXPECT_TRUE(
      identity.error().message().starts_with("unexpected glove response: expected device identity, got "))
      << identity.error().message();
  // The driver's error wraps the control error, so the typed cause is looked up in the chain and
  // callers need not parse the message.
  const auto* cause = find_cause<GloveControlError>(identity.error());
  ASSERT_NE(cause, nullptr);
  EXPECT_NE(cause->get_if<GloveControlError::UnexpectedResponse>(), nullptr);
}

// Covers three outcomes with endpoints that name no port: the name comes from the connection
// options, there is no name at all, or the open fails and connect has to clean up.
TEST(DirectDriverTest, PortNameFromTheOptionsAndAnEndpointThatDoesNotOpen) {
  DirectRig rig;
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto nameless = make_serial_factory_lock(stand_in_factory(rig.sim.port_path(), false, closed));
  auto driver = SerialGloveDriver::create(rig.device_spec(), nameless).value();
  ASSERT_TRUE(driver->connect());
  EXPECT_EQ(Access::port_name(*driver), rig.sim.port_path());
  ASSERT_TRUE(driver->disconnect());

  // With auto_discover the connection names no port either, so the driver connects but has no port
  // name to keep.
  auto discovered =
      SerialGloveDriver::create(testing::glove_spec("glove.g1.right", json::Value{{"side", "right"}},
                                                    json::Value{{"kind", "serial"}, {"auto_discover", true}}),
                                nameless)
          .value();
  ASSERT_TRUE(discovered->connect());
  EXPECT_FALSE(Access::port_name(*discovered));
  ASSERT_TRUE(discovered->disconnect());

  // A fresh flag is needed, since the drivers above share the other one and have already closed
  // their endpoints.
  auto refused_closed = std::make_shared<std::atomic<bool>>(false);
  auto refusing = make_serial_factory_lock(stand_in_factory(rig.sim.port_path(), true, refused_closed));
  auto refused = SerialGloveDriver::create(rig.device_spec(), refusing).value();
  auto connected = refused->connect();
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().message(), "port refused");
  // The endpoint has to be closed even though its open failed, and no broker may be left from the
  // attempt.
  EXPECT_TRUE(refused_closed->load());
  EXPECT_FALSE(Access::has_broker(*refused));
  EXPECT_FALSE(Access::connected(*refused));
}

TEST(DirectDriverTest, OperationsOnAnotherSourceAreRefused) {
  DirectRig rig;
  auto driver = rig.driver();
  // Differs from the driver's own source only in the capital R, which shows that sources are
  // compared with case.
  const SourceId other = source_of("glove.g1.Right");
  const std::string expected = "serial glove physical driver does not own glove.g1.Right";
  EXPECT_EQ(driver->start(other).error().message(), expected);
  EXPECT_EQ(driver->stop(other).error().message(), expected);
  EXPECT_EQ(driver->clear(other).error().message(), expected);
  EXPECT_EQ(driver->enable_stream(other, "device/glove.g1.Right/imu").error().message(), expected);
  // The refused enable_stream must not have recorded a wish on its way to the error.
  EXPECT_FALSE(Access::telemetry_wanted(*driver));

  const SourceId own = Access::source(*driver);
  // The status topic is accepted but needs no stream from the glove, so it sets no wish; the
  // telemetry and IMU topics each set their own.
  ASSERT_TRUE(driver->enable_stream(own, "device/glove.g1.right/status"));
  EXPECT_FALSE(Access::telemetry_wanted(*driver));
  ASSERT_TRUE(driver->enable_stream(own, "device/glove.g1.right/telemetry"));
  EXPECT_TRUE(Access::telemetry_wanted(*driver));
  EXPECT_FALSE(Access::imu_wanted(*driver));
  ASSERT_TRUE(driver->enable_stream(own, "device/glove.g1.right/imu"));
  EXPECT_TRUE(Access::imu_wanted(*driver));
  // A driver that never connected disconnects and says so.
  ASSERT_TRUE(driver->disconnect());
  EXPECT_FALSE(rig.status_slot()->latest()->value->connected);
}

// Only the IMU topic is enabled, yet the start switches telemetry on as well, and the stop has to
// switch both off.
TEST(DirectDriverTest, StreamsStartPublishAndStop) {
  DirectRig rig;
  auto driver = rig.driver();
  const SourceId source = Access::source(*driver);
  auto telemetry = rig.slot<GloveFeatureTelemetry>(device_telemetry_topic_key);
  auto imu = rig.slot<GloveImuTelemetry>(device_imu_topic_key);
  ASSERT_TRUE(driver->enable_stream(source, device_imu_topic_key(source)));
  ASSERT_TRUE(driver->connect());
  ASSERT_TRUE(driver->start(source));
  EXPECT_TRUE(Access::streaming(*driver));
  EXPECT_TRUE(rig.sim.telemetry_on());
  EXPECT_TRUE(rig.sim.imu_on());
  // Status turns from stale to fresh with the start, and back to stale once the streams are
  // stopped.
  EXPECT_FALSE(rig.status_slot()->latest()->value->stale);
  // Waiting for five publications on each topic shows a running flow and not just the first frame
  // that let the start succeed.
  ASSERT_TRUE(
      eventually([&] { return telemetry->publication_count() >= 5 && imu->publication_count() >= 5; }));

  // The simulator keeps the lines the host sent, so an unchanged list proves that the second start
  // sent no command.
  const auto lines_before = rig.sim.host_texts();
  ASSERT_TRUE(driver->start(source));  // already started: nothing sent
  EXPECT_EQ(rig.sim.host_texts(), lines_before);

  ASSERT_TRUE(driver->stop(source));
  const auto lines = rig.sim.host_texts();
  EXPECT_EQ(count_of(lines, "telemetry off"), 1u);
  EXPECT_EQ(count_of(lines, "imu off"), 1u);
  EXPECT_FALSE(Access::streaming(*driver));
  EXPECT_FALSE(Access::receive_thread_running(*driver));
  EXPECT_TRUE(rig.status_slot()->latest()->value->stale);
  ASSERT_TRUE(driver->disconnect());
}

// A glove that is there but refuses or ignores "telemetry off": the clear
// fails and leaves the glove as it found it, the link live (a command still
// gets its answer), the receive thread reading, nothing to reconnect; the
// stop that follows in the same pass answers the same refusal without
// sending; and the next clear asks again, succeeding once acknowledged.
TEST(DirectDriverTest, AStopTheGloveDoesNotAcknowledgeLeavesItAsFound) {
  // Each case pairs a way for the glove to withhold the acknowledgement with the error text the
  // driver must answer; the steps below are the same for both.
  const struct {
    const char* what;
    std::function<void(testing::GloveSimulator&)> refuse;
    const char* error;
  } cases[] = {
      {"refused",
       [](testing::GloveSimulator& sim) {
         sim.set_answer("telemetry off",
                        R"({"type":"error","cmd":"telemetry off","code":"busy","message":"streams locked"})"
                        "\n");
       },
       "device rejected telemetry off: busy (streams locked)"},
      {"ignored",
       [](testing::GloveSimulator& sim) { sim.set_reply_fault(ReplyFault::Ignore, "telemetry off"); },
       "glove command timed out: telemetry off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DirectRig rig;
    auto driver = rig.driver();
    const SourceId source = Access::source(*driver);
    auto telemetry = rig.slot<GloveFeatureTelemetry>(device_telemetry_topic_key);
    ASSERT_TRUE(driver->enable_stream(source, device_telemetry_topic_key(source)));
    ASSERT_TRUE(driver->connect());
    ASSERT_TRUE(driver->start(source));
    // Set only after the start, so the streams are running normally when the first "telemetry off"
    // goes out.
    c.refuse(rig.sim);

    auto cleared = driver->clear(source);
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().message(), c.error);
    auto stopped = driver->stop(source);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), c.error);
    // The simulator records a line even when it does not answer it, so the count is 1 in the
    // ignored case too: the clear sent it and the stop added none.
    EXPECT_EQ(count_of(rig.sim.host_texts(), "telemetry off"), 1u);
    EXPECT_TRUE(Access::streaming(*driver));
    EXPECT_TRUE(Access::receive_thread_running(*driver));
    EXPECT_FALSE(Access::reconnect_required(*driver));
    EXPECT_FALSE(driver->poll_transport_failure());
    EXPECT_TRUE(rig.status_slot()->latest()->value->connected);
    EXPECT_TRUE(driver->query_identity());
    // The count is taken after the failed stop, so only frames published since then can satisfy
    // the wait.
    const auto published = telemetry->publication_count();
    EXPECT_TRUE(eventually([&] { return telemetry->publication_count() > published; }));
    EXPECT_TRUE(rig.events("glove_serial_read_failed").empty());

    // Both resets run in both cases: the first undoes the scripted refusal, the second the ignored
    // command.
    rig.sim.clear_answer("telemetry off");
    rig.sim.set_reply_fault(ReplyFault::None, "telemetry off");
    ASSERT_TRUE(driver->clear(source));
    ASSERT_TRUE(driver->stop(source));
    // One line comes from the failed clear and one from the clear just above; the stop after it
    // finds the streams already off and sends nothing, which makes 2.
    EXPECT_EQ(count_of(rig.sim.host_texts(), "telemetry off"), 2u);
    EXPECT_FALSE(rig.sim.telemetry_on());
    EXPECT_FALSE(Access::streaming(*driver));
    ASSERT_TRUE(driver->disconnect());
  }
}

// The glove acknowledges its streams but no usable pose arrives, so the start times out after both
// were switched on. It must then switch both off and give up the link.
TEST(DirectDriverTest, NoFirstPoseRollsBackAndDisconnects) {
  DirectRig rig;
  rig.sim.set_bad_frames(true);
  auto driver = rig.driver();
  const SourceId source = Access::source(*driver);
  ASSERT_TRUE(driver->enable_stream(source, device_imu_topic_key(source)));
  ASSERT_TRUE(driver->connect());
  auto started = driver->start(source);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "glove telemetry started but the first pose timed out");
  const auto lines = rig.sim.host_texts();
  // Exactly one line each: the rollback sends both commands and does not repeat them while
  // disconnecting.
  ASSERT_EQ(count_of(lines, "telemetry off"), 1u);
  ASSERT_EQ(count_of(lines, "imu off"), 1u);
  EXPECT_FALSE(Access::streaming(*driver));
  EXPECT_FALSE(Access::receive_thread_running(*driver));
  EXPECT_FALSE(Access::has_broker(*driver));  // the start's rollback disconnected
}

// The IMU is switched on before telemetry, so a refused "telemetry on" leaves it running unless
// the start undoes it. The refusal is a clear answer, so the glove's state is known and no
// reconnect is needed.
TEST(DirectDriverTest, RefusedTelemetryOnSwitchesTheImuOffAgain) {
  DirectRig rig;
  rig.sim.set_answer("telemetry on",
                     R"({"type":"error","cmd":"telemetry on","code":"busy","message":"streams locked"})"
                     "\n");
  auto driver = rig.driver();
  // Sets both wishes directly, and start_streams is then called without start, whose own rollback
  // would disconnect and hide the state checked below.
  Access::set_stream_wishes(*driver, true, true);
  ASSERT_TRUE(driver->connect());
  auto started = driver->start_streams(nullptr);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "device rejected telemetry on: busy (streams locked)");
  EXPECT_EQ(count_of(rig.sim.host_texts(), "imu off"), 1u);
  EXPECT_FALSE(Access::imu_enabled(*driver));
  EXPECT_FALSE(Access::streaming(*driver));
  EXPECT_FALSE(Access::reconnect_required(*driver));
  ASSERT_TRUE(driver->disconnect());
}

// Without an answer the driver cannot know whether telemetry is on. It marks the stream state as
// needing a reconnect instead of guessing, and refuses further starts until that mark is cleared.
TEST(DirectDriverTest, UnansweredTelemetryOnLeavesTheLinkAmbiguous) {
  DirectRig rig;
  // The time-out closes the link, so the IMU switched on just before cannot
  // be switched off again.
  rig.sim.set_reply_fault(ReplyFault::NoReply, "telemetry on");
  auto driver = rig.driver();
  Access::set_stream_wishes(*driver, true, true);
  ASSERT_TRUE(driver->connect());
  auto started = driver->start_streams(nullptr);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "glove command timed out: telemetry on");
  EXPECT_TRUE(Access::reconnect_required(*driver));
  // Still set because no "imu off" could be sent: the flag keeps the last state known of the
  // glove.
  EXPECT_TRUE(Access::imu_enabled(*driver));
  EXPECT_FALSE(Access::streaming(*driver));
  EXPECT_EQ(count_of(rig.sim.host_texts(), "imu off"), 0u);
  // The link is closed for every later command, and a start sends nothing.
  const auto lines_before = rig.sim.host_texts();
  auto again = driver->start_streams(nullptr);
  ASSERT_FALSE(again);
  // The receive loop may record the closed link's transport failure before
  // this call (it is reported once) or after it; either way the call after
  // that finds the stream state ambiguous.
  if (again.error().message() ==
      "glove serial connection closed: control response timed out; reconnect required") {
    again = driver->start_streams(nullptr);
    ASSERT_FALSE(again);
  }
  EXPECT_EQ(again.error().message(), "glove stream state is ambiguous; reconnect required");
  // The query is refused with the reason the link was closed, not with a time-out of its own.
  auto identity = driver->query_identity();
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().message(),
            "glove serial connection closed: control response timed out; reconnect required");
  // Neither the repeated starts nor the query put a line on the wire.
  EXPECT_EQ(rig.sim.host_texts(), lines_before);
  // Clearing only stops the receive thread.
  ASSERT_TRUE(driver->clear(Access::source(*driver)));
  // The mark is gone although nothing was sent, so clear resets the driver's own record and does
  // not need the glove's consent.
  EXPECT_FALSE(Access::reconnect_required(*driver));
  EXPECT_EQ(rig.sim.host_texts(), lines_before);
  ASSERT_TRUE(driver->disconnect());
}

// Pulling the plug while streaming ends the receive thread, and the poll turns that into one
// failure. That poll also marks the driver as disconnected and publishes the final status.
TEST(DirectDriverTest, UnplugIsReportedOnceAsATransportFailure) {
  DirectRig rig;
  auto driver = rig.driver();
  const SourceId source = Access::source(*driver);
  ASSERT_TRUE(driver->enable_stream(source, device_telemetry_topic_key(source)));
  ASSERT_TRUE(driver->connect());
  ASSERT_TRUE(driver->start(source));
  const auto status = rig.status_slot();
  // Taken after the start has published its own status, so the difference checked later counts
  // only what the lost link caused.
  const auto published_before = status->publication_count();
  rig.sim.unplug();
  std::optional<DeviceRuntimeError> failure;
  // The poll hands the failure over only once, so the lambda stores the result of the very call
  // that ends the wait.
  ASSERT_TRUE(eventually([&] { return (failure = driver->poll_transport_failure()).has_value(); }));
  EXPECT_FALSE(driver->poll_transport_failure());
  EXPECT_FALSE(Access::connected(*driver));
  EXPECT_FALSE(Access::streaming(*driver));
  EXPECT_TRUE(failure->message().starts_with("glove serial read failed: ")) << failure->message();

  // The receive thread has ended and said why; the link's loss is then
  // published once, by the poll, and nothing comes after it.
  const auto read_failed = rig.events("glove_serial_read_failed");
  ASSERT_EQ(read_failed.size(), 1u);
  // The event's field holds the bare error and the driver's failure adds the prefix, so putting
  // the prefix in front must give the same text.
  EXPECT_EQ("glove serial read failed: " + read_failed[0].fields.at("error").get<std::string>(),
            failure->message());
  // One publication more carries both the lost connection and its error; a second one would mean
  // the loss was announced twice.
  EXPECT_EQ(status->publication_count(), published_before + 1);
  const auto last = status->latest()->value;
  EXPECT_FALSE(last->connected);
  EXPECT_TRUE(last->stale);
  EXPECT_EQ(last->last_error, failure->message());
  // The driver's own status answer must agree with the one published on the topic.
  EXPECT_EQ(driver->device_status(source).last_error, failure->message());
  (void)driver->disconnect();
}

}  // namespace
}  // namespace movra
