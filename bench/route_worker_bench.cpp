// The route worker's hand-off: submit on one thread, the chain on the
// worker's, take_results back on the first. Beside it, the bare hand-off of
// the same JSON value through one mutex and condition variable between two
// threads; the goal is within 2x of it. A second case steps a 20 ms chain
// under 1 kHz submission: frames are skipped, not queued, so the process's
// memory stays flat. And the round trip through a calibrated stage with
// and without its calibration debug events.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "algorithms/retargeting/route/worker/testing/submit.hpp"
#include "algorithms/retargeting/route/worker/worker.hpp"
#include "bench/support/route_frame.hpp"

namespace {

using namespace movra;
using namespace movra::algorithms;

using bench::route_frame;

// Returns its input as the command.
class TrivialRetargeter final : public Retargeter {
 public:
  explicit TrivialRetargeter(std::chrono::milliseconds delay = {}) : delay_(delay) {}
  std::expected<RetargetingStepOutput, std::string> step(const json::Value& input,
                                                         const RetargetingStepContext&) override {
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    RetargetingStepOutput output;
    output.command = input;
    return output;
  }

 private:
  std::chrono::milliseconds delay_;
};

SpawnedRouteWorker spawn_worker(std::chrono::milliseconds delay = {}) {
  auto spawned =
      RouteWorker::spawn(SourceId::create("glove.a.right").value(), TargetId::parse("hand.~.right").value(),
                         AwaitingCalibrationChain{}, CalibrationReadinessState::Ready);
  RetargetingStages stages;
  (void)push_retargeting_stage(stages, "s0", std::make_unique<TrivialRetargeter>(delay), std::nullopt,
                               nullptr);
  spawned->worker->activate(1);
  (void)spawned->worker->commit_chain(std::move(stages), 1);
  return std::move(*spawned);
}

void stop_worker(SpawnedRouteWorker& spawned) {
  spawned.worker->deactivate();
  spawned.worker->disable();
  spawned.thread.join();
}

void BM_RouteWorkerRoundTrip(benchmark::State& state) {
  auto spawned = spawn_worker();
  const json::Value payload = route_frame();
  for (auto _ : state) {
    algorithms::testing::submit(*spawned.worker, payload, 1.0);
    for (;;) {
      auto results = spawned.worker->take_results();
      if (!results.empty()) {
        benchmark::DoNotOptimize(results);
        break;
      }
    }
  }
  stop_worker(spawned);
}
BENCHMARK(BM_RouteWorkerRoundTrip)->UseRealTime();

// The round trip through a stage with a calibration, its debug events made
// (argument 1, as for a debug trace that records the route's results) or
// not (0, every other route): what a frame pays for events nobody reads.
void BM_CalibratedStageRoundTrip(benchmark::State& state) {
  auto spawned =
      RouteWorker::spawn(SourceId::create("glove.a.right").value(), TargetId::parse("hand.~.right").value(),
                         AwaitingCalibrationChain{}, CalibrationReadinessState::Ready);
  AppliedCalibration applied{CalibrationRecord{.record_id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",
                                               .source = SourceId::create("glove.a.right").value(),
                                               .target = TargetId::parse("hand.~.right").value(),
                                               .calibration_algorithm_id = "movra.hand.fit",
                                               .calibration_algorithm_version = "1.4.0"},
                             std::filesystem::path("/home/operator/.movra/glove/calibrations/"
                                                   "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b/record.yaml"),
                             std::filesystem::path("/home/operator/.movra/glove/calibrations/"
                                                   "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b/artifacts/fit.yaml"),
                             std::filesystem::path("artifacts/fit.yaml")};
  RetargetingStages stages;
  (void)push_retargeting_stage(stages, "s0", std::make_unique<TrivialRetargeter>(), applied, nullptr);
  if (state.range(0) != 0) spawned->worker->keep_calibration_events();
  spawned->worker->activate(1);
  (void)spawned->worker->commit_chain(std::move(stages), 1);
  const json::Value payload = route_frame();
  for (auto _ : state) {
    algorithms::testing::submit(*spawned->worker, payload, 1.0);
    for (;;) {
      auto results = spawned->worker->take_results();
      if (!results.empty()) {
        benchmark::DoNotOptimize(results);
        break;
      }
    }
  }
  stop_worker(*spawned);
}
BENCHMARK(BM_CalibratedStageRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

// The same hand-off with nothing but a mutex and a condition variable: the
// value moved to a thread that copies it and queues the copy.
void BM_BareMutexHandOff(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable wake;
  std::optional<json::Value> pending;
  std::deque<json::Value> results;
  bool stop = false;
  std::thread thread([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stop || pending.has_value(); });
      if (stop) return;
      json::Value value = std::move(*pending);
      pending.reset();
      lock.unlock();
      json::Value command = value;
      lock.lock();
      results.push_back(std::move(command));
    }
  });
  const json::Value payload = route_frame();
  for (auto _ : state) {
    {
      std::lock_guard lock(mutex);
      pending = payload;
      wake.notify_all();
    }
    for (;;) {
      std::deque<json::Value> taken;
      {
        std::lock_guard lock(mutex);
        taken.swap(results);
      }
      if (!taken.empty()) {
        benchmark::DoNotOptimize(taken);
        break;
      }
    }
  }
  {
    std::lock_guard lock(mutex);
    stop = true;
    wake.notify_all();
  }
  thread.join();
}
BENCHMARK(BM_BareMutexHandOff)->UseRealTime();

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * 4;
}

// One iteration: one second of frames at 1 kHz into a 20 ms chain.
void BM_SlowChainAt1kHz(benchmark::State& state) {
  auto spawned = spawn_worker(std::chrono::milliseconds(20));
  const json::Value payload = route_frame();
  std::int64_t submitted = 0;
  std::int64_t completed = 0;
  const long rss_before = resident_kib();
  for (auto _ : state) {
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
      completed += static_cast<std::int64_t>(spawned.worker->take_results().size());
      algorithms::testing::submit(*spawned.worker, payload, i * 0.001);
      ++submitted;
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
    }
  }
  completed += static_cast<std::int64_t>(spawned.worker->take_results().size());
  const long rss_after = resident_kib();
  stop_worker(spawned);
  state.counters["submitted"] = static_cast<double>(submitted);
  state.counters["completed"] = static_cast<double>(completed);
  state.counters["skipped"] = static_cast<double>(submitted - completed);
  state.counters["rss_growth_kib"] = static_cast<double>(rss_after - rss_before);
}
BENCHMARK(BM_SlowChainAt1kHz)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
