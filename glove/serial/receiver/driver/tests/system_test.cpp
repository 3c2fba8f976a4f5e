// The receiver driver inside a robot system, driven by the core's lifecycle
// and connection processing: an unplug takes both gloves down with the
// loss, and a replug brings both streams back with reconnect reports.
#include <gtest/gtest.h>

#include "core/system/connection_events.hpp"
#include "core/system/lifecycle.hpp"
#include "core/system/testing/lifecycle_rig.hpp"
#include "glove/serial/receiver/driver/testing/driver_access.hpp"
#include "glove/serial/receiver/driver/tests/driver_fixture.hpp"

namespace movra::receiver_driver_test {
namespace {

using Access = ReceiverPhysicalDriverTestAccess;

// Runs the real driver under the core's own lifecycle. The test never calls the driver's recovery
// methods: after the unplug it calls process_connection_events repeatedly, and that must take up
// the loss, run the recovery and restart the streams.
TEST(ReceiverSystemTest, AnUnplugDisconnectsBothGlovesAndAReplugBringsBothStreamsBack) {
  platform::testing::TemporaryFolder folder;
  testing::ReceiverSimulatorOptions options = two_gloves();
  options.link_path = folder.path() / "receiver";
  testing::ReceiverSimulator sim(options);
  // Ownership passes to factory_lock below. The raw pointer serves to add the port first.
  auto* factory = new testing::SimulatedSerialFactory();
  factory->add_port({sim.port_path(), "Movra Receiver", std::nullopt});
  auto factory_lock = make_serial_factory_lock(std::unique_ptr<SerialFactory>(factory));

  movra::testing::LifecycleRig rig;
  auto hub = std::make_shared<DiagnosticsHub>(DiagnosticsHub::create(rig.buffer));
  const auto device = receiver_device(R"("port": ")" + sim.port_path() + "\"");
  auto made = ReceiverPhysicalDriver::create("rx1", kSerial, device, device, both_routes(), factory_lock);
  ASSERT_TRUE(made);
  // Taken before the driver is moved into the system, so that the test can still read its status.
  // It is valid as long as the system keeps the driver.
  ReceiverPhysicalDriver* driver = made->get();
  const auto sources = movra::testing::LifecycleRig::ids({"glove.a.right", "glove.a.left"});
  for (const auto& s : sources) {
    driver->attach_runtime(
        s, DeviceRuntimeContext{.topic_buffer = rig.buffer, .diagnostics = hub, .debug_trace = nullptr});
  }
  // Hands over the one prepared driver, so it can serve a single call: a second would return null.
  // The build below declares one physical device for both gloves.
  rig.make_driver = [&](const std::string&, std::shared_ptr<movra::testing::FakeDriverScript>) {
    return std::unique_ptr<PhysicalDriver>(std::move(*made));
  };
  rig.build({{"receiver", {"glove.a.right", "glove.a.left"}}});
  ASSERT_TRUE(lifecycle::connect(rig.sys(), sources));
  ASSERT_TRUE(lifecycle::start(rig.sys(), sources));
  EXPECT_TRUE(sim.streaming("R1") && sim.streaming("L1"));

  auto count = [&](const std::string& code, const std::string& reason) {
    std::size_t n = 0;
    for (const auto& event : hub->retained_events()) {
      const auto& fields = event->value->fields;
      // The contains check comes first because `at` throws for a missing key, and not every event
      // need have a reason.
      n += event->value->code == code && fields.contains("reason") && fields.at("reason") == reason;
    }
    return n;
  };
  EXPECT_EQ(count("receiver_connected", "initial_connect"), 1U);
  EXPECT_EQ(count("glove_peer_connected", "initial_connect"), 2U);

  sim.unplug();
  ASSERT_TRUE(eventually([&] {
    auto lost = connection_events::process_connection_events(rig.sys());
    // Both gloves must be reported lost by the same call, since they share one receiver.
    return lost && lost->size() == 2;
  }));
  for (const auto& s : sources) {
    const auto status = driver->device_status(s);
    EXPECT_FALSE(status.connected);
    ASSERT_TRUE(status.last_error);
    EXPECT_FALSE(status.last_error->empty());
  }

  sim.replug();
  ASSERT_TRUE(eventually([&] {
    (void)connection_events::process_connection_events(rig.sys());
    // The result of each call is ignored, and the started sources decide when the wait ends.
    return rig.sys().started_sources().size() == 2;
  }));
  // Exact counts show that repeated processing does not repeat the reports.
  EXPECT_EQ(count("receiver_connected", "reconnect"), 1U);
  EXPECT_EQ(count("glove_peer_connected", "reconnect"), 2U);
  EXPECT_TRUE(eventually([&] { return sim.streaming("R1") && sim.streaming("L1"); }));
  for (const auto& s : sources) EXPECT_TRUE(driver->device_status(s).connected);

  ASSERT_TRUE(lifecycle::stop(rig.sys(), sources));
  // Stopping both gloves also closes the receiver connection, without a separate disconnect.
  EXPECT_FALSE(Access::connected(*driver));
}

}  // namespace
}  // namespace movra::receiver_driver_test
