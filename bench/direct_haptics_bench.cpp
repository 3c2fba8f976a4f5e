// The direct broker's haptics re-send against the glove simulator: the time
// between two groups of haptic lines as the glove receives them, beside the
// nominal 1/30 s, with the glove silent and while it streams poses at 100 Hz.
// A silent glove leaves the broker in its endpoint read until the read
// time-out, which the re-send waits for.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "glove/serial/direct/broker/broker.hpp"
#include "glove/serial/testing/glove_simulator.hpp"

namespace movra {
namespace {

using namespace std::chrono_literals;

// The instants at which the glove received the first line of each group.
std::vector<double> group_starts_ms(const testing::GloveSimulator& glove) {
  std::vector<double> starts;
  for (const auto& line : glove.host_lines()) {
    if (line.text.starts_with("haptic f1 ")) {
      starts.push_back(std::chrono::duration<double, std::milli>(line.at.time_since_epoch()).count());
    }
  }
  return starts;
}

void BM_DirectHapticsResendPeriod(benchmark::State& state) {
  const bool poses = state.range(0) != 0;
  const std::size_t groups = static_cast<std::size_t>(state.range(1));
  std::vector<double> periods;
  for (auto _ : state) {
    testing::GloveSimulator glove({.pose_rate_hz = 100.0});
    auto endpoint = std::make_unique<SystemSerialEndpoint>(glove.port_path());
    if (!endpoint->open()) {
      state.SkipWithError("the simulator's port did not open");
      return;
    }
    DirectGloveBroker broker = DirectGloveBroker::spawn(
        std::move(endpoint), DirectHapticsPublisher([](const DirectHapticsPublication&) {}));
    const DirectBrokerHandle handle = broker.handle();
    if (poses && !handle.request(GloveCommand::TelemetryOn, "telemetry on", 1s)) {
      state.SkipWithError("telemetry did not start");
      return;
    }
    auto sent = DirectBrokerHandle::send_haptics({handle, handle.haptics_epoch()}, {{"index", 40}}, 0.0);
    if (!std::holds_alternative<HapticsSendResult::Delivered>(sent.value)) {
      state.SkipWithError("the first group was not delivered");
      return;
    }
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (group_starts_ms(glove).size() < groups + 1 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    const auto starts = group_starts_ms(glove);
    for (std::size_t i = 1; i < starts.size(); ++i) periods.push_back(starts[i] - starts[i - 1]);
    (void)broker.shutdown();
  }
  if (periods.empty()) return;
  std::sort(periods.begin(), periods.end());
  const double nominal = std::chrono::duration<double, std::milli>(kHapticsRefreshPeriod).count();
  const double mean =
      std::accumulate(periods.begin(), periods.end(), 0.0) / static_cast<double>(periods.size());
  const double p99 = periods[std::min(periods.size() - 1, static_cast<std::size_t>(0.99 * periods.size()))];
  double jitter = 0;
  for (double p : periods) jitter += std::abs(p - mean);
  state.counters["period_mean_ms"] = mean;
  state.counters["period_p99_ms"] = p99;
  state.counters["nominal_ms"] = nominal;
  state.counters["mean_over_nominal_ms"] = mean - nominal;
  state.counters["jitter_mean_abs_ms"] = jitter / static_cast<double>(periods.size());
  state.counters["periods"] = static_cast<double>(periods.size());
}
// Arguments: poses streaming (0 silent, 1 at 100 Hz), groups measured.
BENCHMARK(BM_DirectHapticsResendPeriod)
    ->Args({0, 12})
    ->Args({1, 60})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace movra
