// One update of the gloves (movra_glove_update) beside one update of the
// whole instance (movra_sdk_update), on the same started instance of two
// host-fed gloves: what the glove domain's checks (domain open, its sources
// read from the catalog) add to the plain update through the C boundary.
#include <benchmark/benchmark.h>

#include <string_view>

#include "movra/movra.h"

namespace {

constexpr std::string_view kConfig = R"({"devices":[
  {"type":"glove","name":"lg","side":"left","connection":{"kind":"external"}},
  {"type":"glove","name":"rg","side":"right","connection":{"kind":"external"}}]})";

class StartedGloves {
 public:
  StartedGloves() {
    const movra_create_args args = MOVRA_CREATE_ARGS_INIT(kConfig.data(), kConfig.size(), "1.0", 3);
    if (movra_sdk_create(&args, &sdk_) != MOVRA_STATUS_OK || movra_glove_start(sdk_) != MOVRA_STATUS_OK)
      sdk_ = 0;
  }
  ~StartedGloves() {
    if (sdk_ != 0) movra_sdk_destroy(&sdk_);
  }
  [[nodiscard]] movra_sdk_handle handle() const { return sdk_; }

 private:
  movra_sdk_handle sdk_ = 0;
};

// Shared by both benchmarks of the run, so they measure the same instance.
StartedGloves& instance() {
  static StartedGloves gloves;
  return gloves;
}

template <movra_status (*Update)(movra_sdk_handle, movra_update_result*)>
void run_updates(benchmark::State& state) {
  const movra_sdk_handle sdk = instance().handle();
  if (sdk == 0) {
    state.SkipWithError("no started instance");
    return;
  }
  movra_update_result result = MOVRA_UPDATE_RESULT_INIT;
  for (auto _ : state) {
    if (Update(sdk, &result) != MOVRA_STATUS_OK) {
      state.SkipWithError("update failed");
      return;
    }
    benchmark::DoNotOptimize(result.update_token);
  }
}

void BM_GloveUpdate(benchmark::State& state) { run_updates<movra_glove_update>(state); }
void BM_SdkUpdate(benchmark::State& state) { run_updates<movra_sdk_update>(state); }

BENCHMARK(BM_GloveUpdate);
BENCHMARK(BM_SdkUpdate);

}  // namespace
