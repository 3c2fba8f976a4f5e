// The test seam of the discovery C test: three gloves simulated on
// pseudo-terminals whose port links sit side by side in one temporary
// folder, listed to the library's discovery as USB gloves would be.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "ffi/api/glove/testing/discovery_access.hpp"
#include "glove/serial/receiver/testing/simulated_serial_factory.hpp"
#include "glove/serial/testing/glove_simulator.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace {

struct Rig {
  movra::platform::testing::TemporaryFolder folder{"movra-c-discovery"};
  std::vector<std::unique_ptr<movra::testing::GloveSimulator>> gloves;
  std::vector<std::string> ports;
};

std::unique_ptr<Rig>& rig() {
  static std::unique_ptr<Rig> instance;
  return instance;
}

}  // namespace

// Starts the gloves "a" (left, OGM-SIM-A), "b" (right, OGM-SIM-B) and "c"
// (right, OGM-SIM-C) and lists their ports to discovery.
extern "C" void test_discovery_start(void) {
  rig() = std::make_unique<Rig>();
  auto lister = std::make_shared<movra::testing::SimulatedPortLister>();
  for (const char* name : {"a", "b", "c"}) {
    movra::testing::GloveSimulatorOptions options;
    options.link_path = rig()->folder.path() / (std::string("glove-") + name);
    options.identity.canonical_sn = std::string("OGM-SIM-") + static_cast<char>(name[0] - 'a' + 'A');
    options.identity.hand = name[0] == 'a' ? movra::GloveSide::Left : movra::GloveSide::Right;
    rig()->gloves.push_back(std::make_unique<movra::testing::GloveSimulator>(options));
    rig()->ports.push_back(rig()->gloves.back()->port_path());
    lister->add({rig()->ports.back(), "OrvixGlove Max", std::nullopt});
  }
  movra::ffi::GloveDiscoveryTestAccess::set_port_lister(lister);
}

// The port path of glove `index` (0 to 2), valid until the stop.
extern "C" const char* test_discovery_port(int index) {
  return rig()->ports.at(static_cast<std::size_t>(index)).c_str();
}

// How many "id" requests glove `index` has been sent.
extern "C" std::size_t test_discovery_id_requests(int index) {
  std::size_t count = 0;
  for (const auto& line : rig()->gloves.at(static_cast<std::size_t>(index))->host_lines()) {
    if (line.text == "id") ++count;
  }
  return count;
}

// Whether glove `index` logged `line` within `milliseconds`.
extern "C" int test_discovery_wait_for_line(int index, const char* line, long milliseconds) {
  return rig()->gloves.at(static_cast<std::size_t>(index))
                 ->wait_for_host_line(line, std::chrono::milliseconds(milliseconds))
             ? 1
             : 0;
}

// Discovery lists no port at all.
extern "C" void test_discovery_list_nothing(void) {
  movra::ffi::GloveDiscoveryTestAccess::set_port_lister(
      std::make_shared<movra::testing::SimulatedPortLister>());
}

extern "C" void test_discovery_stop(void) {
  movra::ffi::GloveDiscoveryTestAccess::set_port_lister(nullptr);
  rig().reset();
}
