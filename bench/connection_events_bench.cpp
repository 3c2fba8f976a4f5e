// What one pass of process_connection_events costs when nothing happened: a
// robot system of three connected devices (connected only, or connected and
// started, so the schedule refresh has tasks to keep) whose drivers report
// no peer change, no transport failure and no recovery. The update cycle
// runs this pass on every update, so it must not allocate; the heap
// allocations of the calling thread are counted per pass.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "bench/support/allocation_counter.hpp"
#include "core/device/testing/fake_driver.hpp"
#include "core/system/connection_events.hpp"
#include "core/system/lifecycle.hpp"
#include "core/system/testing/lifecycle_rig.hpp"

namespace {

using movra::DeviceRuntimeContext;
using movra::DeviceRuntimeError;
using movra::DeviceStatus;
using movra::PhysicalDriver;
using movra::SourceId;
using movra::testing::FakeDriverScript;
using movra::testing::FakePhysicalDriver;
using movra::testing::LifecycleRig;

// A fake driver whose polls keep the interface's defaults (nothing to
// report) instead of logging each call as the journalled one does: the
// log's strings would be the only allocations measured.
class QuietDriver final : public PhysicalDriver {
 public:
  explicit QuietDriver(std::shared_ptr<FakeDriverScript> script) : inner_(std::move(script)) {}

  void attach_runtime(const SourceId& source, const DeviceRuntimeContext& context) override {
    inner_.attach_runtime(source, context);
  }
  std::expected<void, DeviceRuntimeError> connect() override { return inner_.connect(); }
  void report_connection(std::span<const SourceId> sources) override { inner_.report_connection(sources); }
  std::expected<void, DeviceRuntimeError> start(const SourceId& source) override {
    return inner_.start(source);
  }
  std::expected<void, DeviceRuntimeError> disconnect() override { return inner_.disconnect(); }
  DeviceStatus device_status(const SourceId& source) override { return inner_.device_status(source); }

 private:
  FakePhysicalDriver inner_;
};

// Arg 0: the three devices connected; 1: connected and started.
void BM_ProcessConnectionEventsIdle(benchmark::State& state) {
  LifecycleRig rig;
  rig.make_driver = [](const std::string&, std::shared_ptr<FakeDriverScript> script) {
    return std::make_unique<QuietDriver>(std::move(script));
  };
  rig.build({{"left", {"left"}}, {"right", {"right"}}, {"solo", {"solo"}}});
  const auto sources = LifecycleRig::ids({"left", "right", "solo"});
  if (!movra::lifecycle::connect(rig.sys(), sources)) {
    state.SkipWithError("connect failed");
    return;
  }
  if (state.range(0) == 1 && !movra::lifecycle::start(rig.sys(), sources)) {
    state.SkipWithError("start failed");
    return;
  }
  if (rig.sys().connected_devices().size() != 3) {
    state.SkipWithError("not all three devices connected");
    return;
  }

  movra::bench::AllocationCounter counter;
  for (auto _ : state) {
    auto affected = movra::connection_events::process_connection_events(rig.sys());
    benchmark::DoNotOptimize(affected);
  }
  const std::uint64_t allocations = counter.stop();

  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  if (rig.sys().connected_devices().size() != 3) state.SkipWithError("a device was lost during the run");
}
BENCHMARK(BM_ProcessConnectionEventsIdle)->ArgName("started")->Arg(0)->Arg(1)->MinTime(0.1);

}  // namespace
