// Opening a healthy package store of 100 records and objects (exclusive
// lock, both catalog copies read, decoded and compared, recovery pass over
// objects/) beside the floor: reading both catalog copies and hashing them.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

#include "algorithm-packages/catalog_store/catalog_store.hpp"
#include "algorithm-packages/manager/manager.hpp"
#include "algorithm-packages/objects/object_digest.hpp"
#include "core/digest/sha256.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace movra::packages;

// Builds a package store on disk and times opening it through AlgorithmPackageManager, then times
// pieces of that work separately: reading and hashing the catalogs, decoding one copy, and
// load_catalog. Each benchmark calls make_store before its loop, so building is not timed and no
// benchmark works on another's files. All are registered with one iteration, so each figure is a
// single pass over a freshly built store.
constexpr int kRecords = 100;

// home is derived from folder, so folder has to stay declared first.
struct Store {
  movra::platform::testing::TemporaryFolder folder{"movra-open-bench"};
  fs::path home = folder.path() / "home";
  fs::path root;
};

std::unique_ptr<Store> make_store() {
  auto store = std::make_unique<Store>();
  // Opened only to learn the root. The manager is a temporary that ends with this statement, so it
  // is gone before a benchmark opens the store again.
  store->root = AlgorithmPackageManager::open_in(store->home, "glove").value().root();
  fs::create_directories(store->root / "objects");
  Catalog catalog;
  for (int i = 0; i < kRecords; ++i) {
    const fs::path tree = store->folder.path() / "tree";
    fs::create_directories(tree / "lib");
    // The number makes each library's content different, so that the trees get digests, and thus
    // directory names, of their own. The stream is a temporary too: the file is closed before the
    // digest is computed.
    std::ofstream(tree / "lib" / "hand.so", std::ios::binary) << "library " << i;
    std::ofstream(tree / "RELEASE_MANIFEST.json", std::ios::binary) << "{}";
    const std::string digest = compute_object_digest(tree).value();
    // Moves the tree away under its digest, so the next round starts with a new, empty tree
    // directory.
    fs::rename(tree, store->root / "objects" / digest);
    catalog.payload.installations.push_back({"movra.hand-" + std::to_string(i), "1.0." + std::to_string(i),
                                             "sha256:" + std::string(64, 'a'), digest, "windows", "x86_64",
                                             "movra_hand", 1, 0, 1765000000000});
  }
  if (!seal_catalog(catalog)) return nullptr;
  // The backup is written from the text this call returns, which keeps the two copies alike.
  const auto written = write_primary_catalog(store->root, catalog).value();
  (void)write_backup_catalog(store->root, written.text);
  return store;
}

void BM_OpenHealthyStore(benchmark::State& state) {
  const auto store = make_store();
  for (auto _ : state) {
    auto manager = AlgorithmPackageManager::open_in(store->home, "glove");
    if (!manager) state.SkipWithError(manager.error().message().c_str());
    benchmark::DoNotOptimize(manager);
  }
}

void BM_ReadAndHashBothCatalogs(benchmark::State& state) {
  const auto store = make_store();
  for (auto _ : state) {
    for (const char* name : {"catalog.json", "catalog.backup.json"}) {
      std::ifstream in(store->root / name, std::ios::binary);
      const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      benchmark::DoNotOptimize(movra::digest::sha256_hex(text));
    }
  }
}

// The parts of an opening: one copy decoded and validated, the repairing load.
void BM_DecodeOneCopy(benchmark::State& state) {
  // The file is read once before the loop, so only decoding from memory is timed.
  const auto store = make_store();
  std::ifstream in(store->root / "catalog.json", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  for (auto _ : state) benchmark::DoNotOptimize(decode_catalog(text));
}
void BM_LoadCatalog(benchmark::State& state) {
  const auto store = make_store();
  for (auto _ : state) benchmark::DoNotOptimize(load_catalog(store->root));
}
BENCHMARK(BM_DecodeOneCopy)->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadCatalog)->Iterations(1)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_OpenHealthyStore)->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadAndHashBothCatalogs)->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace
