// The test seam of the glove device C test: two gloves, each on its own
// pseudo-terminal, reached by the C program only by their port paths
// through the library, and the lines each glove's host side sent it.
#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "glove/serial/testing/glove_simulator.hpp"

namespace {
struct SimulatedGlove {
  std::unique_ptr<movra::testing::GloveSimulator> simulator;
  std::string port;
};
std::array<SimulatedGlove, 2>& gloves() {
  static std::array<SimulatedGlove, 2> instances;
  return instances;
}
}  // namespace

// Starts glove `index` (0 or 1) of hand `right` (0 left, 1 right) with the
// serial number `serial`; its stable port path, valid until the stop.
extern "C" const char* test_gloves_start(int index, int right, const char* serial) {
  movra::testing::GloveSimulatorOptions options;
  options.identity.canonical_sn = serial;
  options.identity.hand = right != 0 ? movra::GloveSide::Right : movra::GloveSide::Left;
  SimulatedGlove& glove = gloves().at(static_cast<std::size_t>(index));
  glove.simulator = std::make_unique<movra::testing::GloveSimulator>(std::move(options));
  glove.port = glove.simulator->port_path();
  return glove.port.c_str();
}

// Whether glove `index` got the host line within `milliseconds`.
extern "C" int test_gloves_wait_for_line(int index, const char* line, long milliseconds) {
  return gloves().at(static_cast<std::size_t>(index))
                 .simulator->wait_for_host_line(line, std::chrono::milliseconds(milliseconds))
             ? 1
             : 0;
}

// Host lines glove `index` got so far that are exactly `line`.
extern "C" int test_gloves_count_lines(int index, const char* line) {
  const auto lines = gloves().at(static_cast<std::size_t>(index)).simulator->host_lines();
  return static_cast<int>(
      std::ranges::count_if(lines, [&](const movra::testing::HostLine& host) { return host.text == line; }));
}

extern "C" void test_gloves_stop(void) {
  for (SimulatedGlove& glove : gloves()) glove.simulator.reset();
}
