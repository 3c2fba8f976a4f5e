// Instance creation refused by the glove device preparation: a glove declared
// by its serial number is found on the port another declaration names. The
// C interface reports the preparation's text, and the debug trace of the
// data home holds the glove module's one "glove_connection_failed".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/data_home/testing/temporary_home.hpp"
#include "core/json/reader.hpp"
#include "ffi/state/testing/sdk_modules_access.hpp"
#include "ffi/tests/sdk_errors.hpp"
#include "glove/discovery/run/discover.hpp"
#include "glove/module/glove_module.hpp"
#include "glove/serial/preparation/prepare.hpp"
#include "glove/serial/receiver/testing/simulated_serial_factory.hpp"
#include "glove/serial/testing/glove_simulator.hpp"
#include "movra/movra.h"

namespace movra::ffi {
namespace {

using test_support::last_error_text;

// Every record of `stream` in every debug session of the data home.
std::vector<json::Value> trace_records(const std::filesystem::path& home, const std::string& stream) {
  // The result stays empty when nothing was traced, so the caller decides whether that is a
  // failure.
  std::vector<json::Value> records;
  // The iterator below would throw on a home without a logs directory, so that case returns early.
  if (!std::filesystem::exists(home / "logs")) return records;
  for (const auto& session : std::filesystem::directory_iterator(home / "logs")) {
    // A session without this stream leaves the file unopened; getline then fails at once and the
    // session adds no records.
    std::ifstream in(session.path() / (stream + ".jsonl"), std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      auto record = json::parse(line);
      // The expectation is non-fatal: a line that is not JSON fails the test with its text, and
      // the following lines are still read.
      EXPECT_TRUE(record) << line;
      if (record) records.push_back(std::move(*record));
    }
  }
  return records;
}

TEST(GlovePreparationFailureTest, ASerialNumberOnAnotherDeclarationsPortIsReportedOnceInTheTrace) {
  movra::testing::TemporaryDataHome home("movra-glove-preparation");
  ASSERT_FALSE(home.path().empty());
  movra::testing::GloveSimulatorOptions options;
  // The same serial number stands in the simulator's identity, in the listed port and in the
  // second declaration, which is what leads both declarations to one port.
  options.identity.canonical_sn = "OGM-ONE";
  movra::testing::GloveSimulator wired(options);
  auto lister = std::make_shared<movra::testing::SimulatedPortLister>();
  lister->add({wired.port_path(), "OrvixGlove Max", "OGM-ONE"});
  // The factory keeps its own share of the lister, and the discovery run and the serial factory
  // get the same one, so they see the same single port.
  SdkModulesTestAccess::set_module_factory([lister] {
    SdkModuleSet modules;
    modules.push_back(
        std::make_unique<GloveModule>(make_serial_factory_lock(std::make_unique<SystemSerialFactory>(
                                          lister, system_glove_discovery_run(lister))),
                                      prepare_glove_devices));
    return modules;
  });

  // The first declaration names the port and no serial number, the second the serial number and no
  // port, so the text alone does not show that they collide.
  const std::string config = R"({"devices": [)"
                             R"({"type": "glove", "connection": {"kind": "serial", "port": ")" +
                             wired.port_path() +
                             R"("}}, {"type": "glove", "name": "second",)"
                             R"( "connection": {"kind": "serial", "serial_number": "OGM-ONE"}}],)"
                             R"( "debug": {}})";
  const std::string version = "1.0.0";
  movra_create_args args{};
  args.abi_version = MOVRA_ABI_VERSION;
  args.struct_size = sizeof args;
  // The record holds only pointers and lengths, so config and version are named strings that live
  // past the create call.
  args.config_json = movra_bytes{config.data(), config.size()};
  args.sdk_version = movra_bytes{version.data(), version.size()};
  movra_sdk_handle sdk = 0;
  const movra_status created = movra_sdk_create(&args, &sdk);
  // The factory is put back before the first fatal assertion after the creation; an early return
  // there would otherwise leave it set for later tests.
  SdkModulesTestAccess::set_module_factory({});
  ASSERT_NE(created, MOVRA_STATUS_OK);
  EXPECT_EQ(sdk, 0u);
  const std::string expected =
      "serial port " + wired.port_path() + " is a wired glove and cannot be shared by two declarations";
  EXPECT_NE(last_error_text().find(expected), std::string::npos) << last_error_text();

  std::vector<json::Value> failures;
  for (auto& record : trace_records(home.path(), "diagnostics")) {
    // The search covers the whole serialized record and includes the quotes, so a longer name that
    // merely contains this one does not count.
    if (record.dump().find("\"glove_connection_failed\"") != std::string::npos)
      failures.push_back(std::move(record));
  }
  // This has to be fatal, since failures[0] is read next.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].dump().find("\"target\":\"glove\""), std::string::npos) << failures[0].dump();
  EXPECT_NE(failures[0].dump().find(expected), std::string::npos) << failures[0].dump();
}

}  // namespace
}  // namespace movra::ffi
