#pragma once
// The calibration record store: one folder per record identity below the
// store's root, written into a staging folder and swapped into place by
// renames, with the previous folder kept as a backup until the swap is done.
// A recovery sweep before loading restores or removes leftover backups.
//
// Within a process the store is not safe for unsynchronised use: callers hold
// the runtime's calibration store lock around every operation. Between
// processes (and store objects) on one root, the root's lock file orders them
// (platform/folder_lock.hpp): a swap and the sweep exclude readers, loading
// and artifact checks share, so a save never fails because of a reader and a
// reader sees each record folder whole and present. Opening removes the
// staging folders of saves that were interrupted, once no save runs.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "algorithms/calibration/store/artifact.hpp"
#include "algorithms/calibration/store/error.hpp"
#include "algorithms/calibration/store/record.hpp"

namespace movra::algorithms {

// A record file that failed to read or to validate while loading.
struct InvalidCalibrationRecord {
  std::filesystem::path path;  // its "record.yaml"
  std::string text;            // what the refusing CalibrationStoreError displays
};

// Decides, at the last moment, whether a persisted record may replace what
// is on disk: a cancelled session or a moved-on source generation refuses.
class CalibrationCommitGate {
 public:
  using CommitOperation = std::function<std::expected<void, CalibrationStoreError>()>;
  virtual ~CalibrationCommitGate() = default;
  // Runs `commit` (the folder swap) or refuses; either error is returned.
  // Called on the persisting thread, under the caller's store lock.
  virtual std::expected<void, CalibrationStoreError> commit(const CommitOperation& commit) = 0;
};

// A gate that always commits.
class UnconditionalCommitGate final : public CalibrationCommitGate {
 public:
  std::expected<void, CalibrationStoreError> commit(const CommitOperation& commit) override {
    return commit();
  }
};

class CalibrationStore {
 public:
  // `root`: the store folder (core's calibrations folder), or none when no
  // store path is configured.
  explicit CalibrationStore(std::optional<std::filesystem::path> root) : root_(std::move(root)) {}

  // Fills records and invalid_records from disk the first time it succeeds;
  // later calls do nothing. A missing or unreadable root is an empty store.
  // Runs the recovery sweep first, and removes the staging folders that
  // interrupted saves left once no save runs. A failure (sweep, listing) changes nothing,
  // so the next call tries again.
  std::expected<void, CalibrationStoreError> load_records();

  // Writes the record (and its artifact, whose metadata replaces the
  // record's) into a fresh staging folder, forces it to disk, and lets `gate`
  // swap it in for the record folder of its identity. Returns the record as
  // stored; it replaces the in-memory record of the same identity, at the
  // end. On failure the staging folder is removed and nothing changes.
  std::expected<CalibrationRecord, CalibrationStoreError> persist_record(
      CalibrationRecord record, std::optional<CalibrationArtifact> artifact, CalibrationCommitGate& gate);

  // <root>/<identity>/record.yaml (it need not exist).
  [[nodiscard]] std::expected<std::filesystem::path, CalibrationStoreError> record_file_path(
      const CalibrationRecord& record) const;

  // Nothing when the record has no artifact; else the artifact file on disk
  // and its relative path as stored, after checking that it is the artifact
  // `expected_path` names (compared as paths, letter case counting) and that
  // it verifies on disk.
  [[nodiscard]] std::expected<std::optional<std::pair<std::filesystem::path, std::string>>,
                              CalibrationStoreError>
  artifact_path(const CalibrationRecord& record, std::string_view expected_path) const;

  // artifact_path for a record this store read before, which another process
  // may since have replaced by a newer save of its identity: when the
  // record's artifact fails its check and its folder now holds such a newer
  // record whose artifact is the expected one, that record (read and checked
  // under the same hold of the lock as the failed check) takes the place of
  // `record` and of its copy in records, and its artifact is given. Otherwise
  // the failed check's error, as artifact_path gives it.
  [[nodiscard]] std::expected<std::optional<std::pair<std::filesystem::path, std::string>>,
                              CalibrationStoreError>
  current_artifact_path(CalibrationRecord& record, std::string_view expected_path);

  // Loaded records in record file path order, then persisted ones.
  [[nodiscard]] const std::vector<CalibrationRecord>& records() const noexcept { return records_; }
  [[nodiscard]] const std::vector<InvalidCalibrationRecord>& invalid_records() const noexcept {
    return invalid_records_;
  }
  [[nodiscard]] bool loaded() const noexcept { return loaded_; }
  [[nodiscard]] const std::optional<std::filesystem::path>& root() const noexcept { return root_; }

 private:
  std::vector<CalibrationRecord> records_;
  std::vector<InvalidCalibrationRecord> invalid_records_;
  std::optional<std::filesystem::path> root_;
  bool loaded_ = false;

  // Lists the root and reads its records, noting the staging folders seen.
  std::expected<void, CalibrationStoreError> read_records(std::vector<std::string>& stagings);
  // artifact_path; with `newer`, a failed check looks for a newer record
  // of the identity in its folder and, when one is there, gives its artifact
  // and sets `newer` to it.
  [[nodiscard]] std::expected<std::optional<std::pair<std::filesystem::path, std::string>>,
                              CalibrationStoreError>
  checked_artifact_path(const CalibrationRecord& record, std::string_view expected_path,
                        std::optional<CalibrationRecord>* newer) const;
};

// Swaps `staging` in as `record_dir`: renamed into place when there is no
// record folder; otherwise the old folder is renamed to a backup first and
// the backup removed after (or renamed back when the swap fails). The root
// is flushed after the swap, a failure there ignored.
std::expected<void, CalibrationStoreError> commit_calibration_directory(
    const std::filesystem::path& staging, const std::filesystem::path& record_dir);

// The sweep of `dir` after an interrupted commit: each backup folder
// ".record-<hex>.<token>.backup" (or ".sample-...") is renamed back when its
// folder is missing and removed when it exists. Staging folders stay.
std::expected<void, CalibrationStoreError> recover_calibration_directories(const std::filesystem::path& dir);

}  // namespace movra::algorithms
