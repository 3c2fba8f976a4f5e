// The hand retargeter's step at 25 and 4096 joints through the stand-in
// library, beside the bare sequence it wraps (the frame's conversion, one
// direct mh_engine_step, the same joints put into a JSON object); the goal
// is within 1.5x of the bare sequence.

#include <benchmark/benchmark.h>

#include "algorithm-adapter-hand/adapter/adapter.hpp"
#include "algorithm-adapter-hand/conversion/conversion.hpp"
#include "algorithm-adapter-hand/package/package.hpp"
#include "algorithm-adapter-hand/retargeter/retargeter.hpp"
#include "algorithm-adapter-hand/testing/glove_frame.hpp"
#include "algorithm-adapter-hand/testing/stub_package.hpp"
#include "algorithms/native_package/loading/loading.hpp"
#include "algorithms/native_package/loading/testing/package_fixtures.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace {

using namespace movra;

// A right frame whose fingertips sit 0.09 m along x, flexed by 0.4 rad.
json::Value frame() { return hand::testing::glove_frame("right", 12.5, {0.09, 0, 0}); }

// Writes a stub package whose joint count is the benchmark's argument and loads it through an
// adapter list used only during construction. Both benchmarks build one before their loop, so
// neither the disk work nor the load is timed. Members are destroyed in reverse order, so this
// reference to the package is dropped before the folder object goes.
struct Fixture {
  platform::testing::TemporaryFolder folder{"hand-retargeter-bench"};
  std::shared_ptr<const algorithms::LoadedNativePackage> package;

  explicit Fixture(std::int64_t joints) {
    algorithms::NativeAbiAdapterList adapters;
    (void)algorithms::register_native_abi_adapter(adapters, std::make_shared<hand::MovraHandAdapter>());
    auto recipe = hand::testing::stub_nocal_spec();
    recipe.variant = hand::testing::StubVariant::NoPose;  // the bare sequence has no pose query either
    recipe.conf.push_back(hand::testing::conf_line("joint_count", std::to_string(joints)));
    const auto pkg = hand::testing::make_stub_package(folder.path() / "pkg", recipe);
    package = *algorithms::load_native_package(
        adapters, algorithms::testing::stub_descriptor(pkg.root, recipe.package_id, 2, 0), std::nullopt);
  }
};

void BM_HandRetargeterStep(benchmark::State& state) {
  Fixture fixture(state.range(0));
  // From here on `hand` names this variable, yet `hand::` still finds the namespace, because
  // lookup before `::` ignores variables. It is reached through the fixture's package, so the
  // fixture must stay alive as long as it is used.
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
  // Names are copied once, untimed, in the engine's index order, so that names[i] belongs to
  // values[i] in the loop below.
  for (std::uint64_t i = 0; i < symbols.engine_joint_count(engine); ++i) {
    names.emplace_back(symbols.engine_joint_name(engine, i));
  }
  const json::Value payload = frame();
  for (auto _ : state) {
    auto converted = hand::convert_feature_payload(payload, 0);
    // Allocated afresh in each iteration, so its cost counts towards the bare sequence: 4096
    // joints take 32768 bytes of doubles.
    std::vector<double> values(names.size(), 0.0);
    // The output record only borrows the buffer: it carries the element count and a pointer into
    // `values`, which must not be resized before the joints are read.
    MhStepOutput output{sizeof(MhStepOutput), 2, 0, 0, 0, 0, values.size(), values.data()};
    benchmark::DoNotOptimize(symbols.engine_step(engine, &converted->input(), &output));
    json::Value joints = json::Value::object();
    // The name is copied as the key rather than moved, since the next iteration needs it again.
    for (std::size_t i = 0; i < values.size(); ++i) joints.emplace(names[i], values[i]);
    json::Value command = json::Value::object();
    command.emplace("joints", std::move(joints));
    benchmark::DoNotOptimize(command);
  }
  // The engine is a raw pointer with no owner, so it is destroyed by hand, while the fixture still
  // holds the package that `symbols` was reached through.
  symbols.engine_destroy(engine);
}
BENCHMARK(BM_BareHandStep)->Arg(25)->Arg(4096);

}  // namespace
