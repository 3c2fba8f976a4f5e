// The runtime's per-frame cost on the thread that drives retargeting: one
// submit_frame and one take_results per frame for a source with 1, 4 and 16
// pass-through routes. Beside it, a bare loop that copies the payload once
// per route, the copies the runtime must make; the goal is within 2x of it.

#include <benchmark/benchmark.h>

#include <vector>

#include "algorithms/retargeting/runtime/runtime.hpp"
#include "core/topic_pubsub/topic_buffer.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace {

using namespace movra;
using namespace movra::algorithms;

json::Value frame_payload() {
  json::Value fingers = json::Value::array();
  for (int i = 0; i < 20; ++i) fingers.push_back(0.1 * i);
  return json::Value{{"fingers", fingers}, {"side", "right"}, {"timestamp", 12.5}};
}

const SourceId kSource = SourceId::create("glove.a.right").value();

void BM_SubmitAndTake(benchmark::State& state) {
  platform::testing::TemporaryFolder folder("runtime-bench");
  std::vector<RetargetingBinding> bindings;
  for (int i = 0; i < state.range(0); ++i) {
    bindings.push_back(RetargetingBinding{BindingUnbound{}, kSource.text(),
                                          TargetId::parse("hand.r" + std::to_string(i) + ".right").value(),
                                          std::nullopt, std::nullopt, true});
  }
  CalibrationStore store(folder.path() / "calibrations");
  auto runtime =
      RetargetingRuntime::create(
          std::move(bindings), std::move(store),
          RetargetingRuntimeConfig{.operator_id = "default",
                                   .capture_store = CaptureStore::open(folder.path() / "captures").value(),
                                   .registry = nullptr,
                                   .topic_buffer = TopicBuffer::create(16).value(),
                                   .recorder = nullptr,
                                   .orchestrators = {}})
          .value();
  runtime->activate_source(kSource);
  const json::Value payload = frame_payload();
  std::size_t outputs = 0;
  for (auto _ : state) {
    runtime->submit_frame(kSource, payload, 1.0);
    outputs += runtime->take_results(kSource).size();
  }
  state.counters["outputs_per_frame"] =
      static_cast<double>(outputs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SubmitAndTake)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

void BM_BareCopyPerRoute(benchmark::State& state) {
  const json::Value payload = frame_payload();
  for (auto _ : state) {
    for (int i = 0; i < state.range(0); ++i) {
      json::Value copy = payload;
      benchmark::DoNotOptimize(copy);
    }
  }
}
BENCHMARK(BM_BareCopyPerRoute)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

}  // namespace
