// The ZIP reader's cost over the bare decoder: a 32 MiB deflate member read
// through the reader (8 KiB pulls, CRC-32 included) beside zlib inflating
// the same raw stream into the same 8 KiB buffer, and the same data as
// 7-Zip's Deflate64 through our own inflater.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algorithm-packages/zip/archive.hpp"
#include "algorithm-packages/zip/testing/zip_builder.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace {

using namespace movra::packages::zip;

constexpr std::size_t kPlainSize = 32u << 20;
constexpr std::size_t kPull = 8192;

// Text-like data: words drawn from a small vocabulary, so it compresses the
// way package files do (about 3:1), neither all matches nor all literals.
const std::string& plain() {
  // Built once, on first use. The benchmarks fetch their input before their timed loops, so
  // generating and compressing it isn't measured.
  static const std::string text = [] {
    // The fixed seed and plain remainders, rather than library distributions, give the same text
    // on each run and with each standard library.
    std::mt19937 engine(42);
    std::vector<std::string> words;
    for (int i = 0; i < 4000; ++i) {
      std::string word;
      const int length = 2 + static_cast<int>(engine() % 9);
      for (int j = 0; j < length; ++j) {
        word.push_back(static_cast<char>('a' + engine() % 26));
      }
      words.push_back(word);
    }
    std::string out;
    // The last word may overshoot: from kPlainSize - 1, ten letters and a separator reach
    // kPlainSize + 10, within the 16 spare bytes. The resize below cuts the text to the exact size
    // that the readers' totals are checked against.
    out.reserve(kPlainSize + 16);
    while (out.size() < kPlainSize) {
      out += words[engine() % words.size()];
      out.push_back(engine() % 12 == 0 ? '\n' : ' ');
    }
    out.resize(kPlainSize);
    return out;
  }();
  return text;
}

const std::string& deflate_archive() {
  static const std::string bytes = testing::build_zip({testing::deflated("data.bin", plain())});
  return bytes;
}

const std::string& raw_stream() {
  static const std::string stream = testing::deflate_raw(plain());
  return stream;
}

// 7-Zip's Deflate64 of the same data; empty when 7zz is missing.
const std::string& deflate64_archive() {
  static const std::string bytes = [] {
    movra::platform::testing::TemporaryFolder folder("movra-zip-bench");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before 7zz reads it.
    std::ofstream(folder.path() / "data.bin", std::ios::binary) << plain();
    const std::string command =
        "cd '" + folder.path().string() + "' && 7zz a -tzip -mm=Deflate64 -mx=5 out.zip data.bin >/dev/null";
    if (std::system(command.c_str()) != 0) {
      return std::string();
    }
    std::ifstream in(folder.path() / "out.zip", std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }();
  return bytes;
}

void read_through_reader(benchmark::State& state, const std::string& bytes) {
  if (bytes.empty()) {
    state.SkipWithError("7zz (Debian package 7zip) is needed");
    return;
  }
  std::vector<std::uint8_t> buffer(kPull);
  for (auto _ : state) {
    // Opening the archive and its entry is part of each timed pass, as setting up the inflater is
    // in the zlib benchmark.
    auto archive = ZipArchive::open(
        ZipSource::from_memory({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    auto reader = archive->open_entry(0);
    std::size_t total = 0;
    for (;;) {
      auto got = reader->read(buffer);
      // An error and the end of the data both leave the loop; the comparison with kPlainSize below
      // tells them apart, since a failed read leaves the total short.
      if (!got || *got == 0) {
        break;
      }
      total += *got;
    }
    if (total != kPlainSize) {
      state.SkipWithError("short read");
      return;
    }
    benchmark::DoNotOptimize(total);
  }
  // Counts plain bytes, not compressed ones, so the three throughputs compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPlainSize));
}

void BM_BareZlibInflate(benchmark::State& state) {
  const std::string& stream = raw_stream();
  std::vector<Bytef> buffer(kPull);
  for (auto _ : state) {
    z_stream z{};
    // Negative window bits select a raw deflate stream without zlib header or checksum, with the
    // full 32 KiB window (2^15).
    inflateInit2(&z, -15);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    std::size_t total = 0;
    int result = Z_OK;
    // The whole input is supplied at once, so only the output buffer is renewed per pull.
    // Z_STREAM_END ends the loop, as does any error code. The last pull may be partly filled,
    // hence kPull - avail_out.
    while (result == Z_OK) {
      z.next_out = buffer.data();
      z.avail_out = kPull;
      result = inflate(&z, Z_NO_FLUSH);
      total += kPull - z.avail_out;
    }
    inflateEnd(&z);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPlainSize));
}

void BM_ReaderDeflate(benchmark::State& state) { read_through_reader(state, deflate_archive()); }
void BM_ReaderDeflate64(benchmark::State& state) { read_through_reader(state, deflate64_archive()); }

BENCHMARK(BM_BareZlibInflate)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReaderDeflate)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReaderDeflate64)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
