#pragma once
// The calibration record store: one folder per record identity below the
// store's root, written into a staging folder and swapped into place by
// renames, with the previous folder kept as a backup until the swap is done.
// A recovery sweep before loading restores or removes leftover backups.
//
// Within a process the store is not safe for unsynchronised use: callers hold
// the runtime's calibration store lock around every operation. Between
// processes (and store objects) on one root, the root's lock file orders them
// (platform/folder_lock.hpp, whose rules docs/stores.md lists): a swap and
// the sweep take the content lock exclusive, loads and artifact checks take
// it shared, and a load takes it exclusive only when a backup waits to be
// swept. Every wait is bounded (FolderLock::kDeadline):
// - a load or an artifact check that cannot have the lock in time, or that
//   runs where no lock can be had (a file system without locks, a process
//   that may neither write nor find the lock file), reads without it: a
//   record folder is never changed in place, so one read through a handle of
//   the folder sees one record whole, the old or the new, and while a record
//   folder is missing beside its backup (a save stopped or killed between its
//   two renames) its newest whole backup is read, as the sweep would restore
//   it (each record folder holds its generation, which orders backups);
// - a save that cannot have the lock in time is refused with a text that
//   names the lock file and says another process holds it.
// A process that cannot write the lock file locks with a read-only handle
// and never sweeps. Where the file system refuses locks, loads and saves go
// on uncoordinated, nothing sweeps or removes another program's leftovers,
// and the store warns once per process. A save settles what earlier saves
// left of its record under its exclusive hold, so a record has at most one
// backup. Opening removes the staging folders of saves that were
// interrupted, once no save runs (never with a lock file it had to make
// anew: a save may hold the one that was removed).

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
#include "platform/folder_lock.hpp"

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

// The store's content lock held shared: while it lives no process swaps a
// record folder in or sweeps, so whatever reads the store meanwhile (a hand
// library opening an artifact by its path) finds what a check under it
// found. Empty when the lock could not be had (busy past its deadline, no
// locks on this file system, no lock file): reads then go without it, each
// through one handle of its record folder. Movable, not copyable.
// Carries C10 (docs/stores.md).
class CalibrationContentHold {
 public:
  CalibrationContentHold() = default;
  CalibrationContentHold(platform::FolderLock lock, platform::FolderLock::Hold hold) noexcept
      : lock_(std::move(lock)), hold_(std::move(hold)) {}

  CalibrationContentHold(CalibrationContentHold&&) noexcept = default;
  CalibrationContentHold& operator=(CalibrationContentHold&& other) noexcept {
    hold_.reset();  // before the lock file it belongs to goes
    lock_ = std::move(other.lock_);
    hold_ = std::move(other.hold_);
    return *this;
  }
  CalibrationContentHold(const CalibrationContentHold&) = delete;
  CalibrationContentHold& operator=(const CalibrationContentHold&) = delete;
  ~CalibrationContentHold() = default;

  [[nodiscard]] bool held() const noexcept { return hold_.has_value(); }

 private:
  std::optional<platform::FolderLock> lock_;
  std::optional<platform::FolderLock::Hold> hold_;  // released before lock_ closes
};

class CalibrationStore {
 public:
  // Told of what the store did not stop for but a person should know: that
  // processes sharing the data home are not coordinated, that a route let a
  // stored record go.
  using WarningSink = std::function<void(const std::string& text)>;

  // `root`: the store folder (core's calibrations folder), or none when no
  // store path is configured.
  explicit CalibrationStore(std::optional<std::filesystem::path> root, WarningSink warnings = {})
      : root_(std::move(root)), warnings_(std::move(warnings)) {}

  // Fills records and invalid_records from disk the first time it succeeds;
  // later calls do nothing. A missing or unreadable root is an empty store.
  // Runs the recovery sweep first when a backup waits (only where this
  // process can write the lock file and did not make it anew, and only
  // while it holds the content lock exclusive; never where no lock can be
  // had), and removes the staging folders that interrupted saves left once
  // no save runs. A failure (sweep, listing,
  // a lock file that is a link or no regular file) changes nothing, so the
  // next call tries again.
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

  // The content lock, shared, for a caller that reads the store and then
  // lets something else read it by path; an empty hold when it cannot be
  // had in time or at all, or without a root.
  [[nodiscard]] CalibrationContentHold hold_content() const;

  // Nothing when the record has no artifact; else the artifact file on disk
  // and its relative path as stored, after checking that it is the artifact
  // `expected_path` names (compared as paths, letter case counting) and that
  // it verifies on disk. The file lies in the record's folder, or in its
  // backup while only that is there. `held`: a hold the caller keeps (even
  // an empty one), used instead of one of the check's own.
  [[nodiscard]] std::expected<std::optional<std::pair<std::filesystem::path, std::string>>,
                              CalibrationStoreError>
  artifact_path(const CalibrationRecord& record, std::string_view expected_path,
                const CalibrationContentHold* held = nullptr) const;

  // artifact_path for a record this store read before, which another process
  // may since have replaced by a newer save of its identity: when the
  // record's artifact fails its check and its folder now holds such a newer
  // record whose artifact is the expected one, that record (read and checked
  // through the same handle of the folder as the failed check) takes the
  // place of `record` and of its copy in records, and its artifact is given.
  // Otherwise the failed check's error, as artifact_path gives it.
  [[nodiscard]] std::expected<std::optional<std::pair<std::filesystem::path, std::string>>,
                              CalibrationStoreError>
  current_artifact_path(CalibrationRecord& record, std::string_view expected_path,
                        const CalibrationContentHold* held = nullptr);

  // Hands `text` to the warning sink, when there is one.
  void warn(const std::string& text) const;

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
  WarningSink warnings_;
  platform::UncoordinatedWarning uncoordinated_{"calibration store"};

  // Once per store: locks are refused here (`refusal`), so processes on this
  // data home go uncoordinated.
  // Carries C8 (docs/stores.md).
  void warn_uncoordinated(const platform::LockError& refusal) const;
  // Lists the root and reads its records, noting the staging folders seen.
  std::expected<void, CalibrationStoreError> read_records(std::vector<std::string>& stagings);
  // artifact_path; with `newer`, a failed check looks for a newer record of
  // the identity in its folder and, when one is there, gives its artifact
  // and sets `newer` to it.
  [[nodiscard]] std::expected<std::optional<std::pair<std::filesystem::path, std::string>>,
                              CalibrationStoreError>
  checked_artifact_path(const CalibrationRecord& record, std::string_view expected_path,
                        const CalibrationContentHold* held, std::optional<CalibrationRecord>* newer) const;
};

// Swaps `staging` in as `record_dir`: renamed into place when there is no
// record folder; otherwise the old folder is renamed to a backup first and
// the backup removed after (or renamed back when the swap fails). The root
// is flushed after the swap, a failure there ignored. `coordinated` (the
// caller holds the content lock exclusive): what earlier saves left of this
// record goes first, so at most one backup of it exists; a stale backup
// beside the record folder is removed, and in place of a missing one the
// newest whole backup is kept as this commit's own. The staging folder's
// generation is raised above the replaced folder's where another save came
// in since. Backups are removed only after a move to a doomed name.
std::expected<void, CalibrationStoreError> commit_calibration_directory(
    const std::filesystem::path& staging, const std::filesystem::path& record_dir, bool coordinated = true);

// The sweep of `dir` after an interrupted commit: for each record folder
// with backups (".record-<hex>.<token>.backup", or ".sample-..."), when the
// folder is missing its newest whole backup (by whether it reads whole, then
// its generation) is renamed back; every other backup is moved to a doomed
// name and removed. Staging folders stay.
std::expected<void, CalibrationStoreError> recover_calibration_directories(const std::filesystem::path& dir);

}  // namespace movra::algorithms
