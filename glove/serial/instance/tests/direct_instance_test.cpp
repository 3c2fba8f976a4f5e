// A glove attached straight to a port inside a running SDK instance: its
// connection is reported once with its identity, an unplug is published as
// a lost link, a replug is adopted as the next connection generation, and
// the debug session lists the glove among its devices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "glove/serial/discovery/ports.hpp"
#include "glove/serial/instance/tests/instance_rig.hpp"
#include "glove/serial/testing/glove_simulator.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra {
namespace {

std::vector<std::string> keys_of(const json::Object& fields) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : fields) keys.push_back(key);
  return keys;
}

TEST(DirectInstanceTest, AConnectionIsReportedPerGenerationAndAnUnplugIsPublishedAsALostLink) {
  testing::GloveSimulator sim;
  testing::SerialInstanceRig rig;
  rig.add_port(sim.port_path(), "OrvixGlove Max");
  auto running = rig.run(R"({"devices": [{"type": "glove", "side": "right", "connection": )"
                         R"({"kind": "serial", "port": ")" +
                         sim.port_path() + R"("}}], "debug": {}})");
  ASSERT_TRUE(running) << running.error();

  const auto first = rig.events("device_connected");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].message, "connection installed");
  EXPECT_EQ(keys_of(first[0].fields),
            (std::vector<std::string>{"canonical_sn", "connection_generation", "device_type",
                                      "firmware_version", "hand", "hand_source", "model", "port", "reason",
                                      "source", "transport_type"}));
  EXPECT_EQ(first[0].fields.at("canonical_sn"), "OGM-SIM-0001");
  EXPECT_EQ(first[0].fields.at("connection_generation"), 1);
  EXPECT_EQ(first[0].fields.at("port"), sim.port_path());
  EXPECT_EQ(first[0].fields.at("reason"), "initial_connect");
  EXPECT_EQ(first[0].fields.at("transport_type"), "serial");
  ASSERT_TRUE(first[0].source);
  const std::string source = *first[0].source;
  EXPECT_EQ(first[0].fields.at("source"), source);
  EXPECT_TRUE(rig.status(source)->value->connected);

  sim.unplug();
  ASSERT_TRUE(rig.until([&] { return !rig.status(source)->value->connected; }));
  const auto lost = rig.status(source)->value;
  ASSERT_TRUE(lost->last_error);
  EXPECT_TRUE(lost->last_error->starts_with("glove serial read failed: ")) << *lost->last_error;
  EXPECT_TRUE(lost->stale);

  sim.replug();
  ASSERT_TRUE(rig.until([&] { return rig.events("device_connected").size() == 2; }));
  const auto second = rig.events("device_connected")[1];
  EXPECT_EQ(second.fields.at("connection_generation"), 2);
  EXPECT_EQ(second.fields.at("reason"), "reconnect");
  ASSERT_TRUE(rig.until([&] { return rig.status(source)->value->connected; }));
  EXPECT_EQ(rig.status(source)->value->reconnect_count, 1u);
  EXPECT_FALSE(rig.status(source)->value->last_error);

  rig.close();
  const json::Value summary = rig.debug_summary();
  ASSERT_TRUE(summary.contains("devices")) << summary.dump();
  ASSERT_EQ(summary["devices"].size(), 1u) << summary.dump();
  const json::Value& device = summary["devices"][0];
  EXPECT_EQ(device["event"], "device_connected");
  EXPECT_EQ(device["source"], source);
  EXPECT_EQ(device["connection_count"], 2);
}

// A machine whose sysfs has no terminals (a chroot, some containers) lists
// no port, and a glove named by its port still starts.
TEST(DirectInstanceTest, AnExplicitPortStartsWithoutTerminalsInSysfs) {
  platform::testing::TemporaryFolder sysfs;
  testing::GloveSimulator sim;
  testing::SerialInstanceRig rig(std::make_shared<SystemSerialPortLister>(sysfs.path()));
  auto running = rig.run(R"({"devices": [{"type": "glove", "side": "right", "connection": )"
                         R"({"kind": "serial", "port": ")" +
                         sim.port_path() + R"("}}]})");
  ASSERT_TRUE(running) << running.error();
  ASSERT_EQ(rig.events("device_connected").size(), 1u);
}

}  // namespace
}  // namespace movra
