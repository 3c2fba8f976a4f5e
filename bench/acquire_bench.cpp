// Acquiring one installed 16 MiB package (object digest twice, manifest
// validation with every declared file hashed, lease) beside three bare
// SHA-256 passes over the package's files.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "algorithm-packages/manager/install.hpp"
#include "algorithm-packages/manager/manager.hpp"
#include "algorithm-packages/manager/runtime.hpp"
#include "algorithm-packages/package/testing/package_builder.hpp"
#include "core/digest/sha256.hpp"
#include "platform/own_folders.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace movra::packages;

// 16,777,216 bytes, a multiple of 8, so the filling loop below leaves no unwritten tail.
constexpr std::size_t kPayload = 16U << 20;

// The folder is declared first and so destroyed last, after the manager that was opened inside it.
struct Fixture {
  movra::platform::testing::TemporaryFolder folder{"movra-acquire-bench"};
  std::optional<AlgorithmPackageManager> manager;
  std::vector<fs::path> files;
  Fixture() {
    std::string data(kPayload, '\0');
    // The fixed seed gives the same payload on each run, and pseudo-random bytes hardly compress.
    std::mt19937_64 random(11);
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
      const auto v = random();
      std::memcpy(data.data() + i, &v, 8);
    }
    const fs::path zip = folder.path() / "p.zip";
    testing::PackageBuilder::standard("bench.pkg", "1.0.0").file("resources/big.bin", data).write_zip(zip);
    manager.emplace(AlgorithmPackageManager::open_in(folder.path() / "home", "glove").value());
    (void)manager->install_from_archive(zip).value();
    // Lists the files as installed, after the archive was unpacked, so the floor benchmark hashes
    // what is on disk under "objects".
    for (const auto& e : fs::recursive_directory_iterator(manager->root() / "objects")) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
  }
};

Fixture& fixture() {
  // Built on the first call and shared by both benchmarks. Each calls it before its timed loop, so
  // building and installing the package are not measured.
  static Fixture f;
  return f;
}

void BM_AcquirePackage(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto packages =
        f.manager->acquire_runtime_packages({{"bench.pkg", std::nullopt}}, {{"movra_hand", 2, 0}});
    if (!packages || packages->size() != 1) state.SkipWithError("acquisition failed");
    benchmark::DoNotOptimize(packages);
  }
}

void BM_ThreeHashPassesFloor(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    for (int pass = 0; pass < 3; ++pass) {
      for (const auto& file : f.files) {
        movra::digest::Sha256 hash;
        // Reading the file is inside the timed loop, so this floor covers file access as well as
        // hashing.
        hash.update(movra::platform::read_whole_file_following_links(file).value());
        benchmark::DoNotOptimize(hash.finish_hex());
      }
    }
  }
}

}  // namespace

// One iteration each, so the time is that of a single run, not an average.
BENCHMARK(BM_AcquirePackage)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThreeHashPassesFloor)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
