#include "algorithms/calibration/store/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/data_home/data_home.hpp"
#include "core/data_home/testing/temporary_home.hpp"
#include "core/digest/sha256.hpp"
#include "platform/folder_lock.hpp"
#include "platform/testing/child_process.hpp"
#include "platform/testing/disk_events.hpp"
#include "platform/testing/file_faults.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/power_loss.hpp"
#include "platform/testing/spawned_process.hpp"

namespace movra::algorithms {
namespace {

namespace fs = std::filesystem;

const std::string kToken = "0123456789abcdef0123456789abcdef";

CalibrationRecord make_record(const std::string& operator_id, const std::string& record_id = kToken) {
  CalibrationRecord r{.source = SourceId::create("glove.main.left").value(),
                      .target = TargetId::parse("hand.~.left").value()};
  r.record_id = record_id;
  r.retargeting_algorithm_id = "hand-retarget";
  r.retargeting_algorithm_version = "1.0";
  r.calibration_algorithm_id = "hand-calib";
  r.operator_id = operator_id;
  r.created_at = 1765870000.5;
  r.data = json::Value::object({{"scale", 1.5}});
  return r;
}

CalibrationArtifact make_artifact(const std::string& bytes = "joints: 5\n",
                                  const std::string& path = "artifacts/hand_system.yaml") {
  return CalibrationArtifact::create(path, "application/yaml", "utf-8", bytes).value();
}

using movra::platform::testing::read_file;

using movra::platform::testing::write_file;

// A gate that refuses with its own error, or commits and remembers what the
// disk had seen by then.
class TestGate final : public CalibrationCommitGate {
 public:
  explicit TestGate(bool refuse = false, const platform::testing::ScopedDiskEventRecorder* recorder = nullptr)
      : refuse_(refuse), recorder_(recorder) {}
  std::expected<void, CalibrationStoreError> commit(const CommitOperation& commit) override {
    ++calls;
    if (recorder_ != nullptr) seen_before_commit = recorder_->events();
    if (refuse_) return std::unexpected(CalibrationStoreError::invalid_record("session cancelled"));
    return commit();
  }
  int calls = 0;
  std::vector<platform::testing::ScopedDiskEventRecorder::Event> seen_before_commit;

 private:
  bool refuse_;
  const platform::testing::ScopedDiskEventRecorder* recorder_;
};

// What a fresh store's load of `root` finds wrong, "" for nothing: a failed
// load, an invalid record, other than one record, or its artifact failing
// the plain check (or, with `follow_newer`, the check that follows a newer
// save of the record).
std::string load_fault(const fs::path& root, bool follow_newer) {
  CalibrationStore store(root);
  auto loaded = store.load_records();
  if (!loaded) return loaded.error().message();
  if (!store.invalid_records().empty()) return store.invalid_records()[0].text;
  if (store.records().size() != 1) return std::to_string(store.records().size()) + " records";
  CalibrationRecord held = store.records()[0];
  auto artifact = follow_newer ? store.current_artifact_path(held, "artifacts/hand_system.yaml")
                               : store.artifact_path(held, "artifacts/hand_system.yaml");
  if (!artifact) return artifact.error().message();
  return *artifact ? "" : "no artifact";
}

class StoreTest : public ::testing::Test {
 protected:
  testing::TemporaryDataHome home_;
  fs::path root_ = calibrations_dir(home_.path(), "glove").value();
  UnconditionalCommitGate gate_;

  std::vector<std::string> names(const fs::path& dir) const {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_of(const CalibrationRecord& r) const { return root_ / calibration_record_identity(r); }
};

TEST_F(StoreTest, PersistWritesTheRecordAndReplacesItsIdentity) {
  CalibrationStore store(root_);
  ASSERT_TRUE(store.load_records().has_value());  // the root does not exist yet
  EXPECT_TRUE(store.loaded());
  EXPECT_TRUE(store.records().empty());

  auto first = store.persist_record(make_record("op"), make_artifact(), gate_);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(first->artifact.has_value());
  EXPECT_EQ(*first->artifact, (CalibrationArtifactMetadata{"artifacts/hand_system.yaml", "application/yaml",
                                                           "utf-8", digest::sha256_hex("joints: 5\n")}));
  const fs::path dir = dir_of(*first);
  EXPECT_EQ(names(root_), std::vector<std::string>{dir.filename().string()});
  EXPECT_EQ(names(dir), (std::vector<std::string>{"artifacts", "generation", "record.yaml"}));
  EXPECT_EQ(read_file(dir / "generation"), "1\n");  // the first save of its identity
  EXPECT_EQ(read_file(dir / "artifacts" / "hand_system.yaml"), "joints: 5\n");
  EXPECT_EQ(store.record_file_path(*first).value(), dir / "record.yaml");

  CalibrationStore other_identity_first(root_);
  auto other = make_record("someone else");
  ASSERT_TRUE(store.persist_record(other, std::nullopt, gate_).has_value());
  // The same identity again, with new data and artifact: replaced in place.
  auto replacement = make_record("op", "ffffffffffffffffffffffffffffffff");
  replacement.data = json::Value::array({1, 2});
  auto second = store.persist_record(replacement, make_artifact("joints: 6\n"), gate_);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(names(root_).size(), 2U);  // no ".backup", no ".staging"
  EXPECT_EQ(read_file(dir / "artifacts" / "hand_system.yaml"), "joints: 6\n");
  ASSERT_EQ(store.records().size(), 2U);
  EXPECT_EQ(store.records()[0], other);
  EXPECT_EQ(store.records()[1], *second);

  // A fresh store reads both back, in path order.
  CalibrationStore reloaded(root_);
  ASSERT_TRUE(reloaded.load_records().has_value());
  EXPECT_TRUE(reloaded.invalid_records().empty());
  ASSERT_EQ(reloaded.records().size(), 2U);
  const bool other_first = dir_of(other) < dir;
  EXPECT_EQ(reloaded.records()[other_first ? 1 : 0], *second);
  EXPECT_EQ(reloaded.records()[other_first ? 0 : 1], other);
}

TEST_F(StoreTest, WritesTheArtifactThroughItsNormalisedNames) {
  CalibrationStore store(root_);
  auto stored =
      store.persist_record(make_record("op"), make_artifact("x: 1\n", "artifacts\\sub\\.\\x.yaml"), gate_);
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  EXPECT_EQ(stored->artifact->path, "artifacts\\sub\\.\\x.yaml");  // kept as given
  EXPECT_EQ(read_file(dir_of(*stored) / "artifacts" / "sub" / "x.yaml"), "x: 1\n");
  EXPECT_EQ(names(dir_of(*stored)), (std::vector<std::string>{"artifacts", "generation", "record.yaml"}));
  auto found = store.artifact_path(*stored, "artifacts/sub/x.yaml");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ((*found)->first, dir_of(*stored) / "artifacts" / "sub" / "x.yaml");
}

TEST_F(StoreTest, RefusalsChangeNothing) {
  CalibrationStore store(root_);
  // Artifact metadata without bytes fails before anything is written.
  auto with_metadata = make_record("op");
  with_metadata.artifact = make_artifact().metadata();
  EXPECT_EQ(store.persist_record(with_metadata, std::nullopt, gate_).error().message(),
            "invalid calibration record: artifact metadata requires artifact bytes during persistence");
  EXPECT_FALSE(fs::exists(root_));

  auto stored = store.persist_record(make_record("op"), make_artifact(), gate_).value();
  const std::string before = read_file(dir_of(stored) / "record.yaml");
  // A refusing gate: its error, the old record untouched, no staging left.
  TestGate refusing(true);
  auto newer = make_record("op", "ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(store.persist_record(newer, make_artifact("joints: 9\n"), refusing).error().message(),
            "invalid calibration record: session cancelled");
  EXPECT_EQ(refusing.calls, 1);
  EXPECT_EQ(names(root_), std::vector<std::string>{dir_of(stored).filename().string()});
  EXPECT_EQ(read_file(dir_of(stored) / "record.yaml"), before);
  ASSERT_EQ(store.records().size(), 1U);
  EXPECT_EQ(store.records()[0], stored);

  // No root configured.
  CalibrationStore unconfigured(std::nullopt);
  EXPECT_TRUE(unconfigured.load_records().has_value());
  EXPECT_EQ(unconfigured.persist_record(make_record("op"), std::nullopt, gate_).error().message(),
            "calibration store path is not configured");
  EXPECT_EQ(unconfigured.record_file_path(stored).error().kind(),
            CalibrationStoreError::Kind::PathNotConfigured);
}

// Proves C1 (docs/stores.md).
TEST_F(StoreTest, FlushesBothFilesAndTheStagingFolderBeforeTheGate) {
  CalibrationStore store(root_);
  ASSERT_TRUE(store.persist_record(make_record("op"), make_artifact(), gate_).has_value());
  platform::testing::ScopedDiskEventRecorder recorder;
  TestGate gate(false, &recorder);
  auto stored =
      store.persist_record(make_record("op", "ffffffffffffffffffffffffffffffff"), make_artifact(), gate);
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  const auto& before = gate.seen_before_commit;
  using platform::testing::DiskEventKind;
  const auto flushed = [&](DiskEventKind kind, auto matches) {
    return std::any_of(before.begin(), before.end(),
                       [&](const auto& e) { return e.kind == kind && matches(e.path); });
  };
  const auto is_staging = [](const fs::path& p) { return p.filename().string().ends_with(".staging"); };
  EXPECT_TRUE(flushed(DiskEventKind::FileFlush, [&](const fs::path& p) {
    return p.filename() == "hand_system.yaml" && is_staging(p.parent_path().parent_path());
  }));
  EXPECT_TRUE(flushed(DiskEventKind::FileFlush, [&](const fs::path& p) {
    return p.filename() == "record.yaml" && is_staging(p.parent_path());
  }));
  EXPECT_TRUE(flushed(DiskEventKind::DirectoryFlush, [&](const fs::path& p) {
    return p.filename() == "artifacts" && is_staging(p.parent_path());
  }));
  EXPECT_TRUE(flushed(DiskEventKind::DirectoryFlush, is_staging));
  EXPECT_FALSE(flushed(DiskEventKind::Rename, [](const fs::path&) { return true; }));
  // After the swap the root is flushed, so the new entry survives too.
  ASSERT_FALSE(recorder.events().empty());
  EXPECT_EQ(recorder.events().back().kind, DiskEventKind::DirectoryFlush);
  EXPECT_EQ(recorder.events().back().path, root_);
}

// Proves C1 (docs/stores.md).
TEST_F(StoreTest, TheStagingFolderIsFlushedAfterTheRecordFileIsWritten) {
  // Without the folder flush after "record.yaml", a power loss after the swap
  // could keep the record's folder but lose the entry of its record file.
  CalibrationStore store(root_);
  for (const bool with_artifact : {true, false}) {
    SCOPED_TRACE(with_artifact ? "with an artifact" : "without an artifact");
    platform::testing::ScopedDiskEventRecorder recorder;
    TestGate gate(false, &recorder);
    const std::optional<CalibrationArtifact> artifact =
        with_artifact ? std::optional(make_artifact()) : std::nullopt;
    ASSERT_TRUE(
        store.persist_record(make_record(with_artifact ? "op" : "other"), artifact, gate).has_value());
    const auto& before = gate.seen_before_commit;
    const auto record = std::find_if(before.begin(), before.end(), [](const auto& e) {
      return e.kind == platform::testing::DiskEventKind::FileFlush && e.path.filename() == "record.yaml";
    });
    ASSERT_NE(record, before.end());
    const fs::path staging = record->path.parent_path();
    EXPECT_TRUE(staging.filename().string().ends_with(".staging")) << staging;
    EXPECT_TRUE(std::any_of(std::next(record), before.end(),
                            [&](const auto& e) {
                              return e.kind == platform::testing::DiskEventKind::DirectoryFlush &&
                                     e.path == staging;
                            }))
        << "no flush of " << staging << " after its record file";
  }
}

// Proves C11 (docs/stores.md).
TEST_F(StoreTest, AFailedSwapRestoresTheOldRecord) {
  CalibrationStore store(root_);
  auto old = store.persist_record(make_record("op"), make_artifact(), gate_).value();
  const fs::path dir = dir_of(old);
  const std::string old_text = read_file(dir / "record.yaml");
  const auto ends_with = [](const fs::path& p, std::string_view suffix) {
    return p.filename().string().ends_with(suffix);
  };
  {
    fs::path staging;
    platform::testing::ScopedRenameFault fault(
        [&](const fs::path& from, const fs::path&) {
          if (!ends_with(from, ".staging")) return false;
          staging = from;
          return true;
        },
        EIO);
    const std::string refusal = store
                                    .persist_record(make_record("op", "ffffffffffffffffffffffffffffffff"),
                                                    make_artifact("n: 1\n"), gate_)
                                    .error()
                                    .message();
    EXPECT_EQ(refusal, "calibration store I/O failed: rename " + staging.string() + " to " + dir.string() +
                           ": Input/output error (os error 5)");
  }
  EXPECT_EQ(names(root_), std::vector<std::string>{dir.filename().string()});
  EXPECT_EQ(read_file(dir / "record.yaml"), old_text);
  {
    // Neither the swap nor the restore: the old record waits under its
    // backup name for the next sweep.
    platform::testing::ScopedRenameFault fault(
        [&](const fs::path& from, const fs::path&) {
          return ends_with(from, ".staging") || ends_with(from, ".backup");
        },
        EIO);
    auto failed = store.persist_record(make_record("op", "ffffffffffffffffffffffffffffffff"),
                                       make_artifact("n: 1\n"), gate_);
    ASSERT_FALSE(failed.has_value());
    const auto left = names(root_);
    ASSERT_EQ(left.size(), 1U);
    EXPECT_TRUE(left[0].ends_with(".backup"));
    EXPECT_EQ(failed.error().message(),
              "calibration store I/O failed: failed to commit calibration directory (Input/output error (os "
              "error 5)) "
              "and restore backup " +
                  (root_ / left[0]).string() + " (Input/output error (os error 5))");
  }
  ASSERT_EQ(store.records().size(), 1U);
  CalibrationStore reloaded(root_);
  ASSERT_TRUE(reloaded.load_records().has_value());
  EXPECT_EQ(names(root_), std::vector<std::string>{dir.filename().string()});
  ASSERT_EQ(reloaded.records().size(), 1U);
  EXPECT_EQ(reloaded.records()[0], old);
}

// Proves C4 (docs/stores.md).
TEST_F(StoreTest, SweepRestoresOrRemovesBackupsOnly) {
  const std::string hex31 = kToken.substr(1);
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  const auto make_dir = [&](const std::string& name, const std::string& marker) {
    write_file(root_ / name / "marker", marker);
  };
  make_dir(".record-aaa." + kToken + ".backup", "restored");
  make_dir("record-bbb", "current");
  make_dir(".record-bbb." + kToken + ".backup", "stale");
  make_dir(".record-ccc." + hex31 + ".backup", "short token");
  make_dir(".other-ddd." + kToken + ".backup", "other prefix");
  make_dir(".sample-eee." + upper + ".backup", "sample");
  make_dir(".record-fff." + kToken + ".staging", "staging");
  make_dir(".record-hhh.00000000000000000000000000000001.backup", "first");
  make_dir(".record-hhh.00000000000000000000000000000002.backup", "second");
  make_dir(".sample." + kToken + ".backup", "no hyphen");
  make_dir(".record-." + kToken + ".backup", "bare prefix");
  write_file(root_ / (".record-ggg." + kToken + ".backup"), "a file");
  fs::create_directory_symlink(root_ / "record-bbb", root_ / (".record-iii." + kToken + ".backup"));

  ASSERT_TRUE(recover_calibration_directories(root_).has_value());
  EXPECT_EQ(names(root_), (std::vector<std::string>{
                              ".other-ddd." + kToken + ".backup", ".record-ccc." + hex31 + ".backup",
                              ".record-fff." + kToken + ".staging", ".record-ggg." + kToken + ".backup",
                              ".record-iii." + kToken + ".backup", ".sample." + kToken + ".backup", "record-",
                              "record-aaa", "record-bbb", "record-hhh", "sample-eee"}));
  EXPECT_EQ(read_file(root_ / "record-aaa" / "marker"), "restored");
  EXPECT_EQ(read_file(root_ / "record-bbb" / "marker"), "current");
  EXPECT_EQ(read_file(root_ / "record-hhh" / "marker"), "first");
  EXPECT_EQ(read_file(root_ / "sample-eee" / "marker"), "sample");
  EXPECT_FALSE(recover_calibration_directories(root_ / "missing").has_value());
}

// Another process may finish its own swap between the sweep's look at a
// record folder and the sweep's rename of the backup beside it: a backup
// gone, or a record folder back, is that work done, not a failed sweep.
TEST_F(StoreTest, SweepYieldsToASwapFinishedMeanwhile) {
  const std::string taken = ".record-aaa." + kToken + ".backup";
  const std::string replaced = ".record-bbb." + kToken + ".backup";
  write_file(root_ / taken / "marker", "old a");
  write_file(root_ / replaced / "marker", "old b");
  {
    platform::testing::ScopedRenameFault meanwhile(
        [&](const fs::path& from, const fs::path& to) {
          if (from.filename() == taken) fs::rename(from, to);                     // restored by another sweep
          if (to.filename() == "record-bbb") write_file(to / "marker", "new b");  // swapped in by its writer
          return false;
        },
        0);
    auto swept = recover_calibration_directories(root_);
    ASSERT_TRUE(swept.has_value()) << swept.error().message();
  }
  EXPECT_EQ(names(root_), (std::vector<std::string>{"record-aaa", "record-bbb"}));
  EXPECT_EQ(read_file(root_ / "record-aaa" / "marker"), "old a");
  EXPECT_EQ(read_file(root_ / "record-bbb" / "marker"), "new b");
}

// Another process writing a record has staging and backup folders in the
// root for a moment: one gone between the read of the root and the read of
// its kind fails neither the recovery sweep's listing nor loading's own.
TEST_F(StoreTest, LoadingOverlooksFoldersThatVanishWhileListed) {
  CalibrationStore writer(root_);
  const auto stored = writer.persist_record(make_record("op"), make_artifact(), gate_).value();
  const std::string identity = calibration_record_identity(stored);
  const std::string in_sweep = "." + identity + "." + kToken + ".staging";
  const std::string in_load = "." + identity + ".ffffffffffffffffffffffffffffffff.staging";
  write_file(root_ / in_sweep / "record.yaml", "x");
  write_file(root_ / in_load / "record.yaml", "x");
  std::map<std::string, int> met;
  platform::testing::ScopedListingHook hook([&](const fs::path& folder, std::string_view name) {
    const int times = ++met[std::string(name)];
    if ((name == in_sweep && times == 1) || (name == in_load && times == 2)) fs::remove_all(folder / name);
  });
  CalibrationStore reader(root_);
  auto loaded = reader.load_records();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(met, (std::map<std::string, int>{{identity, 2}, {in_sweep, 1}, {in_load, 2}}));
  EXPECT_EQ(reader.records(), std::vector<CalibrationRecord>{stored});
  EXPECT_EQ(names(root_), std::vector<std::string>{identity});
}

// The same with a real second process: a child replaces one record in a
// loop (a staging folder, a backup, two renames each time) while this one
// loads the store again and again, as instance creation does.
// Proves C5 (docs/stores.md).
TEST_F(StoreTest, LoadingWhileAnotherProcessPersists) {
  CalibrationStore first(root_);
  ASSERT_TRUE(first.persist_record(make_record("op"), make_artifact(), gate_).has_value());
  // Entries loading passes over: they widen the moment between the two reads.
  for (int i = 0; i < 500; ++i) write_file(root_ / ("notes-" + std::to_string(i)), "");
  const fs::path stop = home_.path() / "stop";
  platform::testing::ChildProcess writer([&](const platform::testing::ChildSide& side) {
    CalibrationStore store(root_);
    UnconditionalCommitGate gate;
    for (int round = 0; !fs::exists(stop); ++round) {
      auto record = make_record("op");
      record.created_at += round;
      // A failed write would show in the test of saves against loads; here
      // only the loads count.
      (void)store.persist_record(std::move(record), make_artifact(), gate);
      if (round == 0) side.ready();
    }
    return 0;
  });
  ASSERT_TRUE(writer.wait_ready());
  int failures = 0;
  std::string first_failure;
  for (int round = 0; round < 400; ++round) {
    CalibrationStore reader(root_);
    auto loaded = reader.load_records();
    if (!loaded && failures++ == 0) first_failure = loaded.error().message();
  }
  EXPECT_EQ(failures, 0) << first_failure;
  write_file(stop, "");
  EXPECT_EQ(writer.wait(), 0);  // it wrote until told to stop
}

// One process saves 1,000 records of one identity while two others load the
// store again and again, as instance creation does: the lock file orders
// them, so no save fails because of a reader, and every load finds the
// record, readable and with its artifact in place. The artifact's bytes are
// the same in every save, so a record loaded just before a newer save still
// checks against the artifact on disk.
// Proves C2 (docs/stores.md).
TEST_F(StoreTest, SavesOfOneProcessAndLoadsOfTwoOthersNeverMeetHalfDone) {
  CalibrationStore first(root_);
  ASSERT_TRUE(first.persist_record(make_record("op"), make_artifact(), gate_).has_value());
  const fs::path done = home_.path() / "done";
  const auto loader = [&](const platform::testing::ChildSide& side) {
    int faults = 0;
    side.ready();
    for (bool last = false; !last;) {
      last = fs::exists(done);  // one more load after the saves ended
      const std::string fault = load_fault(root_, false);
      if (!fault.empty() && faults++ == 0)
        std::fprintf(stderr, "first torn or absent load: %s\n", fault.c_str());
    }
    return std::min(faults, 100);
  };
  platform::testing::ChildProcess reader_a(loader);
  platform::testing::ChildProcess reader_b(loader);
  ASSERT_TRUE(reader_a.wait_ready());
  ASSERT_TRUE(reader_b.wait_ready());
  platform::testing::ChildProcess writer([&](const platform::testing::ChildSide&) {
    CalibrationStore store(root_);
    UnconditionalCommitGate gate;
    int failed = 0;
    for (int round = 1; round <= 1000; ++round) {
      auto record = make_record("op");
      record.created_at += round;
      auto saved = store.persist_record(std::move(record), make_artifact(), gate);
      if (!saved && failed++ == 0)
        std::fprintf(stderr, "first failed save: %s\n", saved.error().message().c_str());
    }
    return std::min(failed, 100);
  });
  EXPECT_EQ(writer.wait(), 0) << "saves failed";
  write_file(done, "");
  EXPECT_EQ(reader_a.wait(), 0) << "loads saw a record torn or absent";
  EXPECT_EQ(reader_b.wait(), 0) << "loads saw a record torn or absent";
  CalibrationStore last(root_);
  ASSERT_TRUE(last.load_records().has_value());
  ASSERT_EQ(last.records().size(), 1U);
  EXPECT_EQ(last.records()[0].created_at, make_record("op").created_at + 1000);
  EXPECT_EQ(names(root_), std::vector<std::string>{calibration_record_identity(last.records()[0])});
}

// A loader that may not write the lock file (another user, a read-only mount;
// here a read-only descriptor is all it gets) beside a saver that replaces
// the record again and again, each time with other artifact bytes: it locks
// with the read-only descriptor, never sweeps, and every load finds the
// record whole, its artifact the one it names (loading checks it through
// the same handle of the folder); no save fails.
// Proves C7 (docs/stores.md).
TEST_F(StoreTest, AReaderThatMayNotWriteTheLockFileSeesEveryRecordWhole) {
  CalibrationStore first(root_);
  ASSERT_TRUE(first.persist_record(make_record("op"), make_artifact("joints: 0\n"), gate_).has_value());
  const fs::path done = home_.path() / "done";
  platform::testing::ChildProcess reader([&](const platform::testing::ChildSide& side) {
    platform::testing::ScopedReadOnlyLockFiles read_only;
    int faults = 0;
    int loads = 0;
    side.ready();
    for (bool last = false; !last; ++loads) {
      last = fs::exists(done);
      // Loading checked the artifact with the record; a newer save since then
      // makes the check follow it.
      const std::string fault = load_fault(root_, true);
      if (!fault.empty() && faults++ == 0)
        std::fprintf(stderr, "first failed, absent or torn load: %s\n", fault.c_str());
    }
    return loads < 2 ? 99 : std::min(faults, 98);
  });
  ASSERT_TRUE(reader.wait_ready());
  int failed = 0;
  for (int round = 1; round <= 100; ++round) {
    auto record = make_record("op");
    record.created_at += round;
    auto saved = first.persist_record(std::move(record),
                                      make_artifact("joints: " + std::to_string(round) + "\n"), gate_);
    if (!saved && failed++ == 0) ADD_FAILURE() << "first failed save: " << saved.error().message();
  }
  write_file(done, "");
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(reader.wait(), 0) << "loads failed, found no record or a torn one";
}

// A load beside a record folder missing next to its backup (a save killed
// between its two renames) reads the backup, the record the sweep restores,
// whether it sweeps or not: with the lock, as a reader that may not write
// it, or where the file system keeps no locks. Only the first sweeps: where
// no lock can be had the backup may be a running save's, and is left alone.
// Proves C4, C5 and C8 (docs/stores.md).
TEST_F(StoreTest, AKilledSwapReadsAsTheOldRecordForEveryReader) {
  CalibrationStore first(root_);
  const CalibrationRecord old = first.persist_record(make_record("op"), make_artifact(), gate_).value();
  const fs::path backup = root_ / ("." + calibration_record_identity(old) + "." + kToken + ".backup");
  enum class Reader { Locking, ReadOnly, WithoutLocks };
  for (const Reader kind : {Reader::ReadOnly, Reader::WithoutLocks, Reader::Locking}) {
    SCOPED_TRACE(static_cast<int>(kind));
    fs::rename(dir_of(old), backup);
    std::optional<platform::testing::ScopedReadOnlyLockFiles> read_only;
    std::optional<platform::testing::ScopedLockRefusal> no_locks;
    if (kind == Reader::ReadOnly) read_only.emplace();
    if (kind == Reader::WithoutLocks) no_locks.emplace();
    std::vector<std::string> warnings;
    CalibrationStore store(root_, [&](const std::string& text) { warnings.push_back(text); });
    ASSERT_TRUE(store.load_records().has_value());
    EXPECT_EQ(store.records(), std::vector<CalibrationRecord>{old});
    auto artifact = store.artifact_path(old, "artifacts/hand_system.yaml");
    ASSERT_TRUE(artifact.has_value()) << artifact.error().message();
    ASSERT_TRUE(artifact->has_value());
    // A reader that may not write, or cannot lock, leaves the backup for a
    // writer's sweep under the lock.
    const bool swept = kind == Reader::Locking;
    EXPECT_EQ((*artifact)->first, (swept ? dir_of(old) : backup) / "artifacts" / "hand_system.yaml");
    EXPECT_EQ(names(root_),
              std::vector<std::string>{swept ? dir_of(old).filename().string() : backup.filename().string()});
    EXPECT_EQ(warnings.size(), kind == Reader::WithoutLocks ? 1U : 0U);
    if (!swept) fs::rename(backup, dir_of(old));
  }
}

// Several backups of a missing record folder, left from before (a save of a
// version that kept no generations, saves that ran without locks, one half
// removed): a reader that may not sweep reads the newest whole one, and the
// sweep restores it and moves every other one out of the way. "Newest" is
// the generation each folder holds, never the order of the random names.
// Proves C4, C5 and C12 (docs/stores.md).
TEST_F(StoreTest, TheNewestWholeBackupIsReadAndRestored) {
  CalibrationStore saver(root_);
  const std::string identity = calibration_record_identity(make_record("op"));
  // One backup per (token, generation, whole); "" writes no generation file.
  struct Left {
    std::string token;
    std::string generation;
    bool whole;
  };
  const std::vector<Left> left{{std::string(32, '0'), "3\n", true},
                               {std::string(32, '1'), "", true},
                               {std::string(32, '2'), "7\n", false},
                               {std::string(32, 'f'), "5\n", true},
                               {std::string(32, 'e'), "x\n", true}};
  // Each saved, then kept aside (a save settles what lies beside its record).
  const fs::path held = home_.path() / "held";
  for (const Left& backup : left) {
    ASSERT_TRUE(saver.persist_record(make_record("op", backup.token), make_artifact(), gate_).has_value());
    const fs::path folder = held / ("." + identity + "." + backup.token + ".backup");
    fs::create_directories(folder);
    fs::copy(root_ / identity, folder, fs::copy_options::recursive);
    fs::remove(folder / "generation");
    if (!backup.generation.empty()) write_file(folder / "generation", backup.generation);
    if (!backup.whole) fs::remove(folder / "record.yaml");  // a removal that stopped half way
  }
  fs::remove_all(root_ / identity);
  for (const auto& entry : fs::directory_iterator(held))
    fs::rename(entry.path(), root_ / entry.path().filename());
  const std::string newest(32, 'f');  // the record id of the backup of generation 5
  {
    platform::testing::ScopedReadOnlyLockFiles read_only;
    CalibrationStore reader(root_);
    ASSERT_TRUE(reader.load_records().has_value());
    ASSERT_EQ(reader.records().size(), 1U);
    EXPECT_EQ(reader.records()[0].record_id, newest);
    EXPECT_EQ(names(root_).size(), left.size());  // nothing swept
  }
  CalibrationStore sweeper(root_);
  ASSERT_TRUE(sweeper.load_records().has_value());
  ASSERT_EQ(sweeper.records().size(), 1U);
  EXPECT_EQ(sweeper.records()[0].record_id, newest);
  EXPECT_EQ(names(root_), std::vector<std::string>{identity});
  EXPECT_EQ(read_file(root_ / identity / "generation"), "5\n");
  // The next save counts on from there.
  ASSERT_TRUE(sweeper.persist_record(make_record("op"), make_artifact(), gate_).has_value());
  EXPECT_EQ(read_file(root_ / identity / "generation"), "6\n");
}

// A save that meets a backup its identity's earlier save left beside the
// record folder (killed after its second rename) removes it first, so at
// most one backup of the record exists; and every backup goes only after it
// was moved to a doomed name: nothing is ever removed under a backup's name,
// where a kill would leave half a record for a reader or a sweep to take.
// Proves C12 and C13 (docs/stores.md).
TEST_F(StoreTest, ASaveLeavesOneBackupAndRemovesNothingUnderABackupName) {
  CalibrationStore store(root_);
  const CalibrationRecord old = store.persist_record(make_record("op"), make_artifact(), gate_).value();
  const std::string stale = "." + calibration_record_identity(old) + "." + kToken + ".backup";
  fs::create_directory(root_ / stale);
  fs::copy(dir_of(old), root_ / stale, fs::copy_options::recursive);
  std::vector<std::set<std::string>> backups_seen;
  platform::testing::ScopedDiskEventRecorder recorder(
      platform::testing::ScopedDiskEventRecorder::Scope::EveryChange);
  {
    platform::testing::ScopedRenameFault watch(
        [&](const fs::path& from, const fs::path&) {
          std::set<std::string> backups;
          for (const std::string& name : names(root_)) {
            if (name.ends_with(".backup")) backups.insert(name);
          }
          if (from.filename().string().ends_with(".staging")) backups_seen.push_back(backups);
          return false;
        },
        0);
    ASSERT_TRUE(
        store.persist_record(make_record("op", "ffffffffffffffffffffffffffffffff"), make_artifact(), gate_)
            .has_value());
  }
  ASSERT_EQ(backups_seen.size(), 1U);
  EXPECT_EQ(backups_seen[0].size(), 1U) << "backups while the new record goes in";
  EXPECT_FALSE(backups_seen[0].contains(stale));
  EXPECT_EQ(names(root_), std::vector<std::string>{dir_of(old).filename().string()});
  std::vector<std::string> removed_under_backups;
  for (const auto& event : recorder.events()) {
    if (event.kind != platform::testing::DiskEventKind::Unlink &&
        event.kind != platform::testing::DiskEventKind::RemoveDirectory)
      continue;
    for (const auto& part : event.path) {
      if (part.string().ends_with(".backup")) removed_under_backups.push_back(event.path.string());
    }
  }
  EXPECT_EQ(removed_under_backups, std::vector<std::string>{});
}

// Without locks another program's save may move the record folder away
// between a save's look and its rename, or put its own record in place
// between the save's two renames: the save renames again on what is there
// now and succeeds, its record in place and no backup left.
TEST_F(StoreTest, WithoutLocksASaveRenamesAgainWhereAnotherSaveGotInBetween) {
  CalibrationStore store(root_);
  const CalibrationRecord old = store.persist_record(make_record("op"), make_artifact(), gate_).value();
  const fs::path dir = dir_of(old);
  const fs::path other = home_.path() / "other";  // another save's record, whole
  fs::copy(dir, other, fs::copy_options::recursive);
  for (const bool moved_away : {true, false}) {
    SCOPED_TRACE(moved_away ? "the record folder moved away" : "another record put in place");
    platform::testing::ScopedLockRefusal no_locks;
    bool met = false;
    platform::testing::ScopedRenameFault meanwhile(
        [&](const fs::path& from, const fs::path& to) {
          if (met) return false;
          if (moved_away && from == dir && to.filename().string().ends_with(".backup")) {
            met = true;
            fs::rename(dir, home_.path() / "moved");
          }
          if (!moved_away && from.filename().string().ends_with(".staging")) {
            met = true;
            fs::copy(other, dir, fs::copy_options::recursive);
          }
          return false;
        },
        0);
    auto saved = store.persist_record(
        make_record("op", moved_away ? std::string(32, 'f') : std::string(32, 'e')), make_artifact(), gate_);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    EXPECT_TRUE(met);
    EXPECT_EQ(names(root_), std::vector<std::string>{dir.filename().string()});
    CalibrationStore reader(root_);
    ASSERT_TRUE(reader.load_records().has_value());
    EXPECT_EQ(reader.records(), std::vector<CalibrationRecord>{*saved});
    fs::remove_all(home_.path() / "moved");
  }
}

// Where the file system keeps no locks, two processes each save the one
// record again and again (from a store loaded once, as a running instance
// does) and load the store afresh after each save (as instance creation
// does): no save fails because of the other, no load misses the record or
// finds it torn, nothing sweeps the other's backup, and each process is
// told once that the processes are not coordinated.
// Proves C8 (docs/stores.md).
TEST_F(StoreTest, WithoutLocksTwoProcessesSavingAndLoadingLoseNothing) {
  CalibrationStore first(root_);
  ASSERT_TRUE(first.persist_record(make_record("op"), make_artifact(), gate_).has_value());
  const auto worker = [&](int process) {
    return [&, process](const platform::testing::ChildSide& side) {
      platform::testing::ScopedLockRefusal no_locks;
      std::vector<std::string> warnings;
      const auto sink = [&](const std::string& text) { warnings.push_back(text); };
      CalibrationStore saver(root_, sink);
      side.ready();
      side.wait_released();
      int faults = 0;
      for (int round = 1; round <= 150; ++round) {
        auto record = make_record("op");
        record.created_at += process * 1000 + round;
        auto saved = saver.persist_record(std::move(record), make_artifact(), gate_);
        if (!saved && faults++ == 0)
          std::fprintf(stderr, "first failed save: %s\n", saved.error().message().c_str());
        CalibrationStore loader(root_, sink);
        auto loaded = loader.load_records();
        std::string fault = !loaded ? loaded.error().message()
                            : loader.records().size() != 1
                                ? std::to_string(loader.records().size()) + " records"
                            : !loader.invalid_records().empty() ? loader.invalid_records()[0].text
                                                                : "";
        if (!fault.empty() && faults++ == 0) std::fprintf(stderr, "first missed record: %s\n", fault.c_str());
      }
      std::size_t told = 0;
      for (const std::string& warning : warnings) told += warning.ends_with("not coordinated") ? 1 : 0;
      if (told != 1)
        std::fprintf(stderr, "%zu warnings: %s\n", told, warnings.empty() ? "" : warnings[0].c_str());
      return std::min(faults, 100) + (told == 1 ? 0 : 101);
    };
  };
  platform::testing::ChildProcess one(worker(1));
  platform::testing::ChildProcess two(worker(2));
  ASSERT_TRUE(one.wait_ready());
  ASSERT_TRUE(two.wait_ready());
  one.release();
  two.release();
  EXPECT_EQ(one.wait(), 0);
  EXPECT_EQ(two.wait(), 0);
  CalibrationStore last(root_);
  ASSERT_TRUE(last.load_records().has_value());
  EXPECT_EQ(last.records().size(), 1U);
}

// A store that read a record before another store (another process) saved
// a newer one of its identity, with other artifact bytes: the plain check
// of the old record fails, and the current one takes the newer record, here
// and in the store's list. A fault of the folder itself, or a newer record
// whose artifact is not the expected one, keeps the plain check's error and
// changes nothing.
TEST_F(StoreTest, TheCurrentArtifactOfARecordReplacedSinceItWasRead) {
  CalibrationStore saver(root_);
  const CalibrationRecord old = saver.persist_record(make_record("op"), make_artifact(), gate_).value();
  CalibrationStore reader(root_);
  ASSERT_TRUE(reader.load_records().has_value());
  const CalibrationRecord newer = saver
                                      .persist_record(make_record("op", "ffffffffffffffffffffffffffffffff"),
                                                      make_artifact("joints: 6\n"), gate_)
                                      .value();
  const std::string expected = "artifacts/hand_system.yaml";
  EXPECT_TRUE(reader.artifact_path(old, expected)
                  .error()
                  .message()
                  .starts_with("invalid calibration record: artifact digest mismatch"));
  CalibrationRecord held = old;
  auto current = reader.current_artifact_path(held, expected);
  ASSERT_TRUE(current.has_value()) << current.error().message();
  EXPECT_EQ(**current, std::pair(dir_of(newer) / "artifacts" / "hand_system.yaml", expected));
  EXPECT_EQ(held, newer);
  EXPECT_EQ(reader.records(), std::vector<CalibrationRecord>{newer});
  ASSERT_TRUE(reader.current_artifact_path(held, expected).has_value());  // and once current, stays so
  EXPECT_EQ(held, newer);

  const auto keeps_its_error = [&](const CalibrationRecord& record) {
    CalibrationRecord kept = record;
    auto refused = reader.current_artifact_path(kept, expected);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), reader.artifact_path(record, expected).error().message());
    EXPECT_EQ(kept, record);
    EXPECT_EQ(reader.records(), std::vector<CalibrationRecord>{newer});
  };
  // The artifact changed under its record: no newer record, the fault stays.
  write_file(dir_of(newer) / "artifacts" / "hand_system.yaml", "joints: 7\n");
  keeps_its_error(newer);
  // A newer record whose artifact lies elsewhere is no artifact of this route.
  saver.persist_record(make_record("op", kToken), make_artifact("joints: 8\n", "artifacts/other.yaml"), gate_)
      .value();
  keeps_its_error(newer);
}

// A save killed at any of its steps leaves its staging folder (and between
// the two renames, the old record under its backup name); the next opening
// puts the old record back and removes the rest, but leaves the staging
// folder of a save that still runs, which then completes.
// Proves C9 and F4 (docs/stores.md).
TEST_F(StoreTest, OpeningRemovesWhatKilledSavesLeftAndOnlyThat) {
  CalibrationStore first(root_);
  const CalibrationRecord old = first.persist_record(make_record("op"), make_artifact(), gate_).value();
  const std::string identity = calibration_record_identity(old);
  const auto pause = [](const platform::testing::ChildSide& side) {
    side.ready();
    side.wait_released();
  };
  // A gate that pauses before it commits.
  class PausingGate final : public CalibrationCommitGate {
   public:
    explicit PausingGate(std::function<void()> pause) : pause_(std::move(pause)) {}
    std::expected<void, CalibrationStoreError> commit(const CommitOperation& commit) override {
      if (pause_) pause_();
      return commit();
    }

   private:
    std::function<void()> pause_;
  };
  enum class Step { ArtifactWritten, StagingComplete, OldRecordMovedAside };
  for (const Step step : {Step::ArtifactWritten, Step::StagingComplete, Step::OldRecordMovedAside}) {
    for (const bool killed : {true, false}) {
      SCOPED_TRACE(::testing::Message()
                   << "step " << static_cast<int>(step) << (killed ? ", killed" : ", running"));
      platform::testing::ChildProcess saver([&](const platform::testing::ChildSide& side) {
        std::optional<platform::testing::ScopedFileStepHook> at_flush;
        std::optional<platform::testing::ScopedRenameFault> at_rename;
        PausingGate gate(step == Step::StagingComplete ? std::function<void()>([&] { pause(side); })
                                                       : nullptr);
        if (step == Step::ArtifactWritten)
          at_flush.emplace(platform::testing::FileFaultStep::Sync, [&] { pause(side); });
        if (step == Step::OldRecordMovedAside) {
          at_rename.emplace(
              [&](const fs::path& from, const fs::path&) {
                if (from.filename().string().ends_with(".staging")) pause(side);
                return false;
              },
              0);
        }
        CalibrationStore store(root_);
        auto record = make_record("op", "ffffffffffffffffffffffffffffffff");
        return store.persist_record(std::move(record), make_artifact("joints: 6\n"), gate).has_value() ? 0
                                                                                                       : 1;
      });
      ASSERT_TRUE(saver.wait_ready());
      ASSERT_GT(names(root_).size(), 1U);
      if (!killed && step == Step::OldRecordMovedAside) {
        // The swap holds the lock: an opening now would wait for it.
        saver.release();
        EXPECT_EQ(saver.wait(), 0);
      } else if (killed) {
        saver.kill();
      }
      CalibrationStore reopened(root_);
      ASSERT_TRUE(reopened.load_records().has_value());
      if (!killed && step != Step::OldRecordMovedAside) {
        EXPECT_EQ(names(root_).size(), 2U);  // the running save's staging folder stays
        saver.release();
        EXPECT_EQ(saver.wait(), 0);
      }
      EXPECT_EQ(names(root_), std::vector<std::string>{identity});
      ASSERT_EQ(reopened.records().size(), 1U);
      const bool saved_before_opening = !killed && step == Step::OldRecordMovedAside;
      EXPECT_EQ(reopened.records()[0].record_id,
                saved_before_opening ? std::string("ffffffffffffffffffffffffffffffff") : old.record_id);
      ASSERT_TRUE(first.persist_record(old, make_artifact(), gate_).has_value());  // the old one back
    }
  }
}

TEST_F(StoreTest, LoadListsWhatFailsAndSkipsWhatIsNoRecord) {
  CalibrationStore writer(root_);
  const auto good = writer.persist_record(make_record("a"), make_artifact(), gate_).value();
  const auto edited = writer.persist_record(make_record("b"), std::nullopt, gate_).value();
  const auto moved = writer.persist_record(make_record("c"), std::nullopt, gate_).value();
  const auto other_schema = writer.persist_record(make_record("d"), std::nullopt, gate_).value();
  const auto not_utf8 = writer.persist_record(make_record("e"), std::nullopt, gate_).value();
  // A bad field; another schema; a folder renamed to another identity; bytes that are not UTF-8.
  const fs::path edited_file = dir_of(edited) / "record.yaml";
  std::string text = read_file(edited_file);
  text.replace(text.find("created_at: "), std::string("created_at: ").size(), "created_at: \"5\"\n  was: ");
  write_file(edited_file, text);
  text = read_file(dir_of(other_schema) / "record.yaml");
  text.replace(text.find("movra.calibration.v1"), 20, "movra.calibration.v2");
  write_file(dir_of(other_schema) / "record.yaml", text);
  const fs::path renamed = root_ / ("record-" + std::string(64, '0'));
  fs::rename(dir_of(moved), renamed);
  write_file(dir_of(not_utf8) / "record.yaml", "_metadata: \xFF\n");
  // Never candidates: hidden folders, plain files, folders without a record file or with a folder in its
  // place.
  write_file(root_ / ".hidden" / "record.yaml", "x: [");
  write_file(root_ / "plain-file", "x");
  fs::create_directories(root_ / "empty-folder");
  fs::create_directories(root_ / "folder-record" / "record.yaml");

  CalibrationStore store(root_);
  ASSERT_TRUE(store.load_records().has_value());
  ASSERT_EQ(store.records().size(), 1U);
  EXPECT_EQ(store.records()[0], good);
  std::vector<std::pair<fs::path, std::string>> expected = {
      {edited_file, "invalid calibration record: created_at must be a number"},
      {renamed / "record.yaml",
       "invalid calibration record: record identity directory must be " + calibration_record_identity(moved)},
      {dir_of(not_utf8) / "record.yaml", "calibration store I/O failed: stream did not contain valid UTF-8"},
  };
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(store.invalid_records().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(store.invalid_records()[i].path, expected[i].first);
    EXPECT_EQ(store.invalid_records()[i].text, expected[i].second);
  }
  // Loaded once: later changes on disk are not seen.
  fs::remove_all(dir_of(good));
  ASSERT_TRUE(store.load_records().has_value());
  EXPECT_EQ(store.records().size(), 1U);
}

// Proves C11 (docs/stores.md).
TEST_F(StoreTest, AFailedLoadChangesNothingAndIsRetried) {
  write_file(root_ / (".record-aaa." + kToken + ".backup") / "marker", "m");
  ASSERT_TRUE(platform::FolderLock::open(root_).has_value());  // a lock file that others lock too
  CalibrationStore store(root_);
  {
    platform::testing::ScopedRenameFault fault([](const fs::path&, const fs::path&) { return true; }, EACCES);
    EXPECT_EQ(store.load_records().error().message(),
              "calibration store I/O failed: rename " +
                  (root_ / (".record-aaa." + kToken + ".backup")).string() + " to " +
                  (root_ / "record-aaa").string() + ": Permission denied (os error 13)");
    EXPECT_FALSE(store.loaded());
  }
  ASSERT_TRUE(store.load_records().has_value());
  EXPECT_TRUE(store.loaded());
  EXPECT_TRUE(fs::exists(root_ / "record-aaa" / "marker"));
}

TEST_F(StoreTest, ArtifactPathComparesNamesAsPathsWithCase) {
  CalibrationStore store(root_);
  auto stored = store.persist_record(make_record("op"), make_artifact(), gate_).value();
  auto found = store.artifact_path(stored, "artifacts\\hand_system.yaml");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->first, dir_of(stored) / "artifacts" / "hand_system.yaml");
  EXPECT_EQ((*found)->second, "artifacts/hand_system.yaml");
  EXPECT_EQ(store.artifact_path(stored, "Artifacts/hand_system.yaml").error().message(),
            "invalid calibration record: artifact path must be Artifacts/hand_system.yaml");
  auto capitalised = stored;
  capitalised.artifact->path = "Artifacts/hand_system.yaml";
  EXPECT_EQ(store.artifact_path(capitalised, "artifacts/hand_system.yaml").error().message(),
            "invalid calibration record: artifact path must be artifacts/hand_system.yaml");
  // No artifact: nothing, not an error.
  auto bare = store.persist_record(make_record("x"), std::nullopt, gate_).value();
  EXPECT_FALSE(store.artifact_path(bare, "artifacts/hand_system.yaml").value().has_value());
  // A changed file is caught.
  write_file(dir_of(stored) / "artifacts" / "hand_system.yaml", "joints: 7\n");
  EXPECT_TRUE(store.artifact_path(stored, "artifacts/hand_system.yaml")
                  .error()
                  .message()
                  .starts_with("invalid calibration record: artifact digest mismatch: expected "));
}

// On every disk a power loss during a save could leave, from before the
// store's folder exists or over an earlier record: the store loads with
// nothing invalid, the identity has the record it had or the saved one,
// whole (its artifact matching), and the saved one once the save returned.
void check_save_under_power_loss(const fs::path& home, bool replace) {
  const fs::path root = calibrations_dir(home, "glove").value();
  UnconditionalCommitGate gate;
  std::optional<std::string> old_text;
  if (replace) {
    CalibrationStore store(root);
    auto old = store.persist_record(make_record("op"), make_artifact("joints: 4\n"), gate);
    ASSERT_TRUE(old.has_value()) << old.error().message();
    old_text = read_file(store.record_file_path(*old).value());
  }
  std::string new_text;
  const auto checked = platform::testing::check_power_loss_states(
      home,
      [&] {
        CalibrationStore store(root);
        auto stored = store.persist_record(make_record("op", "ffffffffffffffffffffffffffffffff"),
                                           make_artifact(), gate);
        ASSERT_TRUE(stored.has_value()) << stored.error().message();
        new_text = read_file(store.record_file_path(*stored).value());
      },
      [&](const fs::path& disk, const platform::testing::CrashState& state) {
        SCOPED_TRACE(state.description);
        CalibrationStore store(disk / root.lexically_relative(home));
        ASSERT_TRUE(store.load_records().has_value());
        EXPECT_TRUE(store.invalid_records().empty());
        ASSERT_LE(store.records().size(), 1U);
        if (store.records().empty()) {
          EXPECT_FALSE(old_text) << "the earlier record is lost";
          EXPECT_FALSE(state.operation_returned) << "the saved record is lost";
          return;
        }
        const CalibrationRecord& found = store.records().front();
        const std::string text = read_file(store.record_file_path(found).value());
        EXPECT_TRUE(text == new_text || (!state.operation_returned && text == old_text)) << text;
        const auto artifact = store.artifact_path(found, "artifacts/hand_system.yaml");
        EXPECT_TRUE(artifact.has_value()) << artifact.error().message();
      });
  ASSERT_TRUE(checked.has_value()) << checked.error();
}

// Proves C3 (docs/stores.md).
TEST_F(StoreTest, APowerLossDuringAFirstSaveLeavesNoRecordOrTheSavedOne) {
  check_save_under_power_loss(home_.path(), false);
}

// Proves C3 (docs/stores.md).
TEST_F(StoreTest, APowerLossDuringAReplacementLeavesTheOldRecordOrTheNewOne) {
  check_save_under_power_loss(home_.path(), true);
}

// The store tool (movra_store_tool, a process of its own) on a data home:
// its saves and loads as other programs' are.
class ToolTest : public StoreTest {
 protected:
  std::unique_ptr<platform::testing::SpawnedProcess> start(const std::vector<std::string>& command,
                                                           const std::string& pause_at = "") const {
    std::vector<std::string> argv{MOVRA_STORE_TOOL, "--home", home_.path().string()};
    if (!pause_at.empty()) argv.insert(argv.end(), {"--pause-at", pause_at});
    argv.insert(argv.end(), command.begin(), command.end());
    return std::make_unique<platform::testing::SpawnedProcess>(argv, true);
  }
  static std::vector<std::string> finish(platform::testing::SpawnedProcess& tool) {
    std::vector<std::string> lines;
    tool.close_stdin();
    while (auto line = tool.read_line(std::chrono::seconds(30))) lines.push_back(*line);
    lines.push_back("exit " + std::to_string(tool.wait()));
    return lines;
  }
  std::vector<std::string> run(const std::vector<std::string>& command) const {
    return finish(*start(command));
  }
  // What a load of the store finds: the one record's id, or its lines.
  std::string loaded_record() const {
    const auto lines = run({"calibration-load"});
    if (lines.size() == 3 && lines[0].starts_with("record ") && lines[0].ends_with(" artifact ok") &&
        lines[1] == "loaded 1" && lines[2] == "exit 0")
      return lines[0].substr(7, 32);
    std::string all;
    for (const auto& line : lines) all += line + "; ";
    return all;
  }
  // The record id "record.yaml" in `folder` holds.
  static std::string record_id_in(const fs::path& folder) {
    const std::string text = read_file(folder / "record.yaml");
    std::size_t at = text.find("record_id: ");
    if (at == std::string::npos) return text;
    at += 11;
    if (text[at] == '"' || text[at] == '\'') ++at;  // a digest of digits alone is quoted
    return text.substr(at, 32);
  }
  std::vector<std::string> backups() const {
    std::vector<std::string> found;
    for (const std::string& name : names(root_)) {
      if (name.ends_with(".backup")) found.push_back(name);
    }
    return found;
  }
};

// A record; a backup of the record before it, left beside it by a save
// killed after its second rename (whole, or half removed as an earlier
// version's removal could leave it); then a save from a store loaded before
// that backup appeared, stopped between its renames and then killed. Every
// load meanwhile and after returns the newest record, and at no time are
// there two backups of it.
// Proves C5 and C12 (docs/stores.md).
TEST_F(ToolTest, LoadsReturnTheNewestRecordBesideBackupsOfKilledSaves) {
  for (const bool half_removed : {false, true}) {
    SCOPED_TRACE(half_removed ? "the first backup half removed" : "the first backup whole");
    fs::remove_all(root_);
    ASSERT_EQ(run({"calibration-save", "a: 1\n"}).back(), "exit 0");
    auto later = start({"calibration-save", "a: 3\n"}, "calibration-loaded,calibration-second-rename");
    ASSERT_EQ(later->read_line(), "paused at calibration-loaded");
    auto killed = start({"calibration-save", "a: 2\n"}, "calibration-after-second-rename");
    ASSERT_EQ(killed->read_line(), "paused at calibration-after-second-rename");
    ASSERT_EQ(backups().size(), 1U);
    if (half_removed) fs::remove(root_ / backups()[0] / "record.yaml");
    killed->kill();
    // Read off the disk: a load now would sweep the backup away.
    const std::string newest = record_id_in(root_ / calibration_record_identity(make_record("op")));
    ASSERT_EQ(newest.size(), 32U) << newest;

    later->write_line("on");
    ASSERT_EQ(later->read_line(), "paused at calibration-second-rename");
    EXPECT_EQ(backups().size(), 1U);
    EXPECT_EQ(loaded_record(), newest);  // read without the lock the stopped save holds
    later->stop();
    later->kill();
    EXPECT_EQ(loaded_record(), newest);
    EXPECT_EQ(loaded_record(), newest);
    EXPECT_EQ(names(root_), std::vector<std::string>{calibration_record_identity(make_record("op"))});
  }
}

// The lock file removed while a save is stopped between its renames: the
// next load makes it anew, so it cannot know whether the removed one still
// holds a save at work. It reads the record the backup holds and moves and
// removes nothing; the save, let go on, finishes whole.
// Proves C9 and F8 (docs/stores.md).
TEST_F(ToolTest, ALockFileRemovedUnderAStoppedSaveIsMadeAgainWithoutTouchingTheSave) {
  const auto saved = run({"calibration-save", "a: 1\n"});
  ASSERT_EQ(saved.back(), "exit 0");
  const std::string old = saved[0].substr(std::string("saved ").size());
  auto stopped = start({"calibration-save", "a: 2\n"}, "calibration-second-rename");
  ASSERT_EQ(stopped->read_line(), "paused at calibration-second-rename");
  stopped->stop();
  const fs::path lock_file = platform::FolderLock::lock_file_of(root_);
  ASSERT_TRUE(fs::remove(lock_file));
  const auto before = names(root_);  // the backup and the staging folder
  ASSERT_EQ(before.size(), 2U);
  EXPECT_EQ(loaded_record(), old);
  EXPECT_TRUE(fs::exists(lock_file));
  EXPECT_EQ(names(root_), before);
  stopped->resume();
  const auto went_on = finish(*stopped);
  ASSERT_EQ(went_on.back(), "exit 0");
  const std::string newer = went_on[went_on.size() - 2].substr(std::string("saved ").size());
  EXPECT_NE(newer, old);
  EXPECT_EQ(loaded_record(), newer);
  EXPECT_EQ(names(root_), std::vector<std::string>{calibration_record_identity(make_record("op"))});
}

}  // namespace
}  // namespace movra::algorithms
