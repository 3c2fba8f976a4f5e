// The capture store's find over a realistic store (50 sets of 3 stages x 200
// frames) beside the floor it cannot beat: listing the folder and reading and
// parsing the same files, nothing checked. And the latency of one save
// (write, flush, read back and verify, rename, folder flush).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "algorithms/capture/store/store.hpp"
#include "core/json/reader.hpp"
#include "platform/foreign_trees.hpp"
#include "platform/fs.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace {

using namespace movra;
using namespace movra::algorithms;

// Measures find, a bare read of the same files, and save, all on generated glove captures. kStages
// feeds both plan_of and set_of, so a set's requirements match the plan it is saved under. The two
// reading benchmarks share one Fixture, built on first use and before the timed loop; the save
// benchmark writes to a folder of its own, so it cannot add to what they read.
const std::vector<CaptureStagePlan> kStages = {
    {"open", "Open", 200, false}, {"fist", "Fist", 200, false}, {"pinch", "Pinch", 200, true}};

// Varies the numbers with the frame index so that frames are not all identical: frame 9 has a
// first position value of 0.09 and, as 9 % 7 is 2, a second quaternion value of 0.2.
json::Value glove_payload(int i) {
  json::Value payload = json::Value::object();
  for (const char* finger : {"thumb", "index", "middle", "ring", "pinky"}) {
    json::Value pose = json::Value::object();
    pose["position"] = json::Value::array({0.01 * i, 0.02, 0.03});
    pose["quaternion_xyzw"] = json::Value::array({0.0, 0.1 * (i % 7), 0.2, 0.97});
    payload[finger] = pose;
  }
  return payload;
}

CaptureSet set_of(double created_at) {
  CaptureSet set;
  set.operator_id = "operator";
  set.source_id = "glove.main.left";
  set.side = "left";
  set.created_at = created_at;
  for (const auto& stage : kStages) {
    set.requirements.push_back({stage.stage_id, stage.required_sample_count, stage.optional});
    CaptureStageSample sample{stage.stage_id, {}};
    // The 200 here has to keep up with required_sample_count in kStages. Frames are 0.01 apart, so
    // the last one is stamped 1.99.
    for (int i = 0; i < 200; ++i) sample.frames.push_back({glove_payload(i), 0.01 * i});
    set.stage_samples.push_back(std::move(sample));
  }
  return set;
}

// Plans differ only in their package id, and the identity is computed from it; the stages are the
// same for every n.
CapturePlan plan_of(int n) {
  CapturePlan plan;
  plan.package_ids = {"pkg" + std::to_string(n)};
  plan.identity = capture_plan_identity(plan.package_ids);
  plan.stages = kStages;
  return plan;
}

struct Fixture {
  platform::testing::TemporaryFolder folder{"capture-store-bench"};
  CaptureStore store = *CaptureStore::open(folder.path() / "captures");
  Fixture() {
    // All 50 sets share operator, source and side, so they differ by plan and by created_at, which
    // is n.
    for (int n = 0; n < 50; ++n) (void)store.save(plan_of(n), set_of(n));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Find50Sets(benchmark::State& state) {
  Fixture& f = fixture();
  // Rebuilds the plan that the fixture saved as number 7, so one of the 50 sets was stored under
  // this same plan.
  const CapturePlan plan = plan_of(7);
  for (auto _ : state) {
    auto found = f.store.find("operator", "glove.main.left", "left", plan);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_Find50Sets)->Unit(benchmark::kMillisecond);

void BM_BareReadAndParse50Files(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // Listed again in each iteration, because the folder listing is part of the floor.
    auto entries = platform::list_directory(f.store.root());
    for (const auto& entry : *entries) {
      auto bytes = platform::read_whole_file_no_follow(f.store.root() / entry.name);
      auto doc = json::parse_with_locations(*bytes);
      benchmark::DoNotOptimize(doc);
    }
  }
}
BENCHMARK(BM_BareReadAndParse50Files)->Unit(benchmark::kMillisecond);

void BM_SaveOneSet(benchmark::State& state) {
  platform::testing::TemporaryFolder folder{"capture-save-bench"};
  const CaptureStore store = *CaptureStore::open(folder.path() / "captures");
  const CapturePlan plan = plan_of(0);
  const CaptureSet set = set_of(1);
  for (auto _ : state) {
    auto saved = store.save(plan, set);
    benchmark::DoNotOptimize(saved);
  }
}
BENCHMARK(BM_SaveOneSet)->Unit(benchmark::kMillisecond);

}  // namespace
