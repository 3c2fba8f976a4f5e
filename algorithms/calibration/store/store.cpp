// Loading, persisting, committing and sweeping record folders.
#include "algorithms/calibration/store/store.hpp"

#include <algorithm>

#include "algorithms/calibration/store/path_components.hpp"
#include "core/ids/uuid.hpp"
#include "core/text/ascii_case.hpp"
#include "core/text/utf8.hpp"
#include "platform/folder_lock.hpp"
#include "platform/own_folders.hpp"

namespace movra::algorithms {

namespace {

namespace fs = std::filesystem;
using Error = CalibrationStoreError;

constexpr std::string_view kRecordFileName = "record.yaml";

bool metadata_readable(const fs::path& path) { return platform::entry_kind(path, true).has_value(); }

std::expected<std::string, Error> fresh_token() {
  auto token = ids::random_uuid_hex();
  if (!token) return std::unexpected(Error::io(token.error()));
  return std::move(*token);
}

// The record folder name P of a temporary folder ".P.<32 hex><suffix>" (a
// backup or a staging folder), when `name` is one.
std::optional<std::string_view> temporary_target(std::string_view name, std::string_view suffix) {
  if (name.size() < 8 || !name.starts_with('.') || !name.ends_with(suffix)) return std::nullopt;
  const std::string_view inner = name.substr(1, name.size() - 1 - suffix.size());
  const std::size_t dot = inner.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view target = inner.substr(0, dot);
  const std::string_view token = inner.substr(dot + 1);
  if (target.size() < 7 || !(target.starts_with("record-") || target.starts_with("sample-")))
    return std::nullopt;
  if (token.size() != 32 || !std::ranges::all_of(token, text::is_ascii_hex_digit)) return std::nullopt;
  return target;
}

std::optional<std::string_view> backup_target(std::string_view name) {
  return temporary_target(name, ".backup");
}

bool is_staging_name(std::string_view name) { return temporary_target(name, ".staging").has_value(); }

// The store's lock, or nothing when its file cannot be opened; a store that
// cannot open its lock file (a data home this process may only read) is read
// uncoordinated, as it cannot write records there either.
std::optional<platform::FolderLock> open_lock_quietly(const fs::path& root) {
  auto lock = platform::FolderLock::open(root);
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

// Removes staging folders that interrupted saves left, once no save runs in
// any process: a live save holds the saves lock from its staging folder's
// creation to its end, so each folder named here is then an orphan (or gone).
void remove_leftover_stagings(platform::FolderLock& lock, const fs::path& root,
                              const std::vector<std::string>& stagings) {
  if (stagings.empty()) return;
  auto no_saves = lock.try_lock_saves_exclusive();
  if (!no_saves || !*no_saves) return;  // a save runs: a later opening removes them
  for (const std::string& name : stagings) platform::remove_tree_quietly(root / name);
}

// Forces the folders from `folder` up to `top` (both included) to disk, so
// the entries of new files and folders below `top` survive a power loss.
std::expected<void, Error> sync_folders_up_to(fs::path folder, const fs::path& top) {
  for (;;) {
    if (auto synced = platform::sync_directory(folder); !synced)
      return std::unexpected(Error::io(synced.error()));
    if (folder == top || !folder.has_parent_path() || folder.parent_path() == folder) return {};
    folder = folder.parent_path();
  }
}

// Reads and decodes one record file: nothing for a document of another schema.
std::expected<std::optional<CalibrationRecord>, Error> read_record_file(const fs::path& file) {
  auto text = platform::read_regular_file(file);
  if (!text) return std::unexpected(Error::io(text.error()));
  if (!text::is_valid_utf8(*text))
    return std::unexpected(Error::io_text("stream did not contain valid UTF-8"));
  return CalibrationRecord::decode(*text, file);
}

// The part of persisting that leaves a staging folder behind when it fails:
// the staging folder made and filled, flushed and checked, then swapped in.
std::expected<void, Error> write_and_commit(const fs::path& staging, const fs::path& record_dir,
                                            const CalibrationRecord& record,
                                            const std::optional<CalibrationArtifact>& artifact,
                                            CalibrationCommitGate& gate, platform::FolderLock& lock) {
  if (auto made = platform::create_new_directory(staging); !made)
    return std::unexpected(Error::io(made.error()));
  // The artifact reaches the disk through its normalised names only: no
  // "\" or "." of the relative path is handed to the file system.
  if (artifact) {
    const fs::path file = staging / artifact_disk_path(artifact->path());
    if (auto made = platform::create_directory_tree(file.parent_path()); !made) {
      return std::unexpected(Error::io(made.error()));
    }
    if (auto written = platform::write_file_synced(file, artifact->bytes()); !written) {
      return std::unexpected(Error::io(written.error()));
    }
    if (auto synced = sync_folders_up_to(file.parent_path(), staging); !synced) return synced;
  }
  auto text = record.encode();
  if (!text) return std::unexpected(std::move(text.error()));
  const fs::path record_file = staging / kRecordFileName;
  if (auto written = platform::write_file_synced(record_file, *text); !written) {
    return std::unexpected(Error::io(written.error()));
  }
  // Before the swap makes the staging folder the record: without this a
  // power loss after the swap could leave an empty "record.yaml" while the
  // old record's backup is already gone.
  if (auto synced = platform::sync_directory(staging); !synced)
    return std::unexpected(Error::io(synced.error()));
  if (record.artifact) {
    if (auto verified = verify_calibration_artifact(record_file, *record.artifact); !verified)
      return verified;
  }
  return gate.commit([&]() -> std::expected<void, Error> {
    // Readers and sweeps of other processes wait for the swap: none sees the
    // record folder missing between the renames or restores the backup.
    auto writing = lock.lock_content_exclusive();
    if (!writing) return std::unexpected(Error::io(writing.error().error));
    return commit_calibration_directory(staging, record_dir);
  });
}

}  // namespace

std::expected<void, Error> CalibrationStore::load_records() {
  if (loaded_) return {};
  if (!root_ || !metadata_readable(*root_)) {
    loaded_ = true;
    return {};
  }
  std::optional<platform::FolderLock> lock = open_lock_quietly(*root_);
  std::vector<std::string> stagings;
  {
    // The sweep renames and removes, so it excludes other processes' swaps
    // and reads; the read after it shares the lock with other readers and
    // sees no swap half done.
    std::optional<platform::FolderLock::Hold> held;
    if (lock) {
      auto writing = lock->lock_content_exclusive();
      if (!writing) return std::unexpected(Error::io(writing.error().error));
      held = std::move(*writing);
    }
    if (auto swept = recover_calibration_directories(*root_); !swept) return swept;
    if (lock) {
      if (auto reading = lock->share_content(*held); !reading)
        return std::unexpected(Error::io(reading.error().error));
    }
    auto loaded = read_records(stagings);
    if (!loaded) return loaded;
  }
  if (lock) remove_leftover_stagings(*lock, *root_, stagings);
  return {};
}

std::expected<void, Error> CalibrationStore::read_records(std::vector<std::string>& stagings) {
  auto entries = platform::list_directory(*root_);
  if (!entries) return std::unexpected(Error::io(entries.error()));
  std::vector<fs::path> candidates;
  for (const platform::DirectoryEntry& entry : *entries) {
    if (!entry.name.empty() && entry.name.front() == '.' && text::is_valid_utf8(entry.name)) {
      if (entry.kind == platform::EntryKind::Directory && is_staging_name(entry.name))
        stagings.push_back(entry.name);
      continue;
    }
    fs::path file = *root_ / entry.name / kRecordFileName;
    const auto kind = platform::entry_kind(file, true);
    if (kind && *kind == platform::EntryKind::File) candidates.push_back(std::move(file));
  }
  std::sort(candidates.begin(), candidates.end());
  std::vector<CalibrationRecord> records;
  std::vector<InvalidCalibrationRecord> invalid;
  for (const fs::path& file : candidates) {
    auto decoded = read_record_file(file);
    if (!decoded) {
      invalid.push_back({file, decoded.error().message()});
    } else if (*decoded) {
      records.push_back(std::move(**decoded));
    }
  }
  records_ = std::move(records);
  invalid_records_ = std::move(invalid);
  loaded_ = true;
  return {};
}

std::expected<CalibrationRecord, Error> CalibrationStore::persist_record(
    CalibrationRecord record, std::optional<CalibrationArtifact> artifact, CalibrationCommitGate& gate) {
  if (auto loaded = load_records(); !loaded) return std::unexpected(std::move(loaded.error()));
  if (!artifact && record.artifact) {
    return std::unexpected(
        Error::invalid_record("artifact metadata requires artifact bytes during persistence"));
  }
  if (artifact) record.artifact = artifact->metadata();
  if (!root_) return std::unexpected(Error::path_not_configured());
  // Each folder made on the way is flushed into its parent: a record saved
  // in a folder that never reached the disk would vanish with it.
  if (auto made = platform::create_durable_directory_tree(*root_); !made)
    return std::unexpected(Error::io(made.error()));
  auto lock = platform::FolderLock::open(*root_);
  if (!lock) return std::unexpected(Error::io(lock.error().error));
  // From before the staging folder exists to after it is gone: while held,
  // no other process takes the staging folder for a crashed save's.
  auto saving = lock->lock_saves_shared();
  if (!saving) return std::unexpected(Error::io(saving.error().error));
  const std::string identity = calibration_record_identity(record);
  const fs::path record_dir = *root_ / identity;
  auto token = fresh_token();
  if (!token) return std::unexpected(std::move(token.error()));
  const fs::path staging = *root_ / ("." + identity + "." + *token + ".staging");
  if (auto done = write_and_commit(staging, record_dir, record, artifact, gate, *lock); !done) {
    if (metadata_readable(staging)) platform::remove_tree_quietly(staging);
    return std::unexpected(std::move(done.error()));
  }
  std::erase_if(records_, [&](const CalibrationRecord& r) { return r.same_identity(record); });
  records_.push_back(record);
  return record;
}

std::expected<fs::path, Error> CalibrationStore::record_file_path(const CalibrationRecord& record) const {
  if (!root_) return std::unexpected(Error::path_not_configured());
  return *root_ / calibration_record_identity(record) / kRecordFileName;
}

std::expected<std::optional<std::pair<fs::path, std::string>>, Error> CalibrationStore::artifact_path(
    const CalibrationRecord& record, std::string_view expected_path) const {
  return checked_artifact_path(record, expected_path, nullptr);
}

std::expected<std::optional<std::pair<fs::path, std::string>>, Error> CalibrationStore::current_artifact_path(
    CalibrationRecord& record, std::string_view expected_path) {
  std::optional<CalibrationRecord> newer;
  auto found = checked_artifact_path(record, expected_path, &newer);
  if (!newer) return found;
  // One record per identity is held, as its folder holds one.
  const auto held =
      std::ranges::find_if(records_, [&](const CalibrationRecord& r) { return r.same_identity(*newer); });
  if (held != records_.end()) {
    *held = *newer;
  } else {
    records_.push_back(*newer);
  }
  record = std::move(*newer);
  return found;
}

std::expected<std::optional<std::pair<fs::path, std::string>>, Error> CalibrationStore::checked_artifact_path(
    const CalibrationRecord& record, std::string_view expected_path,
    std::optional<CalibrationRecord>* newer) const {
  using Found = std::optional<std::pair<fs::path, std::string>>;
  if (!record.artifact) return Found();
  const CalibrationArtifactMetadata& artifact = *record.artifact;
  if (!same_windows_path(artifact.path, expected_path)) {
    return std::unexpected(Error::invalid_record("artifact path must be " + std::string(expected_path)));
  }
  auto record_file = record_file_path(record);
  if (!record_file) return std::unexpected(std::move(record_file.error()));
  // Shared with other readers, so no swap of another process is half done
  // while the artifact is read.
  std::optional<platform::FolderLock> lock = open_lock_quietly(*root_);
  std::optional<platform::FolderLock::Hold> reading;
  if (lock) {
    auto held = lock->lock_content_shared();
    if (!held) return std::unexpected(Error::io(held.error().error));
    reading = std::move(*held);
  }
  const auto location = [&](const CalibrationArtifactMetadata& found) {
    return Found(std::pair(record_file->parent_path() / artifact_disk_path(found.path), found.path));
  };
  auto verified = verify_calibration_artifact(*record_file, artifact);
  if (verified) return location(artifact);
  if (newer != nullptr) {
    // A save of another process since this store read the record swaps in
    // a folder whose record and artifact agree with each other, not with
    // the record held here. Read under the same hold, that record is whole
    // and its artifact checked by decoding; a record that is itself at
    // fault finds nothing newer and keeps its error.
    auto current = read_record_file(*record_file);
    if (current && *current && **current != record && (*current)->artifact &&
        same_windows_path((*current)->artifact->path, expected_path)) {
      *newer = std::move(**current);
      return location(*(*newer)->artifact);
    }
  }
  return std::unexpected(std::move(verified.error()));
}

std::expected<void, Error> commit_calibration_directory(const fs::path& staging, const fs::path& record_dir) {
  const fs::path root = record_dir.parent_path();
  // The new entry of the record folder survives a power loss only once the
  // root is flushed; the swap itself is done either way.
  const auto flush_root = [&] { return platform::sync_directory(root).has_value(); };
  if (!metadata_readable(record_dir)) {
    if (auto renamed = platform::rename_no_replace(staging, record_dir); !renamed) {
      return std::unexpected(Error::io(renamed.error()));
    }
    (void)flush_root();
    return {};
  }
  auto token = fresh_token();
  if (!token) return std::unexpected(std::move(token.error()));
  const fs::path backup = root / ("." + record_dir.filename().string() + "." + *token + ".backup");
  if (auto moved = platform::rename_no_replace(record_dir, backup); !moved) {
    return std::unexpected(Error::io(moved.error()));
  }
  auto renamed = platform::rename_no_replace(staging, record_dir);
  if (renamed) {
    // Both renames reach the disk before the backup's files go: removals
    // inside the backup may be written before the root is, and without this
    // a power loss could keep them and lose the swap, leaving no record.
    // Kept when that flush fails, or left behind by a power loss, the backup
    // goes at the next sweep.
    if (flush_root()) platform::remove_tree_quietly(backup);
    return {};
  }
  auto restored = platform::rename_no_replace(backup, record_dir);
  if (restored) return std::unexpected(Error::io(renamed.error()));
  return std::unexpected(Error::io_text("failed to commit calibration directory (" +
                                        platform::os_error_text(renamed.error().code) +
                                        ") and restore backup " + backup.string() + " (" +
                                        platform::os_error_text(restored.error().code) + ")"));
}

std::expected<void, Error> recover_calibration_directories(const fs::path& dir) {
  auto entries = platform::list_directory(dir);
  if (!entries) return std::unexpected(Error::io(entries.error()));
  std::vector<std::pair<fs::path, fs::path>> pairs;
  for (const platform::DirectoryEntry& entry : *entries) {
    if (entry.kind != platform::EntryKind::Directory || !text::is_valid_utf8(entry.name)) continue;
    if (auto target = backup_target(entry.name))
      pairs.emplace_back(dir / entry.name, dir / std::string(*target));
  }
  std::sort(pairs.begin(), pairs.end());
  for (const auto& [backup, target] : pairs) {
    if (!metadata_readable(target)) {
      auto renamed = platform::rename_no_replace(backup, target);
      if (renamed) continue;
      // Another process swapping this record in may finish between the look
      // and the rename, taking its backup away or putting the record folder
      // back: only a failure that leaves both as they were is the sweep's.
      if (!metadata_readable(backup)) continue;
      if (!metadata_readable(target)) return std::unexpected(Error::io(renamed.error()));
    }
    platform::remove_tree_quietly(backup);
  }
  return {};
}

}  // namespace movra::algorithms
