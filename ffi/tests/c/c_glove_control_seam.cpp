// The test seam of the glove lifecycle and factory calibration C tests: a
// scriptable glove on a pseudo-terminal, reached by the C program only by
// its port path through the library, a temporary data home, and a search
// of that home's files for bytes that must never be written there.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/data_home/testing/temporary_home.hpp"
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
std::optional<movra::testing::TemporaryDataHome>& home() {
  static std::optional<movra::testing::TemporaryDataHome> instance;
  return instance;
}
}  // namespace

// Starts a right-hand glove; its stable port path, valid until the stop.
extern "C" const char* test_glove_ctl_start(void) {
  simulator() = std::make_unique<movra::testing::GloveSimulator>();
  port() = simulator()->port_path();
  return port().c_str();
}

extern "C" void test_glove_ctl_stop(void) { simulator().reset(); }

// Every later host line starting with `prefix` is answered with `line`
// (given without its line feed).
extern "C" void test_glove_ctl_answer(const char* prefix, const char* line) {
  simulator()->set_answer(prefix, std::string(line) + "\n");
}

// The command (its wire name) is logged and never answered.
extern "C" void test_glove_ctl_no_reply(const char* command) {
  simulator()->set_reply_fault(movra::testing::ReplyFault::NoReply, command);
}

// Host lines so far that start with `prefix`.
extern "C" int test_glove_ctl_count_lines(const char* prefix) {
  const auto lines = simulator()->host_lines();
  return static_cast<int>(std::ranges::count_if(
      lines, [&](const movra::testing::HostLine& line) { return line.text.starts_with(prefix); }));
}

extern "C" int test_glove_ctl_wait_for_line(const char* line, long milliseconds) {
  return simulator()->wait_for_host_line(line, std::chrono::milliseconds(milliseconds)) ? 1 : 0;
}

extern "C" int test_glove_ctl_factory_active(void) {
  return simulator()->factory_calibration_active() ? 1 : 0;
}

// A short pause of a polling loop that has its own deadline.
extern "C" void test_pause_ms(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// A fresh folder as MOVRA_HOME until test_home_end; 0 when none could be made.
extern "C" int test_home_begin(void) {
  home().emplace("movra-glove-ctl");
  return home()->path().empty() ? 0 : 1;
}

extern "C" void test_home_end(void) { home().reset(); }

// Files below the data home; with `needle`, how many of them hold those bytes.
extern "C" int test_home_files(const unsigned char* needle, std::size_t length) {
  int count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home()->path(), error)) {
    if (!entry.is_regular_file()) continue;
    if (needle == nullptr) {
      ++count;
      continue;
    }
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::string_view wanted(reinterpret_cast<const char*>(needle), length);
    if (bytes.find(wanted) != std::string::npos) ++count;
  }
  return count;
}

// Files below the data home holding the standard base64 form of the first
// `length` bytes at `bytes` (a multiple of 3, so the form has no padding and
// stands the same inside any longer encoding starting with those bytes).
extern "C" int test_home_files_base64(const unsigned char* bytes, std::size_t length) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  for (std::size_t i = 0; i + 2 < length; i += 3) {
    const unsigned value =
        (unsigned{bytes[i]} << 16) | (unsigned{bytes[i + 1]} << 8) | unsigned{bytes[i + 2]};
    for (int shift = 18; shift >= 0; shift -= 6) encoded += kAlphabet[(value >> shift) & 63];
  }
  return test_home_files(reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size());
}
