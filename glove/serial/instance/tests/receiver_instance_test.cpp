// A receiver with a left and a right glove inside an SDK instance: an
// unplug takes both gloves down with the loss, a replug brings both streams
// back with reconnect reports (for gloves declared by port and for gloves
// declared automatically), and another serial number is refused and tried
// again until the right receiver returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "glove/serial/instance/tests/instance_rig.hpp"
#include "glove/serial/receiver/testing/receiver_simulator.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra {
namespace {

constexpr const char* kSerial = "0123456789ABCDEF";
constexpr const char* kRight = "glove.R1.right";
constexpr const char* kLeft = "glove.L1.left";

testing::ReceiverSimulatorOptions two_gloves(const std::filesystem::path& link = {}) {
  testing::ReceiverSimulatorOptions options;
  options.serial_number = kSerial;
  options.routes = {{.name = "R1", .side = GloveSide::Right, .stream_id = 1},
                    {.name = "L1", .side = GloveSide::Left, .stream_id = 2}};
  options.snapshot_rate_hz = 100.0;
  options.link_path = link;
  return options;
}

// Both gloves declared on `connection`, one per side.
std::string config_on(const std::string& connection, bool debug = false) {
  return R"({"devices": [{"type": "glove", "side": "right", "connection": )" + connection +
         R"(}, {"type": "glove", "side": "left", "connection": )" + connection + "}]" +
         (debug ? R"(, "debug": {}})" : "}");
}

std::string port_connection(const std::string& port) {
  return R"({"kind": "serial", "port": ")" + port + R"("})";
}

constexpr const char* kAutomatic = R"({"kind": "serial", "auto_discover": true})";

class ReceiverInstanceTest : public ::testing::Test {
 protected:
  // Both gloves stream, and were each reported once.
  void expect_streaming() {
    const auto right = rig_.poses(kRight);
    const auto left = rig_.poses(kLeft);
    EXPECT_TRUE(rig_.until([&] { return rig_.poses(kRight) > right + 3 && rig_.poses(kLeft) > left + 3; }));
  }

  // Unplugged: both gloves say so, with the one loss text.
  void expect_both_lost() {
    ASSERT_TRUE(rig_.until([&] {
      const auto right = rig_.status(kRight);
      const auto left = rig_.status(kLeft);
      return right && left && !right->value->connected && !left->value->connected;
    }));
    const auto right = rig_.status(kRight)->value;
    const auto left = rig_.status(kLeft)->value;
    ASSERT_TRUE(right->last_error);
    EXPECT_FALSE(right->last_error->empty());
    EXPECT_EQ(left->last_error, right->last_error);
  }

  // Back: one receiver and two peer reconnect reports, both streams, and a
  // reconnect counted on each glove.
  void expect_reconnected() {
    ASSERT_TRUE(rig_.until([&] {
      return rig_.count("receiver_connected", "reconnect") == 1 &&
             rig_.count("glove_peer_connected", "reconnect") == 2;
    }));
    expect_streaming();
    for (const char* source : {kRight, kLeft}) {
      const auto status = rig_.status(source)->value;
      EXPECT_TRUE(status->connected) << source;
      EXPECT_EQ(status->reconnect_count, 1u) << source;
    }
  }

  platform::testing::TemporaryFolder folder_;
  testing::SerialInstanceRig rig_;
};

TEST_F(ReceiverInstanceTest, AnUnplugTakesBothGlovesDownAndAReplugBringsBothBack) {
  testing::ReceiverSimulator sim(two_gloves(folder_.path() / "receiver"));
  rig_.add_port(sim.port_path(), "Movra Receiver");
  auto running = rig_.run(config_on(port_connection(sim.port_path()), /*debug=*/true));
  ASSERT_TRUE(running) << running.error();
  expect_streaming();
  EXPECT_EQ(rig_.count("receiver_connected", "initial_connect"), 1u);
  EXPECT_EQ(rig_.count("glove_peer_connected", "initial_connect"), 2u);

  sim.unplug();
  expect_both_lost();
  sim.replug();
  expect_reconnected();
  EXPECT_TRUE(sim.streaming("R1") && sim.streaming("L1"));

  // The session lists the receiver and both gloves at their latest generation.
  rig_.close();
  const json::Value summary = rig_.debug_summary();
  ASSERT_TRUE(summary.contains("devices")) << summary.dump();
  std::vector<std::string> listed;
  for (const auto& device : summary["devices"]) {
    listed.push_back(device["event"].get<std::string>() + ":" + device["source"].get<std::string>() + "@" +
                     std::to_string(device["connection_count"].get<std::uint64_t>()));
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"glove_peer_connected:glove.L1.left@2",
                                              "glove_peer_connected:glove.R1.right@2",
                                              std::string("receiver_connected:receiver:") + kSerial + "@2"}));
}

// The automatic declarations take the shared discovery and the planner; the
// prepared gloves then name the receiver's port, so recovery looks there.
TEST_F(ReceiverInstanceTest, AutomaticallyDeclaredGlovesComeBackWithTheirReceiver) {
  testing::ReceiverSimulator sim(two_gloves(folder_.path() / "receiver"));
  rig_.add_port("/dev/not-a-receiver", "OrvixGlove Max");
  rig_.add_port(sim.port_path(), "Movra Receiver");
  auto running = rig_.run(config_on(kAutomatic));
  ASSERT_TRUE(running) << running.error();
  expect_streaming();

  sim.unplug();
  expect_both_lost();
  sim.replug();
  expect_reconnected();
}

TEST_F(ReceiverInstanceTest, AnotherSerialNumberIsRefusedAndTheAttemptsGoOn) {
  testing::ReceiverSimulator sim(two_gloves(folder_.path() / "receiver"));
  rig_.add_port(sim.port_path(), "Movra Receiver");
  auto running = rig_.run(config_on(port_connection(sim.port_path())));
  ASSERT_TRUE(running) << running.error();
  expect_streaming();

  sim.unplug();
  expect_both_lost();
  sim.replug("FEDCBA9876543210");
  ASSERT_TRUE(rig_.until([&] { return rig_.events("receiver_identity_mismatch").size() >= 2; }));
  const auto mismatch = rig_.events("receiver_identity_mismatch").front();
  EXPECT_EQ(mismatch.message, "receiver identity changed from 0123456789ABCDEF to FEDCBA9876543210");
  EXPECT_FALSE(rig_.status(kRight)->value->connected);
  EXPECT_EQ(rig_.count("receiver_connected", "reconnect"), 0u);

  sim.unplug();
  sim.replug(kSerial);
  expect_reconnected();
}

}  // namespace
}  // namespace movra
