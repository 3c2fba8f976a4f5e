// How steadily the background runner drives a 60 Hz task: the spread of
// the intervals between runs (jitter), how far the runs fall behind an
// ideal fixed-rate schedule (drift), and how late each run starts after the
// due time the previous cycle reported (wake-up lateness of the wait).
//
// One iteration runs the runner for 10 s of real time (MOVRA_RUNNER_BENCH_SECONDS
// overrides it); the numbers come out as counters, in microseconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/sdk/sdk_core.hpp"
#include "core/sdk_runtime/sdk_runtime.hpp"
#include "core/system/testing/lifecycle_rig.hpp"
#include "platform/clock.hpp"

namespace {

using movra::testing::LifecycleRig;

constexpr double kPeriod = 1.0 / 60.0;

double run_seconds() {
  if (const char* text = std::getenv("MOVRA_RUNNER_BENCH_SECONDS")) {
    const double value = std::atof(text);
    if (value > 0.0) return value;
  }
  return 10.0;
}

struct Summary {
  double mean = 0.0;
  double p99 = 0.0;
  double max = 0.0;
};

Summary summarize(std::vector<double> values) {
  Summary out;
  if (values.empty()) return out;
  double sum = 0.0;
  for (double v : values) sum += v;
  out.mean = sum / static_cast<double>(values.size());
  std::sort(values.begin(), values.end());
  out.p99 = values[static_cast<std::size_t>(0.99 * static_cast<double>(values.size() - 1))];
  out.max = values.back();
  return out;
}

void BM_BackgroundRunner60Hz(benchmark::State& state) {
  const double seconds = run_seconds();
  for (auto _ : state) {
    state.PauseTiming();
    LifecycleRig rig;
    rig.build({{"glove", {"left"}}}, {}, kPeriod);
    // Run start times; written by the runner's thread under the runtime
    // lock, read here only after the join.
    auto starts = std::make_shared<std::vector<double>>();
    starts->reserve(static_cast<std::size_t>(seconds / kPeriod) + 64);
    rig.tasks["task.left"].on_run = [starts](const movra::RuntimeTaskContext&) {
      starts->push_back(movra::platform::monotonic_seconds());
      return std::expected<void, movra::RuntimeOperationError>{};
    };
    auto runtime =
        movra::SdkRuntime::create(movra::SdkCore{std::move(*rig.system), {}, std::nullopt, std::nullopt});
    if (!runtime->start()) {
      state.SkipWithError("start failed");
      return;
    }
    state.ResumeTiming();

    if (!runtime->run_background()) {
      state.SkipWithError("run_background failed");
      return;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const bool stopped = runtime->request_stop().has_value();
    const bool joined = runtime->join().has_value();

    state.PauseTiming();
    if (!stopped || !joined || starts->size() < 3) {
      state.SkipWithError("runner did not stop cleanly or ran too few cycles");
      return;
    }
    const std::vector<double>& t = *starts;
    std::vector<double> jitter;
    std::vector<double> lateness;
    for (std::size_t i = 1; i < t.size(); ++i) {
      const double interval = t[i] - t[i - 1];
      jitter.push_back(std::abs(interval - kPeriod) * 1e6);
      // The previous cycle reported the next due time as the end of its run
      // plus the period; the run itself takes well under a microsecond.
      lateness.push_back(std::max(0.0, interval - kPeriod) * 1e6);
    }
    // Against a fixed-rate schedule anchored at the first run: the
    // scheduler does not make up lost time, so lateness adds up.
    const double drift_us = (t.back() - (t.front() + kPeriod * static_cast<double>(t.size() - 1))) * 1e6;
    const Summary j = summarize(std::move(jitter));
    const Summary l = summarize(std::move(lateness));
    state.counters["cycles"] = static_cast<double>(t.size());
    state.counters["jitter_mean_us"] = j.mean;
    state.counters["jitter_p99_us"] = j.p99;
    state.counters["jitter_max_us"] = j.max;
    state.counters["late_mean_us"] = l.mean;
    state.counters["late_p99_us"] = l.p99;
    state.counters["late_max_us"] = l.max;
    state.counters["drift_total_us"] = drift_us;
    state.counters["drift_per_s_us"] = drift_us / (t.back() - t.front());
    (void)runtime->close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BackgroundRunner60Hz)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
