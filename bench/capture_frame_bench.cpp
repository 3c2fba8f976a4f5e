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

#include "algorithms/capture/plan/testing/capture_run.hpp"
#include "algorithms/capture/session/coordinator/coordinator.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace {

using namespace movra;
using namespace movra::algorithms;

class LatestSink : public CaptureProgressSink {
 public:
  void publish(CaptureProgress value) override { latest.emplace(std::move(value)); }
  std::optional<CaptureProgress> latest;
};

std::shared_ptr<const PreparedCaptureRun> six_stage_run(const std::string& source) {
  auto run = algorithms::testing::prepared_capture_run(
      {.source = source, .operator_id = "operator", .package_ids = {"pkg.hand"}});
  for (int i = 0; i < 6; ++i) {
    run->plan.stages.push_back(
        {"stage" + std::to_string(i), "Hold the pose " + std::to_string(i), 1u << 30, false});
  }
  return run;
}

json::Value frame_payload() {
  json::Value payload = json::Value::object();
  for (const char* finger : {"thumb", "index", "middle", "ring", "pinky"}) {
    payload[finger] = json::Value::array({0.1, 0.2, 0.3, 0.0, 0.0, 0.0, 1.0});
  }
  return payload;
}

// Stages 0-2 done, stage 3 collecting, published up to there.
void collect_stage_3(CaptureSession& session) {
  {
    auto data = session.lock_state();
    for (int i = 0; i < 3; ++i) data->stages[i].state = CaptureStageState::Completed;
    data->current = 3;
    data->stages[3].state = CaptureStageState::Collecting;
    data->stages[3].request_id = "0123456789abcdef0123456789abcdef";
    data->phase = CaptureSessionPhase::Collecting;
  }
  session.publish_progress();
}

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
  platform::testing::TemporaryFolder folder{"capture-frame-bench"};
  auto sink = std::make_shared<LatestSink>();
  CaptureSession session("session", *CaptureStore::open(folder.path() / "captures"),
                         six_stage_run("glove.main.left"), std::nullopt, sink);
  collect_stage_3(session);
  const json::Value payload = frame_payload();
  double t = 0;
  for (auto _ : state) {
    const auto operation = session.lock_operation();
    CaptureSessionSnapshot snapshot;
    {
      auto data = session.lock_state();
      data->stages[3].frames.push_back({payload, t += 0.01});
      snapshot = CaptureSessionSnapshot::build(session.session_id(), *data);
    }
    benchmark::DoNotOptimize(session.commit(snapshot));
  }
}
BENCHMARK(BM_CommitAlone);

}  // namespace
