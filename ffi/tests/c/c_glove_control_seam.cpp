// The test seam of the glove lifecycle and factory calibration C tests: a
// scriptable glove on a pseudo-terminal, reached by the C program only by
// its port path through the library, a temporary data home, and a search
// of that home's files for bytes that must never be written there.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// The command (its wire name) is logged, and neither carried out nor
// answered: a glove that is there and ignores it.
extern "C" void test_glove_ctl_ignore(const char* command) {
  simulator()->set_reply_fault(movra::testing::ReplyFault::Ignore, command);
}

// The glove answers the command itself again: no fault, no scripted answer.
extern "C" void test_glove_ctl_answer_again(const char* command) {
  simulator()->set_reply_fault(movra::testing::ReplyFault::None, command);
  simulator()->clear_answer(command);
}

// 1 while the glove streams its poses.
extern "C" int test_glove_ctl_telemetry_on(void) { return simulator()->telemetry_on() ? 1 : 0; }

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

namespace {

std::string hex_of(std::string_view bytes, const char* digits) {
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

// The standard base64 form of `bytes`, without the padding of a last
// group shorter than 3 bytes.
std::string base64_of(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  for (std::size_t i = 0; i + 2 < bytes.size(); i += 3) {
    const unsigned value = (unsigned{static_cast<unsigned char>(bytes[i])} << 16) |
                           (unsigned{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                           unsigned{static_cast<unsigned char>(bytes[i + 2])};
    for (int shift = 18; shift >= 0; shift -= 6) encoded += kAlphabet[(value >> shift) & 63];
  }
  return encoded;
}

// Every `chunk`-byte piece of `text` (the last one ending at its end).
std::vector<std::string> chunks_of(const std::string& text, std::size_t chunk) {
  std::vector<std::string> pieces;
  if (text.size() <= chunk) return {text};
  for (std::size_t at = 0; at < text.size(); at += chunk) {
    pieces.push_back(text.substr(std::min(at, text.size() - chunk), chunk));
  }
  return pieces;
}

}  // namespace

// How many pieces of the `length` secret bytes at `bytes` the files below
// the data home hold, each one named on standard error: every 48-byte
// chunk raw, in lower- and upper-case hex, and in base64. A secret encoded
// in base64 inside a longer text reads differently by where it starts in a
// 3-byte group, so the base64 forms of the secret from its 1st, 2nd and 3rd
// byte are all searched, by 64 characters (48 bytes) at a time.
extern "C" int test_home_files_holding_secret(const unsigned char* bytes, std::size_t length) {
  const std::string secret(reinterpret_cast<const char*>(bytes), length);
  std::vector<std::pair<std::string, std::string>> needles;  // what, bytes
  for (const auto& piece : chunks_of(secret, 48)) {
    needles.emplace_back("raw", piece);
    needles.emplace_back("hex", hex_of(piece, "0123456789abcdef"));
    needles.emplace_back("HEX", hex_of(piece, "0123456789ABCDEF"));
  }
  for (std::size_t from = 0; from < 3 && from < length; ++from) {
    for (const auto& piece : chunks_of(base64_of(std::string_view(secret).substr(from)), 64)) {
      needles.emplace_back("base64", piece);
    }
  }
  std::vector<std::pair<std::filesystem::path, std::string>> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home()->path(), error)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    files.emplace_back(entry.path(),
                       std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()));
  }
  int found = 0;
  for (const auto& [what, needle] : needles) {
    for (const auto& [path, text] : files) {
      if (text.find(needle) == std::string::npos) continue;
      std::fprintf(stderr, "%s holds a %s piece of the secret\n", path.c_str(), what.c_str());
      ++found;
    }
  }
  return found;
}
