// The object digest of 64 MiB of package files, as one big file and as 1000
// small ones, beside bare SHA-256 of the same bytes in memory: the cost of
// listing, sorting, opening and streaming on top of the hashing itself.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

#include "algorithm-packages/objects/object_digest.hpp"
#include "core/digest/sha256.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kTotal = 64u << 20;
constexpr std::size_t kSmallFiles = 1000;

std::string bytes_of(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

struct Tree {
  movra::platform::testing::TemporaryFolder folder{"movra-digest-bench"};
  fs::path root = folder.path() / "tree";
  std::string all;  // every file's bytes, for the in-memory baseline
};

std::unique_ptr<Tree> make_tree(std::size_t files) {
  auto tree = std::make_unique<Tree>();
  fs::create_directories(tree->root / "lib");
  const std::size_t each = kTotal / files;
  for (std::size_t i = 0; i < files; ++i) {
    const std::string bytes = bytes_of(each, static_cast<unsigned>(i));
    std::ofstream(tree->root / "lib" / ("f" + std::to_string(i)), std::ios::binary) << bytes;
    tree->all += bytes;
  }
  return tree;
}

void BM_ObjectDigest(benchmark::State& state) {
  const auto tree = make_tree(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto digest = movra::packages::compute_object_digest(tree->root);
    if (!digest) state.SkipWithError(digest.error().message().c_str());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void BM_Sha256InMemory(benchmark::State& state) {
  const auto tree = make_tree(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(movra::digest::sha256_hex(tree->all));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

BENCHMARK(BM_ObjectDigest)->Arg(1)->Arg(kSmallFiles)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256InMemory)->Arg(1)->Arg(kSmallFiles)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
