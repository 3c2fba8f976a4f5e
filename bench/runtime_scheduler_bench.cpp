// The runtime scheduler's overhead per pass with two trivial tasks, beside
// calling the same tasks directly.
#include <benchmark/benchmark.h>

#include <memory>

#include "core/system/execution/runtime_scheduler.hpp"
#include "core/system/execution/runtime_task.hpp"

namespace {

using movra::RuntimeOperationError;
using movra::RuntimeTaskContext;

// Does nothing, with a period of 0 so it is due on every pass.
class TrivialTask final : public movra::RuntimeTask {
 public:
  explicit TrivialTask(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  double tick_period() const override { return 0.0; }
  // The counter passed to DoNotOptimize gives the call an effect the compiler must keep; an empty
  // body could vanish from the direct loop and leave nothing to compare with.
  std::expected<void, RuntimeOperationError> run(const RuntimeTaskContext&) override {
    benchmark::DoNotOptimize(++runs_);
    return {};
  }
  std::expected<void, RuntimeOperationError> start(const RuntimeTaskContext&) override { return {}; }
  std::expected<void, RuntimeOperationError> stop(const RuntimeTaskContext&) override { return {}; }

 private:
  std::string name_;
  std::uint64_t runs_ = 0;
};

// The tasks, the scheduler and the eligible set are built before the loop, so an iteration costs
// one run_due pass and no set-up.
void BM_RunDueTwoTasks(benchmark::State& state) {
  movra::RuntimeTaskMap tasks{{"a", std::make_shared<TrivialTask>("a")},
                              {"b", std::make_shared<TrivialTask>("b")}};
  auto scheduler = movra::RuntimeScheduler::create({"a", "b"}, tasks, {});
  (void)scheduler.add_entry("a", 0.0);
  (void)scheduler.add_entry("b", 0.0);
  const movra::RuntimeTaskLabelSet eligible{"a", "b"};
  for (auto _ : state) {
    auto outcome = scheduler.run_due(eligible, nullptr, false);
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_RunDueTwoTasks);

// The floor for the scheduler's figure. The tasks are local objects of a final class, so the
// compiler may call run without virtual dispatch; the gap between the two benchmarks therefore
// includes that indirection too.
void BM_CallTwoTasksDirectly(benchmark::State& state) {
  TrivialTask a("a"), b("b");
  // A default context is enough because TrivialTask::run ignores it.
  const RuntimeTaskContext context{};
  for (auto _ : state) {
    auto ra = a.run(context);
    auto rb = b.run(context);
    benchmark::DoNotOptimize(ra);
    benchmark::DoNotOptimize(rb);
  }
}
BENCHMARK(BM_CallTwoTasksDirectly);

}  // namespace
