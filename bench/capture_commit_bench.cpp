// The per-frame commit of a capture session (snapshot under the state lock,
// next_progress under the cursor lock, publication) on a 6-stage session,
// beside one bare publication of the same CaptureProgress to the same sink.
// The sink keeps the latest value, as a topic slot of depth one does.

#include <benchmark/benchmark.h>

#include <memory>

#include "algorithms/capture/session/session.hpp"
#include "bench/support/capture_commit.hpp"

namespace {

using namespace movra;
using namespace movra::algorithms;

using bench::LatestSink;

void BM_PerFrameCommit(benchmark::State& state) {
  bench::measure_per_frame_commit(state, "capture-commit-bench");
}
BENCHMARK(BM_PerFrameCommit);

void BM_BarePublish(benchmark::State& state) {
  LatestSink sink;
  auto stage = *CaptureStageProgress::create("stage3", "Hold the pose 3", false,
                                             CaptureStageState::Collecting, CaptureStageOrigin::NewCapture,
                                             17, 1u << 30, "0123456789abcdef0123456789abcdef");
  const auto value = *CaptureProgress::create("session", CaptureSessionState::Running, std::nullopt,
                                              "glove.main.left", "left", "operator", stage);
  for (auto _ : state) {
    sink.publish(value);
    benchmark::DoNotOptimize(sink.latest);
  }
}
BENCHMARK(BM_BarePublish);

}  // namespace
