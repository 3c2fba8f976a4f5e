// The "glove_identity_resolved" records written once the system is built,
// read back from a debug trace session in a temporary data home.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "glove/serial/preparation/direct.hpp"
#include "glove/serial/preparation/tests/fixture.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra {
namespace {

using testing::parse_json;

// Parses one JSON record per line. A file that cannot be opened gives an empty vector, which the
// test then catches through its record count.
std::vector<json::Value> records_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<json::Value> records;
  for (std::string line; std::getline(in, line);) records.push_back(parse_json(line));
  return records;
}

// Feeds seven declarations to the emitter and expects two records, for the enabled serial gloves
// that have both a port and a side. The first carries a serial number and is reported as verified;
// the second has only its configured side and is still recorded, but with a reason.
TEST(GloveIdentityResolved, OneRecordPerEnabledSerialGloveWithPortAndSide) {
  // Declared before the recorder and so destroyed after it: the folder outlasts whatever the
  // recorder still does in it.
  platform::testing::TemporaryFolder home;
  const auto recorder = DebugTraceRecorder::create(DebugConfig{}, home.path());
  std::vector<DeviceSpec> devices;
  for (
      const char* text :
      {// verified, with its whole identity
       R"({"type": "glove", "source": "glove.OGM-1.left", "connection": {"kind": "serial", "port": "/dev/a"},
               "settings": {"side": "left", "canonical_sn": "OGM-1", "device_type": "glove",
                            "model": "OrvixGlove Max", "firmware_version": "1.4.2", "hand_source": "factory"}})",
       // the configured identity
       R"({"type": "glove", "source": "glove.g.right", "connection": {"kind": "serial", "port": "/dev/b"},
               "settings": {"side": "right"}})",
       // skipped: disabled, external, without a port, without a side, another type
       R"({"type": "glove", "source": "glove.d.left", "enabled": false,
               "connection": {"kind": "serial", "port": "/dev/c"}, "settings": {"side": "left"}})",
       R"({"type": "glove", "source": "glove.e.left", "connection": {"kind": "external"},
               "settings": {"side": "left"}})",
       R"({"type": "glove", "source": "glove.f.left", "connection": {"kind": "serial", "auto_discover": true},
               "settings": {"side": "left"}})",
       R"({"type": "glove", "source": "glove.h.~", "connection": {"kind": "serial", "port": "/dev/h"},
               "settings": {}})",
       R"({"type": "robot", "source": "robot.r", "connection": {"kind": "serial", "port": "/dev/r"},
               "settings": {"side": "left"}})"}) {
    // Each declaration has to parse here, otherwise a missing record would say nothing about what
    // the emitter skips.
    auto device_spec = DeviceSpec::from_value(parse_json(text));
    ASSERT_TRUE(device_spec) << device_spec.error().message();
    devices.push_back(std::move(*device_spec));
  }

  emit_glove_identity_resolved(devices, recorder);
  // Lets the recorder finish its pending work; reading the file earlier could miss records.
  recorder.wait_idle();

  std::vector<json::Value> resolved;
  for (auto& record : records_of(recorder.runtime()->directory / "system.jsonl")) {
    if (record["event"] == "glove_identity_resolved") resolved.push_back(std::move(record));
  }
  // Stops the test on a wrong count, because both entries are indexed below.
  ASSERT_EQ(resolved.size(), 2U);
  const std::string dump0 = resolved[0].dump();
  const std::string dump1 = resolved[1].dump();
  // Fragments are searched in the dumped text, so the order of keys does not matter, but the dump
  // must have no space after a colon.
  for (const char* part :
       {R"("source":"glove.OGM-1.left")", R"("canonical_sn":"OGM-1")", R"("model":"OrvixGlove Max")",
        R"("identity_verified":true)", R"("port":"/dev/a")"}) {
    EXPECT_NE(dump0.find(part), std::string::npos) << part << " in " << dump0;
  }
  for (const char* part :
       {R"("reason":"identity_unverified")", R"("identity_verified":false)", R"("side":"right")"}) {
    EXPECT_NE(dump1.find(part), std::string::npos) << part << " in " << dump1;
  }
  // An unverified record leaves the key out altogether instead of writing it as null or empty.
  EXPECT_EQ(dump1.find("canonical_sn"), std::string::npos) << dump1;
}

}  // namespace
}  // namespace movra
