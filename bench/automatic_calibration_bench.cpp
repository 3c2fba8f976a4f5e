// Automatic calibration: what a frame costs the orchestrator while it is
// Idle with armed routes, beside the bare lock, counter increment and
// notify-all it is made of; and the CPU time of the worker thread while a
// calibration session runs (its 2 ms poll), beside a thread that only
// sleeps for the same second.

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <thread>

#include "algorithms/retargeting/automatic_calibration/orchestrator/orchestrator.hpp"
#include "algorithms/retargeting/automatic_calibration/orchestrator/testing/route_fixture.hpp"
#include "algorithms/retargeting/automatic_calibration/orchestrator/testing/scripted_steps.hpp"

namespace {

using namespace movra;
using namespace movra::algorithms;

AutomaticCalibrationContext bench_context(std::shared_ptr<AutomaticCalibrationSteps> steps) {
  AutomaticCalibrationContext context;
  context.steps = std::move(steps);
  context.owner = std::make_shared<OrchestrationOwnerCell>(OrchestrationOwner::Unclaimed);
  return context;
}

void BM_NotifyFrameIdleArmed(benchmark::State& state) {
  testing::AutomaticRoutes routes({"hand.one.left", "hand.two.left"});
  auto o = AutomaticCalibrationOrchestrator::create_unstarted(
      std::string(testing::kAutomaticSource), bench_context(std::make_shared<testing::ScriptedSteps>()),
      routes.specs());
  o->on_new_generation(1);
  for (auto _ : state) {
    o->notify_frame();
  }
}
BENCHMARK(BM_NotifyFrameIdleArmed);

void BM_BareLockCounterNotifyAll(benchmark::State& state) {
  struct Counted {
    std::uint64_t count = 0;
  };
  platform::Mutex<Counted> mutex;
  platform::CondVar changed;
  for (auto _ : state) {
    auto held = mutex.lock("bench lock poisoned");
    held->count += 1;
    changed.notify_all();
    benchmark::DoNotOptimize(held->count);
  }
}
BENCHMARK(BM_BareLockCounterNotifyAll);

// The processor time of the whole process: the benchmark's own thread and
// the idle route worker only sleep meanwhile.
double process_cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// A calibration session with one pending job that no thread works on stays
// Running, so the worker polls it every 2 ms for the whole second.
void BM_WorkerCpuWhileCalibrating(benchmark::State& state) {
  testing::AutomaticRoutes routes({"hand.one.left"});
  auto plan = std::make_shared<CalibrationPlan>();
  plan->source = std::string(testing::kAutomaticSource);
  plan->side = "left";
  plan->operator_id = "op";
  auto session = CalibrationSession::create("bench-session", plan, nullptr, std::nullopt);
  for (auto _ : state) {
    auto o = *AutomaticCalibrationOrchestrator::create(
        std::string(testing::kAutomaticSource), bench_context(std::make_shared<testing::ScriptedSteps>()),
        routes.specs());
    o->on_new_generation(1);
    {
      AutomaticCalibrationBatch batch;
      batch.run = 1;
      batch.routes = {0};
      batch.capture_routes = {0};
      auto held = o->lock_state();
      held->phase = automatic_phase::Calibrating{true, 1, session, batch};
      o->signal_change(held);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double process_before = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double process_after = process_cpu_seconds();
    o->shutdown();
    state.counters["worker_cpu_ms_per_s"] = (process_after - process_before) * 1e3;
  }
}
BENCHMARK(BM_WorkerCpuWhileCalibrating)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SleepingThreadCpu(benchmark::State& state) {
  for (auto _ : state) {
    const double before = process_cpu_seconds();
    std::thread sleeper([] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
    sleeper.join();
    const double after = process_cpu_seconds();
    state.counters["worker_cpu_ms_per_s"] = (after - before) * 1e3;
  }
}
BENCHMARK(BM_SleepingThreadCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
