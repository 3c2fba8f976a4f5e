#pragma once
// What the capture benchmarks share: a 6-stage session collecting its fourth
// stage (stages 0-2 done, published up to there) and the per-frame commit
// measured on it: the stage append and snapshot under the state lock,
// next_progress under the cursor lock and the publication to a sink that
// keeps the latest value, as a topic slot of depth one does.

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "algorithms/capture/plan/testing/capture_run.hpp"
#include "algorithms/capture/session/session.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::bench {

class LatestSink : public algorithms::CaptureProgressSink {
 public:
  void publish(algorithms::CaptureProgress value) override { latest.emplace(std::move(value)); }
  std::optional<algorithms::CaptureProgress> latest;
};

inline std::shared_ptr<const algorithms::PreparedCaptureRun> six_stage_run(const std::string& source) {
  auto run = algorithms::testing::prepared_capture_run(
      {.source = source, .operator_id = "operator", .package_ids = {"pkg.hand"}});
  for (int i = 0; i < 6; ++i) {
    run->plan.stages.push_back(
        {"stage" + std::to_string(i), "Hold the pose " + std::to_string(i), 1u << 30, false});
  }
  return run;
}

inline json::Value frame_payload() {
  json::Value payload = json::Value::object();
  for (const char* finger : {"thumb", "index", "middle", "ring", "pinky"}) {
    payload[finger] = json::Value::array({0.1, 0.2, 0.3, 0.0, 0.0, 0.0, 1.0});
  }
  return payload;
}

// Stages 0-2 done, stage 3 collecting, published up to there.
inline void collect_stage_3(algorithms::CaptureSession& session) {
  {
    auto data = session.lock_state();
    for (int i = 0; i < 3; ++i) data->stages[i].state = algorithms::CaptureStageState::Completed;
    data->current = 3;
    data->stages[3].state = algorithms::CaptureStageState::Collecting;
    data->stages[3].request_id = "0123456789abcdef0123456789abcdef";
    data->phase = algorithms::CaptureSessionPhase::Collecting;
  }
  session.publish_progress();
}

// One frame appended to stage 3 and committed per iteration, on a session of
// its own over a store in a temporary folder named `folder_name`.
inline void measure_per_frame_commit(benchmark::State& state, const char* folder_name) {
  platform::testing::TemporaryFolder folder{folder_name};
  auto sink = std::make_shared<LatestSink>();
  algorithms::CaptureSession session("session", *algorithms::CaptureStore::open(folder.path() / "captures"),
                                     six_stage_run("glove.main.left"), std::nullopt, sink);
  collect_stage_3(session);
  const json::Value payload = frame_payload();
  double t = 0;
  for (auto _ : state) {
    const auto operation = session.lock_operation();
    algorithms::CaptureSessionSnapshot snapshot;
    {
      auto data = session.lock_state();
      data->stages[3].frames.push_back({payload, t += 0.01});
      snapshot = algorithms::CaptureSessionSnapshot::build(session.session_id(), *data);
    }
    benchmark::DoNotOptimize(session.commit(snapshot));
  }
}

}  // namespace movra::bench
