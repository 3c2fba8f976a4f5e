// Writing a 25-joint command: the record's writer (shortest round-trip
// numbers through the token writer) beside a plain "%.17g" writer of the
// same map, which always prints 17 significant digits.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "glove/commands/hand_joint_command.hpp"

namespace {

movra::HandJointCommand make_command() {
  movra::HandJointCommand command{.target = movra::TargetId::parse("hand.robot.left").value(),
                                  .joints = {},
                                  .timestamp = 12.345678,
                                  .source = "retargeting",
                                  .metadata = {}};
  // Angles run from 0.1 to 0.4288. Few such decimals are exact in binary, which separates the two
  // writers: 0.1 is "0.1" in shortest form but "0.10000000000000001" with 17 digits.
  for (int i = 0; i < 25; ++i) command.joints["left_joint_" + std::to_string(i)] = 0.0137 * i + 0.1;
  return command;
}

// Names and target go in unescaped, which suits only text that needs no JSON escaping, such as
// make_command's. Source and metadata are literals here, so a change to them there must be
// repeated below.
std::string write_percent_g(const movra::HandJointCommand& command) {
  std::string out = "{\"target\":\"" + command.target.text() + "\",\"joints\":{";
  // The longest "%.17g" result has 24 characters (sign, 17 digits, point, and an exponent such as
  // e-308), 25 with the terminator, so 32 bytes suffice.
  char number[32];
  bool first = true;
  for (const auto& [name, angle] : command.joints) {
    if (!first) out += ',';
    first = false;
    std::snprintf(number, sizeof number, "%.17g", angle);
    out += '"';
    out += name;
    out += "\":";
    out += number;
  }
  std::snprintf(number, sizeof number, "%.17g", command.timestamp);
  out += "},\"timestamp\":";
  out += number;
  out += ",\"source\":\"retargeting\",\"metadata\":{}}";
  return out;
}

void BM_JointCommandSerialize(benchmark::State& state) {
  const movra::HandJointCommand command = make_command();
  for (auto _ : state) benchmark::DoNotOptimize(command.serialize());
}
BENCHMARK(BM_JointCommandSerialize);

void BM_JointCommandPercentG(benchmark::State& state) {
  const movra::HandJointCommand command = make_command();
  for (auto _ : state) benchmark::DoNotOptimize(write_percent_g(command));
}
BENCHMARK(BM_JointCommandPercentG);

}  // namespace
