// The coordinator's frame intake. With no session for the frame's source,
// submit_frame is one map lookup under the coordinator lock, beside a bare
// mutex-guarded lookup of a weak session reference (goal: within 2x). While
// a 6-stage session collects, it is the lookup, the stage append and the
// commit, beside the commit alone as capture_commit_bench measures it
// (snapshot under the state lock, next_progress, publication; goal: within
// 1.5x). All of them run in one program, so one run gives both ratios.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "algorithms/capture/session/coordinator/coordinator.hpp"
#include "bench/support/capture_commit.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace {

using namespace movra;
using namespace movra::algorithms;

using bench::collect_stage_3;
using bench::frame_payload;
using bench::LatestSink;
using bench::six_stage_run;

void BM_SubmitFrameWithoutSession(benchmark::State& state) {
  platform::testing::TemporaryFolder folder{"capture-frame-bench"};
  CaptureSessionCoordinator coordinator(*CaptureStore::open(folder.path() / "captures"),
                                        std::make_shared<LatestSink>());
  // Another source's session sits in the map; this source has none.
  auto other = coordinator.start(six_stage_run("glove.other.right"), true, std::nullopt, false);
  if (!other) state.SkipWithError("start failed");
  double t = 0;
  for (auto _ : state) coordinator.submit_frame("glove.main.left", json::Value(), t += 0.01);
}
BENCHMARK(BM_SubmitFrameWithoutSession);

void BM_BareLockedLookup(benchmark::State& state) {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<int>, std::less<>> sessions;
  auto held = std::make_shared<int>(1);
  sessions["glove.other.right"] = held;
  const std::string_view source = "glove.main.left";
  for (auto _ : state) {
    std::shared_ptr<int> found;
    {
      std::lock_guard lock(mutex);
      const auto it = sessions.find(source);
      if (it != sessions.end()) found = it->second.lock();
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_BareLockedLookup);

// The same lookup under the poison-aware mutex the coordinator holds: what
// is left of the gap is submit_frame's call and its payload's release.
void BM_PoisonAwareLockedLookup(benchmark::State& state) {
  platform::Mutex<std::map<std::string, std::weak_ptr<int>, std::less<>>> sessions;
  auto held = std::make_shared<int>(1);
  (*sessions.lock("poisoned"))["glove.other.right"] = held;
  const std::string_view source = "glove.main.left";
  for (auto _ : state) {
    std::shared_ptr<int> found;
    {
      auto map = sessions.lock("poisoned");
      const auto it = map->find(source);
      if (it != map->end()) found = it->second.lock();
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_PoisonAwareLockedLookup);

void BM_SubmitFrameWhileCollecting(benchmark::State& state) {
  platform::testing::TemporaryFolder folder{"capture-frame-bench"};
  auto sink = std::make_shared<LatestSink>();
  CaptureSessionCoordinator coordinator(*CaptureStore::open(folder.path() / "captures"), sink);
  auto session = coordinator.start(six_stage_run("glove.main.left"), true, std::nullopt, false);
  if (!session) {
    state.SkipWithError("start failed");
    return;
  }
  collect_stage_3(**session);
  const json::Value payload = frame_payload();
  double t = 0;
  for (auto _ : state) coordinator.submit_frame("glove.main.left", payload, t += 0.01);
  if (!sink->latest ||
      sink->latest->stage().collected_sample_count() != static_cast<std::uint64_t>(state.iterations()))
    state.SkipWithError("frames were not collected");
}
BENCHMARK(BM_SubmitFrameWhileCollecting);

void BM_CommitAlone(benchmark::State& state) {
  bench::measure_per_frame_commit(state, "capture-frame-bench");
}
BENCHMARK(BM_CommitAlone);

}  // namespace
