// One glove frame converted for the native hand library, beside a bare copy
// of the same JSON value (the floor: the conversion reads the value once and
// fills one fixed record). Goal: within 3x of the copy.

#include <benchmark/benchmark.h>

#include "algorithm-adapter-hand/conversion/conversion.hpp"

namespace {

movra::json::Value frame() {
  using movra::json::Value;
  const auto pose = [](double x) {
    Value p = Value::object();
    p["position"] = {x, 0.02, 0.03};
    p["quaternion_xyzw"] = {0.1, 0.2, 0.3, 0.9};
    return p;
  };
  Value v = Value::object();
  v["glove_id"] = "glove-0123456789";
  v["timestamp_sec"] = 1234.5;
  v["root_pose"] = pose(0);
  v["fingertip_local"] = Value::object();
  v["fingertip_world"] = Value::object();
  for (const char* finger : {"thumb", "index", "middle", "ring", "pinky"}) {
    v["fingertip_local"][finger] = pose(0.1);
    v["fingertip_world"][finger] = pose(1.0);
  }
  v["hand_side"] = "right";
  v["finger_names"] = {"thumb", "index", "middle", "ring", "pinky"};
  v["raw_valid_mask"] = {
      {"thumb", true}, {"index", true}, {"middle", true}, {"ring", false}, {"pinky", true}};
  v["held_mask"] = {{"thumb", false}, {"index", false}, {"middle", false}, {"ring", false}, {"pinky", false}};
  v["quality_flags"] = movra::json::Value::array();
  return v;
}

void BM_BareCopyOfTheValue(benchmark::State& state) {
  const auto value = frame();
  for (auto _ : state) {
    movra::json::Value copy = value;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_BareCopyOfTheValue);

void BM_ConvertFeaturePayload(benchmark::State& state) {
  const auto value = frame();
  for (auto _ : state) {
    auto converted = movra::hand::convert_feature_payload(value, 0);
    benchmark::DoNotOptimize(converted);
  }
}
BENCHMARK(BM_ConvertFeaturePayload);

}  // namespace
