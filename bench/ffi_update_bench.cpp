// One synchronous update of an instance with two started fake gloves,
// through the C boundary (handle resolution, admission, the record checks,
// the last error) beside the same update called on the runtime directly.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/registry/testing/test_modules.hpp"
#include "core/sdk_runtime/sdk_runtime.hpp"
#include "core/system/testing/fake_glove_rig.hpp"
#include "core/system/testing/manual_clock.hpp"
#include "ffi/state/sdk_instance.hpp"
#include "ffi/state/testing/sdk_modules_access.hpp"
#include "movra/movra.h"

namespace {

// Both devices have the same type and differ by source and side; the single hand target refers to
// the left glove.
constexpr std::string_view kConfig = R"({"devices":[
  {"type":"glove","source":"left","side":"left","connection":{"kind":"serial"},"settings":{}},
  {"type":"glove","source":"right","side":"right","connection":{"kind":"serial"},"settings":{}}],
  "targets":[{"type":"hand","source":{"type":"glove","side":"left"}}],"algorithms":{}})";

// A started instance with two fake gloves. Time is moved by hand, one task
// period per update, so both tasks run in every cycle and none overruns.
class StartedInstance {
 public:
  StartedInstance() {
    // Installed before movra_sdk_create so that the instance is built from the fake modules. The
    // lambda captures this, so the object must stay at its address while the factory is set.
    movra::ffi::SdkModulesTestAccess::set_module_factory([this] {
      movra::ffi::SdkModuleSet modules;
      modules.push_back(std::make_unique<movra::testing::GloveLikeModule>(rig_.factories()));
      modules.push_back(
          std::make_unique<movra::testing::AlgorithmsLikeModule>(std::vector<std::string>{"hand"}));
      return modules;
    });
    // Strings cross the boundary as pointer and length, so the 5 must match the length of "1.0.0".
    movra_create_args args{
        MOVRA_ABI_VERSION, sizeof(movra_create_args), {kConfig.data(), kConfig.size()}, {"1.0.0", 5}};
    // Start is tried only after a successful create. Either failure leaves the handle at 0, which
    // the C boundary benchmark checks for.
    if (movra_sdk_create(&args, &sdk_) != MOVRA_STATUS_OK || movra_sdk_start(sdk_) != MOVRA_STATUS_OK)
      sdk_ = 0;
  }
  // The instance goes first, while the rig and clock members are still alive. Clearing the factory
  // then drops the lambda that points at this object, before the next benchmark installs its own.
  ~StartedInstance() {
    if (sdk_ != 0) movra_sdk_destroy(&sdk_);
    movra::ffi::SdkModulesTestAccess::set_module_factory({});
  }

  [[nodiscard]] movra_sdk_handle handle() const { return sdk_; }
  void next_period() { clock_->advance(rig_.state().task_period); }
  // Gives null when the handle does not resolve, so the direct benchmark needs a single check.
  [[nodiscard]] std::shared_ptr<movra::SdkRuntime> runtime() const {
    auto instance = movra::ffi::resolve_sdk_handle(sdk_);
    return instance ? (*instance)->body().shared_runtime() : nullptr;
  }

 private:
  movra::testing::InstalledManualClock clock_;
  movra::testing::FakeGloveRig rig_;
  movra_sdk_handle sdk_ = 0;
};

// Advancing the clock is inside the timed loop here and in the direct case, so its cost falls on
// both sides of the comparison.
void BM_UpdateThroughCBoundary(benchmark::State& state) {
  StartedInstance instance;
  if (instance.handle() == 0) {
    state.SkipWithError("instance did not start");
    return;
  }
  // The caller fills in the ABI version and struct size; the same record is reused for each
  // update.
  movra_update_result result{MOVRA_ABI_VERSION, sizeof(movra_update_result), 0, 0, 0, 0, {}};
  for (auto _ : state) {
    instance.next_period();
    if (movra_sdk_update(instance.handle(), &result) != MOVRA_STATUS_OK) {
      state.SkipWithError("update failed");
      break;
    }
    benchmark::DoNotOptimize(result.update_token);
  }
  // Reports the last update's task count, not an average.
  state.counters["tasks_per_update"] = static_cast<double>(result.tasks_run);
}
BENCHMARK(BM_UpdateThroughCBoundary);

void BM_UpdateInsideLibrary(benchmark::State& state) {
  StartedInstance instance;
  // Resolved once before the loop, so handle resolution is not part of the timed update. Being
  // declared after instance, this reference is released before the instance is destroyed.
  auto runtime = instance.runtime();
  if (!runtime) {
    state.SkipWithError("instance did not start");
    return;
  }
  std::uint64_t tasks = 0;
  for (auto _ : state) {
    instance.next_period();
    auto outcome = runtime->update();
    if (!outcome) {
      state.SkipWithError("update failed");
      break;
    }
    tasks = outcome->tasks_run;
    benchmark::DoNotOptimize(outcome->token);
  }
  state.counters["tasks_per_update"] = static_cast<double>(tasks);
}
BENCHMARK(BM_UpdateInsideLibrary);

}  // namespace
