// The per-frame commit of a capture session (snapshot under the state lock,
// next_progress under the cursor lock, publication) on a 6-stage session,
// beside one bare publication of the same CaptureProgress to the same sink.
// The sink keeps the latest value, as a topic slot of depth one does.

#include <benchmark/benchmark.h>

#include <memory>

#include "algorithms/capture/plan/testing/capture_run.hpp"
#include "algorithms/capture/session/session.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace {

using namespace movra;
using namespace movra::algorithms;

class LatestSink : public CaptureProgressSink {
 public:
  void publish(CaptureProgress value) override { latest.emplace(std::move(value)); }
  std::optional<CaptureProgress> latest;
};

std::shared_ptr<const PreparedCaptureRun> six_stage_run() {
  auto run =
      algorithms::testing::prepared_capture_run({.operator_id = "operator", .package_ids = {"pkg.hand"}});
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

void BM_PerFrameCommit(benchmark::State& state) {
  platform::testing::TemporaryFolder folder{"capture-commit-bench"};
  auto sink = std::make_shared<LatestSink>();
  CaptureSession session("session", *CaptureStore::open(folder.path() / "captures"), six_stage_run(),
                         std::nullopt, sink);
  {
    auto data = session.lock_state();
    for (int i = 0; i < 3; ++i) data->stages[i].state = CaptureStageState::Completed;
    data->current = 3;
    data->stages[3].state = CaptureStageState::Collecting;
    data->stages[3].request_id = "0123456789abcdef0123456789abcdef";
    data->phase = CaptureSessionPhase::Collecting;
  }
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
