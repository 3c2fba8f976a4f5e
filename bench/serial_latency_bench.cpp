// How long a glove's line takes from the simulated glove's write to the
// serial endpoint's read, over a pseudo-terminal: median and 99th percentile.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>
#include <vector>

#include "glove/serial/endpoint.hpp"
#include "glove/serial/testing/glove_simulator.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The "ts" of a pose line, in seconds.
bool pose_time(const std::string& line, double& seconds) {
  const auto at = line.find("\"ts\":");
  if (!line.starts_with("{\"t\":\"p\"") || at == std::string::npos) return false;
  // Skips the five characters of "ts": to reach the number. In {"t":"p","ts":1.25,"x":0} the key
  // is at 9, so parsing starts at 14 and stops at the comma with 1.25.
  const char* begin = line.data() + at + 5;
  return std::from_chars(begin, line.data() + line.size(), seconds).ec == std::errc{};
}

void BM_GloveWriteToEndpointRead(benchmark::State& state) {
  movra::testing::GloveSimulator glove(movra::testing::GloveSimulatorOptions{.pose_rate_hz = 1000.0});
  movra::SystemSerialEndpoint endpoint(glove.port_path());
  if (!endpoint.open() ||
      !endpoint.write(movra::Bytes{'t', 'e', 'l', 'e', 'm', 'e', 't', 'r', 'y', ' ', 'o', 'n', '\n'})) {
    state.SkipWithError("the simulated glove's port did not open");
    return;
  }
  std::vector<double> latencies_us;
  std::string buffer;
  for (auto _ : state) {
    // One pose line per iteration, timed from its own write stamp.
    bool got = false;
    while (!got) {
      auto read = endpoint.read();
      // Taken straight after the read, so splitting and parsing the lines do not count as latency.
      const auto now = Clock::now();
      if (!read) {
        state.SkipWithError("the endpoint read failed");
        return;
      }
      // A read can succeed without data; then it is simply tried again.
      if (!*read) continue;
      buffer.append((*read)->begin(), (*read)->end());
      // Takes out every complete line and leaves a partial one in buffer for the next read. One
      // read may bring several pose lines; each adds a sample against the same now, so there can
      // be more samples than iterations.
      for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
        const std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        double seconds = 0;
        if (!pose_time(line, seconds)) continue;
        // The stamp counts seconds from the simulator's start: 0.25 means started_at plus 250 ms.
        const auto written = glove.started_at() + std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double>(seconds));
        latencies_us.push_back(std::chrono::duration<double, std::micro>(now - written).count());
        got = true;
      }
    }
  }
  if (latencies_us.empty()) return;
  std::sort(latencies_us.begin(), latencies_us.end());
  state.counters["median_us"] = latencies_us[latencies_us.size() / 2];
  // With 2000 sorted samples the median is index 1000 and the 99th percentile index 1980; with one
  // sample both are index 0.
  state.counters["p99_us"] = latencies_us[std::min(latencies_us.size() - 1, latencies_us.size() * 99 / 100)];
}
BENCHMARK(BM_GloveWriteToEndpointRead)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
