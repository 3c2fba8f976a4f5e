// Glove discovery's wall time over 1, 4, 5 and 8 simulated gloves beside the
// time of one port's probe: four workers should keep N ports near
// ceil(N/4) probes (the "probe_rounds" counter).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "glove/discovery/run/discover.hpp"
#include "glove/serial/receiver/testing/simulated_serial_factory.hpp"
#include "glove/serial/testing/glove_simulator.hpp"

namespace {

using movra::testing::GloveSimulator;
using movra::testing::GloveSimulatorOptions;

struct Rig {
  std::vector<std::unique_ptr<GloveSimulator>> gloves;
  std::shared_ptr<movra::testing::SimulatedPortLister> lister =
      std::make_shared<movra::testing::SimulatedPortLister>();

  explicit Rig(int count) {
    for (int i = 0; i < count; ++i) {
      GloveSimulatorOptions options;
      options.identity.canonical_sn = "OGM-BENCH-" + std::to_string(i);
      gloves.push_back(std::make_unique<GloveSimulator>(options));
      lister->add({gloves.back()->port_path(), "OrvixGlove Max", std::nullopt});
    }
  }
};

void BM_DiscoverGloves(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Rig rig(count);
  auto access = std::make_shared<movra::SystemSerialPortAccess>(rig.lister);
  for (auto _ : state) {
    auto found = movra::discover_gloves_with(access, nullptr);
    if (!found || found->size() != static_cast<std::size_t>(count)) {
      state.SkipWithError("discovery did not report every glove");
      return;
    }
    benchmark::DoNotOptimize(found);
  }
  state.counters["probe_rounds"] = static_cast<double>((count + 3) / 4);
}
BENCHMARK(BM_DiscoverGloves)->Arg(1)->Arg(4)->Arg(5)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// One port's probe on the calling thread: the unit the discovery times are
// measured against.
void BM_ProbeOnePort(benchmark::State& state) {
  Rig rig(1);
  const movra::SystemSerialPortAccess access(rig.lister);
  const std::string port = rig.gloves.front()->port_path();
  for (auto _ : state) {
    auto entries = movra::probe_direct_candidate(access, port, nullptr);
    if (entries.size() != 1 || entries.front().error) {
      state.SkipWithError("the probe did not identify the glove");
      return;
    }
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_ProbeOnePort)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
