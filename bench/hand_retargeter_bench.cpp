// The hand retargeter's step at 25 and 4096 joints through the stand-in
// library, beside the bare sequence it wraps (the frame's conversion, one
// direct mh_engine_step, the same joints put into a JSON object); the goal
// is within 1.5x of the bare sequence.

#include <benchmark/benchmark.h>

#include <cmath>

#include "algorithm-adapter-hand/adapter/adapter.hpp"
#include "algorithm-adapter-hand/conversion/conversion.hpp"
#include "algorithm-adapter-hand/package/package.hpp"
#include "algorithm-adapter-hand/retargeter/retargeter.hpp"
#include "algorithm-adapter-hand/testing/stub_package.hpp"
#include "algorithms/native_package/loading/loading.hpp"
#include "algorithms/native_package/loading/testing/test_adapter.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace {

using namespace movra;

json::Value pose(double x, double y, double z, std::array<double, 4> q = {0, 0, 0, 1}) {
  json::Value p = json::Value::object();
  p["position"] = {x, y, z};
  p["quaternion_xyzw"] = {q[0], q[1], q[2], q[3]};
  return p;
}

json::Value frame() {
  json::Value v = json::Value::object();
  v["glove_id"] = "glove-1";
  v["timestamp_sec"] = 12.5;
  v["root_pose"] = pose(0.1, 0.2, 0.3);
  v["fingertip_world"] = json::Value::object();
  v["fingertip_local"] = json::Value::object();
  for (const char* finger : {"thumb", "index", "middle", "ring", "pinky"}) {
    v["fingertip_local"][finger] = pose(0.09, 0, 0, {std::sin(0.2), 0, 0, std::cos(0.2)});
    v["fingertip_world"][finger] = pose(1, 2, 3);
  }
  v["hand_side"] = "right";
  v["finger_names"] = {"thumb", "index", "middle", "ring", "pinky"};
  v["raw_valid_mask"] = json::Value::object();
  v["held_mask"] = json::Value::object();
  v["quality_flags"] = json::Value::array();
  return v;
}

struct Fixture {
  platform::testing::TemporaryFolder folder{"hand-retargeter-bench"};
  std::shared_ptr<const algorithms::LoadedNativePackage> package;

  explicit Fixture(std::int64_t joints) {
    algorithms::NativeAbiAdapterList adapters;
    (void)algorithms::register_native_abi_adapter(adapters, std::make_shared<hand::MovraHandAdapter>());
    auto spec = hand::testing::stub_nocal_spec();
    spec.variant = hand::testing::StubVariant::NoPose;  // the bare sequence has no pose query either
    spec.conf.push_back(hand::testing::conf_line("joint_count", std::to_string(joints)));
    const auto pkg = hand::testing::make_stub_package(folder.path() / "pkg", spec);
    package = *algorithms::load_native_package(
        adapters, algorithms::testing::stub_descriptor(pkg.root, spec.package_id, 2, 0), std::nullopt);
  }
};

void BM_HandRetargeterStep(benchmark::State& state) {
  Fixture fixture(state.range(0));
  const auto& hand = hand::hand_package_of(*fixture.package);
  const auto target = TargetId::parse("hand.~.right").value();
  auto retargeter = hand::create_hand_retargeter(
      fixture.package, hand, SourceId::create("glove.a.right").value(), target, std::nullopt, std::nullopt);
  const algorithms::RetargetingStepContext context{"glove.a.right", target, nullptr, {}};
  const json::Value payload = frame();
  for (auto _ : state) {
    auto output = (*retargeter)->step(payload, context);
    benchmark::DoNotOptimize(output);
  }
}
BENCHMARK(BM_HandRetargeterStep)->Arg(25)->Arg(4096);

void BM_BareHandStep(benchmark::State& state) {
  Fixture fixture(state.range(0));
  const auto& hand = hand::hand_package_of(*fixture.package);
  const auto& symbols = hand.symbols();
  MhEngine* engine = nullptr;
  const std::string& resource = hand.hand_resource();
  (void)hand.sdk_create_engine(MhStringView{resource.data(), resource.size()}, MhStringView{nullptr, 0},
                               &engine);
  std::vector<std::string> names;
  for (std::uint64_t i = 0; i < symbols.engine_joint_count(engine); ++i) {
    names.emplace_back(symbols.engine_joint_name(engine, i));
  }
  const json::Value payload = frame();
  for (auto _ : state) {
    auto converted = hand::convert_feature_payload(payload, 0);
    std::vector<double> values(names.size(), 0.0);
    MhStepOutput output{sizeof(MhStepOutput), 2, 0, 0, 0, 0, values.size(), values.data()};
    benchmark::DoNotOptimize(symbols.engine_step(engine, &converted->input(), &output));
    json::Value joints = json::Value::object();
    for (std::size_t i = 0; i < values.size(); ++i) joints.emplace(names[i], values[i]);
    json::Value command = json::Value::object();
    command.emplace("joints", std::move(joints));
    benchmark::DoNotOptimize(command);
  }
  symbols.engine_destroy(engine);
}
BENCHMARK(BM_BareHandStep)->Arg(25)->Arg(4096);

}  // namespace
