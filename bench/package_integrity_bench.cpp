// The integrity check of a package with a 50 MB resource tree against a bare
// SHA-256 (OpenSSL EVP, the same 64 KiB reads) of the same files: the check's
// own cost beyond hashing is its path rules, the tree scan and the lookups.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "algorithms/native_package/integrity/integrity.hpp"
#include "core/digest/sha256.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace {

namespace fs = std::filesystem;
using movra::algorithms::ReleaseManifestFile;

// Ten folders of ten resource files plus the library make 101 files of 512 KiB, so an iteration is
// credited with 52,953,088 bytes.
constexpr int kFolders = 10;
constexpr int kFilesPerFolder = 10;
constexpr std::size_t kFileBytes = 512 * 1024;  // 100 files of 512 KiB: 50 MiB

// Writes the package to disk once and keeps two lists in the same order: the manifest entries that
// the check takes and the full paths that the bare hash opens, so both benchmarks cover the same
// files.
struct Package {
  movra::platform::testing::TemporaryFolder folder{"movra-integrity-bench"};
  fs::path root;
  std::vector<ReleaseManifestFile> files;
  std::vector<fs::path> paths;

  Package() {
    root = fs::canonical(folder.path());
    std::string bytes(kFileBytes, '\0');
    auto add = [&](const std::string& relative) {
      // The number of files added so far shifts the pattern: the first file starts 0, 131, 6 and
      // the second 1, 132, 7. With 101 files the shift stays below 256, so no two files have equal
      // content or digests.
      for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 131 + files.size()) & 0xFF);
      const fs::path path = root / relative;
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << bytes;
      files.push_back({relative, bytes.size(), movra::digest::sha256_hex(bytes)});
      paths.push_back(path);
    };
    add("bin/libhand.so");
    for (int d = 0; d < kFolders; ++d) {
      for (int f = 0; f < kFilesPerFolder; ++f) {
        add("resources/set" + std::to_string(d) + "/part" + std::to_string(f) + ".bin");
      }
    }
  }
};

Package& package() {
  // Built on the first call, which both benchmarks make before their timed loop, then reused, so
  // writing the files is never measured.
  static Package p;
  return p;
}

void BM_VerifyPackageIntegrity(benchmark::State& state) {
  Package& p = package();
  for (auto _ : state) {
    auto r = movra::algorithms::verify_package_integrity(p.root, p.files, "bin/libhand.so", "resources");
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.files.size() * kFileBytes));
}
BENCHMARK(BM_VerifyPackageIntegrity)->Unit(benchmark::kMillisecond);

void BM_BareEvpSha256(benchmark::State& state) {
  Package& p = package();
  std::vector<unsigned char> buffer(65536);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  for (auto _ : state) {
    for (const fs::path& path : p.paths) {
      std::FILE* f = std::fopen(path.c_str(), "rb");
      // Starting a new digest for each file lets one context and one buffer serve them all,
      // keeping allocation out of the loop.
      EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
      std::size_t n = 0;
      // A 512 KiB file takes eight full reads; the ninth returns 0 and ends the loop.
      while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0)
        EVP_DigestUpdate(ctx.get(), buffer.data(), n);
      std::fclose(f);
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      EVP_DigestFinal_ex(ctx.get(), md, &length);
      benchmark::DoNotOptimize(md);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.paths.size() * kFileBytes));
}
BENCHMARK(BM_BareEvpSha256)->Unit(benchmark::kMillisecond);

}  // namespace
