// Installing one 64 MiB package (copy into staging, extraction, manifest
// and object hashing, flushes, promotion, catalog writes) beside its floor:
// a bare copy of the ZIP, SHA-256 of the data and an fsync'd write of it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "algorithm-packages/manager/install.hpp"
#include "algorithm-packages/manager/manager.hpp"
#include "algorithm-packages/package/testing/package_builder.hpp"
#include "core/digest/sha256.hpp"
#include "platform/fs_tree.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace movra::packages;

constexpr std::size_t kPayload = 64U << 20;

std::string payload() {
  std::string data(kPayload, '\0');
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    const auto v = random();
    std::memcpy(data.data() + i, &v, 8);
  }
  return data;
}

struct Fixture {
  movra::platform::testing::TemporaryFolder folder{"movra-install-bench"};
  fs::path zip = folder.path() / "big.zip";
  std::string data = payload();
  Fixture() {
    testing::PackageBuilder::standard("bench.big", "1.0.0").file("resources/big.bin", data).write_zip(zip);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_InstallPackage(benchmark::State& state) {
  auto& f = fixture();
  int run = 0;
  for (auto _ : state) {
    const fs::path home = f.folder.path() / ("home" + std::to_string(run++));
    auto manager = AlgorithmPackageManager::open_in(home, "glove");
    if (!manager) state.SkipWithError(manager.error().message().c_str());
    auto report = manager->install_from_archive(f.zip);
    if (!report) state.SkipWithError(report.error().message().c_str());
    state.PauseTiming();
    fs::remove_all(home);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

void BM_CopyHashAndSyncFloor(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    const fs::path copy = f.folder.path() / "copy.zip";
    const fs::path out = f.folder.path() / "out.bin";
    const std::string bytes = movra::platform::read_regular_file(f.zip).value();
    (void)movra::platform::write_file_synced(copy, bytes);
    movra::digest::Sha256 hash;
    hash.update(f.data);
    benchmark::DoNotOptimize(hash.finish_hex());
    (void)movra::platform::write_file_synced(out, f.data);
    state.PauseTiming();
    fs::remove(copy);
    fs::remove(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

}  // namespace

BENCHMARK(BM_InstallPackage)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyHashAndSyncFloor)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
