// The test seam of the simulated glove C test: a glove on a pseudo-terminal
// that the C program reaches only by its port path, through the library.
#include <chrono>
#include <memory>
#include <string>

#include "glove/serial/testing/glove_simulator.hpp"

namespace {
std::unique_ptr<movra::testing::GloveSimulator>& simulator() {
  static std::unique_ptr<movra::testing::GloveSimulator> instance;
  return instance;
}
std::string& port() {
  static std::string path;
  return path;
}
}  // namespace

// Starts a right-hand glove; its stable port path, valid until the stop.
extern "C" const char* test_glove_sim_start(void) {
  simulator() = std::make_unique<movra::testing::GloveSimulator>();
  port() = simulator()->port_path();
  return port().c_str();
}

// Whether the glove logged the host line within `milliseconds`.
extern "C" int test_glove_sim_wait_for_line(const char* line, long milliseconds) {
  return simulator()->wait_for_host_line(line, std::chrono::milliseconds(milliseconds)) ? 1 : 0;
}

// The glove's cable pulled (the device side closed, the link removed), and
// put back (a new terminal behind the same link, the same identity).
extern "C" void test_glove_sim_unplug(void) { simulator()->unplug(); }
extern "C" void test_glove_sim_replug(void) { simulator()->replug(); }

extern "C" void test_glove_sim_stop(void) { simulator().reset(); }
