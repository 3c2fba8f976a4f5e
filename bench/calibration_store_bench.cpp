// Loading the calibration record store (listing, YAML decoding, record
// checks and artifact verification) beside the floor of the same work: a
// bare read and SHA-256 of the same files.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "algorithms/calibration/store/store.hpp"
#include "core/digest/sha256.hpp"
#include "core/yaml/yaml.hpp"
#include "platform/own_folders.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace movra;
using namespace movra::algorithms;

// Fills a temporary calibration store once, then times a full load and the separate parts of that
// load on the same files. The first benchmark to call fixture() builds the records through
// CalibrationStore itself, ahead of its timed loop, and later ones reuse that tree. The load runs
// open a new CalibrationStore in each iteration, while the hashing floor walks the path list the
// fixture collected. Rates are given per record, so the figures can be set side by side.
constexpr int kRecords = 200;
constexpr std::size_t kArtifactBytes = 50 * 1024;

// 200 records of distinct identities, each with a 50 KB YAML artifact.
struct Fixture {
  // Must stay declared ahead of root: members are initialised in declaration order, and root is
  // built from folder.path().
  platform::testing::TemporaryFolder folder{"movra-calibration-bench"};
  fs::path root = folder.path() / "calibrations";
  std::vector<fs::path> files;

  Fixture() {
    CalibrationStore store(root);
    UnconditionalCommitGate gate;
    for (int i = 0; i < kRecords; ++i) {
      CalibrationRecord r{.source = SourceId::create("glove.main.left").value(),
                          .target = TargetId::parse("hand.~.left").value()};
      r.record_id = "0123456789abcdef0123456789abcdef";
      r.retargeting_algorithm_id = "hand-retarget";
      r.retargeting_algorithm_version = "1.0";
      r.calibration_algorithm_id = "hand-calib";
      // The only field that differs between records, so it is what keeps the 200 identities, and
      // with them the record folders, apart.
      r.operator_id = "operator-" + std::to_string(i);
      r.created_at = 1765870000.5;
      r.metadata = json::Object{{"quality", 0.93}, {"frames", 480}};
      r.data = json::Value::object({{"scale", json::Value::array({1.01, 0.98, 1.0})}, {"offset_mm", 2.5}});
      std::string bytes;
      // Each key carries the length so far, so no key repeats: the first line is joint_0 and takes
      // 21 bytes, the next is joint_21. The loop ends with the first whole line that reaches 51200
      // bytes, so the artifact can run slightly over.
      while (bytes.size() < kArtifactBytes)
        bytes += "joint_" + std::to_string(bytes.size()) + ": 0.123456789\n";
      auto artifact =
          CalibrationArtifact::create("artifacts/hand_system.yaml", "application/yaml", "utf-8", bytes);
      auto stored = store.persist_record(std::move(r), std::move(*artifact), gate);
      if (!stored) throw std::runtime_error(stored.error().message());
      // r has been moved from by now, so the identity is taken from the record that persist_record
      // returned.
      const fs::path dir = root / calibration_record_identity(*stored);
      // Record and artifact go in as a pair, records at even indexes and artifacts at odd ones;
      // BM_ReadRecordDocuments relies on this order.
      files.push_back(dir / "record.yaml");
      files.push_back(dir / "artifacts" / "hand_system.yaml");
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_LoadRecords(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    CalibrationStore store(f.root);
    auto loaded = store.load_records();
    // Checks the count as well as the result, so that a partial load cannot pass as a fast one.
    if (!loaded || store.records().size() != kRecords) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(store.records().data());
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_LoadRecords)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ReadAndHashSameFiles(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    for (const fs::path& file : f.files) {
      auto bytes = platform::read_whole_file_following_links(file);
      benchmark::DoNotOptimize(digest::sha256_hex(bytes.value()));
    }
  }
  // Counts records, not files: an iteration hashes 400 files but reports 200 items, in line with
  // BM_LoadRecords.
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_ReadAndHashSameFiles)->Unit(benchmark::kMillisecond)->Iterations(1);

// Where the load's time goes: reading the record documents alone, and the
// artifact verification alone.
void BM_ReadRecordDocuments(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<std::string> texts;
  // Steps by two to pick out the record.yaml files, and reads them before timing, so the loop
  // measures yaml::read without file access.
  for (std::size_t i = 0; i < f.files.size(); i += 2)
    texts.push_back(platform::read_whole_file_following_links(f.files[i]).value());
  for (auto _ : state) {
    for (const std::string& text : texts) benchmark::DoNotOptimize(yaml::read(text));
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_ReadRecordDocuments)->Unit(benchmark::kMillisecond);

void BM_VerifyArtifacts(benchmark::State& state) {
  Fixture& f = fixture();
  // Loaded once outside the loop, which keeps listing and decoding out of the verification figure.
  CalibrationStore store(f.root);
  (void)store.load_records();
  for (auto _ : state) {
    for (const CalibrationRecord& r : store.records()) {
      benchmark::DoNotOptimize(verify_calibration_artifact(store.record_file_path(r).value(), *r.artifact));
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_VerifyArtifacts)->Unit(benchmark::kMillisecond);

// Repeated, for figures steadier than one cold run.
BENCHMARK(BM_LoadRecords)->Name("BM_LoadRecords/warm")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndHashSameFiles)->Name("BM_ReadAndHashSameFiles/warm")->Unit(benchmark::kMillisecond);

}  // namespace
