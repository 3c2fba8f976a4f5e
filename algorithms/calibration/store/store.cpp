// Loading, persisting, committing and sweeping record folders.
#include "algorithms/calibration/store/store.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <set>
#include <system_error>
#include <tuple>
#include <vector>

#include "algorithms/calibration/store/path_components.hpp"
#include "core/ids/uuid.hpp"
#include "core/text/ascii_case.hpp"
#include "core/text/utf8.hpp"
#include "platform/foreign_trees.hpp"
#include "platform/own_folders.hpp"

namespace movra::algorithms {

namespace {

namespace fs = std::filesystem;
using Error = CalibrationStoreError;
using platform::LockError;

constexpr std::string_view kRecordFileName = "record.yaml";

// How often one record folder is read again when a save of another process
// took it away in the middle of the read. A save renames the folder aside
// and the new one in within microseconds, so a second read finds the new
// folder; only a stream of saves each landing inside one read needs more.
constexpr int kReadAttempts = 4;

// How often a commit renames again after a save of another process moved
// the record folder or put its own in place in between (only where no lock
// orders them).
constexpr int kCommitAttempts = 8;

// Whether anything is at `path`, a last link followed: a record folder made
// by hand may be a link.
bool something_at(const fs::path& path) {
  return platform::entry_kind_if_present(path, platform::LinkRule::Follow).value_or(std::nullopt).has_value();
}

std::expected<std::string, Error> fresh_token() {
  auto token = ids::random_uuid_hex();
  if (!token) return std::unexpected(Error::io(token.error()));
  return std::move(*token);
}

Error rename_error(const platform::IoError& error, const fs::path& from, const fs::path& to) {
  return Error::io_text(error.context + " " + from.string() + " to " + to.string() + ": " +
                        platform::os_error_text(error.code));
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

bool is_backup_folder(const platform::DirectoryEntry& entry) {
  return entry.kind == platform::EntryKind::Directory && text::is_valid_utf8(entry.name) &&
         backup_target(entry.name).has_value();
}

// A backup on its way out: ".P.<32 hex>.doomed". No load reads it and no
// sweep restores it, so its removal may stop half way (a killed process)
// without leaving a half record under a backup's name.
bool is_doomed_name(std::string_view name) { return temporary_target(name, ".doomed").has_value(); }

// The backups of the record folder `name` among `entries`, in name order.
std::vector<std::string> backups_of(const std::string& name,
                                    const std::vector<platform::DirectoryEntry>& entries) {
  std::vector<std::string> found;
  for (const platform::DirectoryEntry& entry : entries) {
    if (is_backup_folder(entry) && *backup_target(entry.name) == name) found.push_back(entry.name);
  }
  std::ranges::sort(found);
  return found;
}

// The file of a record folder that says how many saves of its identity came
// before it (one more than the folder it replaced): the order of backups,
// which their random names do not give. A folder saved before the store kept
// it has generation 0.
constexpr std::string_view kGenerationFileName = "generation";

std::uint64_t parse_generation(std::string_view text) {
  while (!text.empty() && (text.back() == '\n')) text.remove_suffix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

// The store's lock file: nothing when it cannot be opened at all (a process
// that may not write the store and finds no lock file there), and then
// reads go without it; refused when it is a link or no regular file.
// Carries C11 (docs/stores.md).
std::expected<std::optional<platform::FolderLock>, Error> open_store_lock(const fs::path& root) {
  auto lock = platform::FolderLock::open(root);
  if (lock) return std::optional<platform::FolderLock>(std::move(*lock));
  if (lock.error().kind == LockError::Kind::NotRegularFile)
    return std::unexpected(Error::io_text(lock.error().message()));
  return std::optional<platform::FolderLock>();
}

// What a reader got of the content lock: a hold, or none because the lock
// stayed busy past its deadline or the file system keeps no locks (then
// `unsupported` is its refusal). Either way the read goes on: without the
// lock it reads each record folder through one handle (RecordFolder).
struct ContentAccess {
  std::optional<platform::FolderLock::Hold> hold;
  std::optional<LockError> unsupported;
};

std::expected<ContentAccess, Error> take_content(platform::FolderLock& lock, bool exclusive) {
  auto held = exclusive ? lock.lock_content_exclusive() : lock.lock_content_shared();
  if (held) return ContentAccess{std::move(*held), std::nullopt};
  if (held.error().busy()) return ContentAccess{};
  if (held.error().kind == LockError::Kind::Unsupported) return ContentAccess{std::nullopt, held.error()};
  return std::unexpected(Error::io_text(held.error().message()));
}

// A record folder held open. A record folder is written in staging and
// swapped in whole, never changed in place, so "record.yaml" and the
// artifact read through one handle of it are one record, even when a save
// of another process renames the folder aside meanwhile (its files go only
// after the new folder is in place, and a read that misses one of them
// reads again). While the record folder is missing and a backup of it is
// there (a save stopped or killed between its two renames), the backup is
// opened: it holds the record that the sweep restores.
// Carries C5 (docs/stores.md).
class RecordFolder {
 public:
  // The folder `name` of `root`, or its newest whole backup (newest_backup,
  // the one the sweep restores). ENOENT when neither is there; "open
  // directory".
  static std::expected<RecordFolder, platform::IoError> open(const fs::path& root, const std::string& name) {
    const fs::path record_dir = root / name;
    auto cursor = platform::TreeCursor::open(record_dir);
    if (cursor) return RecordFolder(std::move(*cursor), record_dir, record_dir / kRecordFileName);
    if (cursor.error().code != ENOENT) return std::unexpected(cursor.error());
    auto entries = platform::list_directory(root);
    if (!entries) return std::unexpected(entries.error());
    const auto backup = newest_backup(root, name, *entries);
    if (!backup) return std::unexpected(cursor.error());
    auto opened = platform::TreeCursor::open(root / *backup);
    if (!opened) return std::unexpected(opened.error());
    return RecordFolder(std::move(*opened), root / *backup, record_dir / kRecordFileName);
  }

  // Of the backups of the record folder `name` among `entries` (the root's
  // listing), the one that holds the newest whole record: whole first (its
  // record reads and its artifact checks), then the larger generation, then
  // (for folders saved before generations were kept) the later creation
  // time, then the first name. Nothing when there is none.
  // Carries C5 and C12 (docs/stores.md).
  static std::optional<std::string> newest_backup(const fs::path& root, const std::string& name,
                                                  const std::vector<platform::DirectoryEntry>& entries) {
    const std::vector<std::string> backups = backups_of(name, entries);
    if (backups.size() <= 1) return backups.empty() ? std::nullopt : std::optional(backups.front());
    using Rank = std::tuple<bool, std::uint64_t, double>;
    std::optional<std::pair<Rank, std::string>> best;
    for (const std::string& backup : backups) {
      auto cursor = platform::TreeCursor::open(root / backup);
      if (!cursor) continue;
      RecordFolder folder(std::move(*cursor), root / backup, root / name / kRecordFileName);
      bool vanished = false;
      auto record = folder.read_record(vanished);
      const bool whole = !vanished && record && *record;
      const Rank rank{whole, folder.generation(), whole ? (**record).created_at : 0.0};
      if (!best || rank > best->first) best.emplace(rank, backup);
    }
    return best ? best->second : backups.front();
  }

  // The folder's generation (kGenerationFileName), 0 without one.
  [[nodiscard]] std::uint64_t generation() const { return generation_in(cursor_); }

  // The generation of the folder `folder` is open on.
  static std::uint64_t generation_in(const platform::TreeCursor& folder) {
    const auto kind = folder.kind_of(kGenerationFileName);
    if (!kind || !*kind || **kind != platform::EntryKind::File) return 0;
    auto file = folder.open_file(kGenerationFileName);
    if (!file) return 0;
    auto text = file->read_to_end();
    return text ? parse_generation(*text) : 0;
  }

  // The folder opened: the record folder or its backup.
  [[nodiscard]] const fs::path& where() const noexcept { return where_; }

  // "record.yaml" read and decoded, its artifact checked through this
  // folder's handle: nothing for a folder without a "record.yaml" file, or a
  // document of another schema. `vanished` is set when something the folder
  // had is gone: a save took it away, and the caller reads again.
  std::expected<std::optional<CalibrationRecord>, Error> read_record(bool& vanished) {
    const auto none = std::optional<CalibrationRecord>();
    const fs::path actual = where_ / kRecordFileName;
    const auto kind = cursor_.kind_of(kRecordFileName);
    if (!kind) return none;  // unreadable folder: no candidate, as a folder without the file
    if (!*kind) {
      vanished = true;
      return none;
    }
    if (**kind == platform::EntryKind::Symlink) return read_linked_record(actual);
    if (**kind != platform::EntryKind::File) return none;
    auto file = cursor_.open_file(kRecordFileName);
    if (!file && file.error().code == ENOENT) {
      vanished = true;
      return none;
    }
    if (!file) return std::unexpected(Error::io(file.error(), actual));
    auto text = file->read_to_end();
    if (!text) return std::unexpected(Error::io(text.error(), actual));
    if (!text::is_valid_utf8(*text))
      return std::unexpected(Error::io_text("stream did not contain valid UTF-8"));
    return CalibrationRecord::decode(*text, record_file_, [&](const CalibrationArtifactMetadata& metadata) {
      return check_artifact(metadata, vanished);
    });
  }

  // verify_calibration_artifact through this folder's handle: the artifact
  // file is reached one name at a time without following a link. A link
  // inside the folder is judged by the path rule instead (the store never
  // writes one; a record made by hand may hold one).
  std::expected<void, Error> check_artifact(const CalibrationArtifactMetadata& metadata, bool& vanished) {
    if (auto checked = check_artifact_metadata(metadata); !checked) return checked;
    const std::string disk_path = artifact_disk_path(metadata.path);
    const fs::path shown = where_ / disk_path;
    std::vector<std::string> names;
    for (const auto& part : fs::path(disk_path)) names.push_back(part.string());
    const std::string file_name = names.back();
    names.pop_back();
    const auto by_path = [&] { return verify_calibration_artifact(where_ / kRecordFileName, metadata); };
    const auto gone = [&](const platform::IoError& error) {
      vanished = true;
      return std::unexpected(Error::io(error, shown));
    };
    auto entered = cursor_.go_to(names);
    if (!entered) {
      (void)cursor_.go_to({});
      if (entered.error().code == ELOOP || entered.error().code == ENOTDIR) return by_path();
      if (entered.error().code == ENOENT) return gone(entered.error());
      return std::unexpected(Error::io(entered.error(), shown));
    }
    const auto finish = [&](std::expected<void, Error> result) -> std::expected<void, Error> {
      // A handle that cannot find its way back is of no more use.
      if (!cursor_.go_to({})) vanished = true;
      return result;
    };
    const auto kind = cursor_.kind_of(file_name);
    if (!kind) return finish(std::unexpected(Error::io(kind.error(), shown)));
    if (!*kind) return finish(gone(platform::IoError{ENOENT, "open file"}));
    if (**kind == platform::EntryKind::Symlink) return finish(by_path());
    if (**kind != platform::EntryKind::File) {
      return finish(
          std::unexpected(Error::invalid_record("artifact path escapes its calibration record directory")));
    }
    auto file = cursor_.open_file(file_name);
    if (!file)
      return finish(file.error().code == ENOENT ? gone(file.error())
                                                : std::unexpected(Error::io(file.error(), shown)));
    auto bytes = file->read_to_end();
    if (!bytes) return finish(std::unexpected(Error::io(bytes.error(), shown)));
    return finish(check_artifact_bytes(metadata, *bytes));
  }

 private:
  RecordFolder(platform::TreeCursor cursor, fs::path where, fs::path record_file)
      : cursor_(std::move(cursor)), where_(std::move(where)), record_file_(std::move(record_file)) {}

  // A "record.yaml" that is a link is followed, by path: the store never
  // writes one, and a record made by hand may hold one.
  std::expected<std::optional<CalibrationRecord>, Error> read_linked_record(const fs::path& actual) const {
    const auto kind = platform::entry_kind_if_present(actual, platform::LinkRule::Follow);
    if (kind.value_or(std::nullopt) != platform::EntryKind::File) return std::optional<CalibrationRecord>();
    auto text = platform::read_whole_file_following_links(actual);
    if (!text) return std::unexpected(Error::io(text.error(), actual));
    if (!text::is_valid_utf8(*text))
      return std::unexpected(Error::io_text("stream did not contain valid UTF-8"));
    return CalibrationRecord::decode(*text, record_file_, [&](const CalibrationArtifactMetadata& metadata) {
      return verify_calibration_artifact(actual, metadata);
    });
  }

  platform::TreeCursor cursor_;
  fs::path where_;
  fs::path record_file_;  // <root>/<name>/record.yaml, where the record belongs
};

// Runs `read` on the record folder `name` (RecordFolder::open) until nothing
// vanished under it, at most kReadAttempts times; the last attempt's result
// stands. The folder's open error when it cannot be opened.
// Carries C5 (docs/stores.md).
template <class Read>
auto read_record_folder(const fs::path& root, const std::string& name, Read read)
    -> std::expected<decltype(read(std::declval<RecordFolder&>(), std::declval<bool&>())),
                     platform::IoError> {
  for (int attempt = 1;; ++attempt) {
    auto folder = RecordFolder::open(root, name);
    if (!folder) {
      // Between a look at the record folder and one for its backup, a save
      // may have put the new folder in place and removed the backup.
      if (folder.error().code == ENOENT && attempt < kReadAttempts) continue;
      return std::unexpected(folder.error());
    }
    bool vanished = false;
    auto result = read(*folder, vanished);
    if (!vanished || attempt == kReadAttempts) return result;
  }
}

// Forces the folders from `folder` up to `top` (both included) to disk, so
// the entries of new files and folders below `top` survive a power loss.
std::expected<void, Error> sync_folders_up_to(fs::path folder, const fs::path& top) {
  for (;;) {
    if (auto synced = platform::sync_directory(folder); !synced)
      return std::unexpected(Error::io(synced.error(), folder));
    if (folder == top || !folder.has_parent_path() || folder.parent_path() == folder) return {};
    folder = folder.parent_path();
  }
}

// Moves each backup `names` of `root` out of the way under a doomed name,
// flushes the root, and only then removes them: a kill during a removal
// leaves a doomed folder, never a half record under a backup's name that a
// reader or a sweep would take for the record, and a power loss cannot keep
// removals inside a backup without its move. A move that fails leaves that
// backup whole; a failed flush leaves the doomed folders for the removal of
// what dead saves left.
// Carries C13 (docs/stores.md).
void retire_backups(const fs::path& root, const std::vector<std::string>& names) {
  std::vector<fs::path> doomed;
  for (const std::string& name : names) {
    const auto target = backup_target(name);
    auto token = ids::random_uuid_hex();
    if (!target || !token) continue;
    const fs::path to = root / ("." + std::string(*target) + "." + *token + ".doomed");
    if (platform::rename_no_replace(root / name, to)) doomed.push_back(to);
  }
  if (doomed.empty() || !platform::sync_directory(root)) return;
  for (const fs::path& folder : doomed) platform::remove_tree_quietly(folder);
}

// The generation of what the record folder `name` holds now: the folder's,
// or its newest backup's while it is missing; 0 for neither.
std::uint64_t current_generation(const fs::path& root, const std::string& name) {
  auto folder = RecordFolder::open(root, name);
  return folder ? folder->generation() : 0;
}

std::expected<void, Error> write_generation(const fs::path& staging, std::uint64_t generation) {
  const fs::path file = staging / kGenerationFileName;
  if (auto written = platform::write_file_synced(file, std::to_string(generation) + "\n"); !written)
    return std::unexpected(Error::io(written.error(), file));
  return {};
}

// The part of persisting that leaves a staging folder behind when it fails:
// the staging folder made and filled, flushed and checked, then swapped in.
// Carries L5, C1, C2, C12 and F3 (docs/stores.md).
std::expected<void, Error> write_and_commit(const fs::path& staging, const fs::path& record_dir,
                                            const CalibrationRecord& record,
                                            const std::optional<CalibrationArtifact>& artifact,
                                            CalibrationCommitGate& gate, platform::FolderLock& lock,
                                            const std::function<void(const LockError&)>& uncoordinated) {
  if (auto made = platform::create_new_directory(staging); !made)
    return std::unexpected(Error::io(made.error(), staging));
  // One more than what it replaces; checked again under the lock.
  const fs::path root = record_dir.parent_path();
  const std::string name = record_dir.filename().string();
  if (auto numbered = write_generation(staging, current_generation(root, name) + 1); !numbered)
    return numbered;
  // The artifact reaches the disk through its normalised names only: no
  // "\" or "." of the relative path is handed to the file system.
  if (artifact) {
    const fs::path file = staging / artifact_disk_path(artifact->path());
    if (auto made = platform::create_directory_tree(file.parent_path()); !made) {
      return std::unexpected(Error::io(made.error(), file.parent_path()));
    }
    if (auto written = platform::write_file_synced(file, artifact->bytes()); !written) {
      return std::unexpected(Error::io(written.error(), file));
    }
    if (auto synced = sync_folders_up_to(file.parent_path(), staging); !synced) return synced;
  }
  auto text = record.encode();
  if (!text) return std::unexpected(std::move(text.error()));
  const fs::path record_file = staging / kRecordFileName;
  if (auto written = platform::write_file_synced(record_file, *text); !written) {
    return std::unexpected(Error::io(written.error(), record_file));
  }
  // Before the swap makes the staging folder the record: without this a
  // power loss after the swap could leave an empty "record.yaml" while the
  // old record's backup is already gone.
  if (auto synced = platform::sync_directory(staging); !synced)
    return std::unexpected(Error::io(synced.error(), staging));
  if (record.artifact) {
    if (auto verified = verify_calibration_artifact(record_file, *record.artifact); !verified)
      return verified;
  }
  return gate.commit([&]() -> std::expected<void, Error> {
    // Readers and sweeps of other processes wait for the swap: none sees the
    // record folder missing between the renames or restores the backup. A
    // wait that runs out refuses the save rather than swap under a reader.
    auto writing = lock.lock_content_exclusive();
    if (!writing && writing.error().kind == LockError::Kind::Unsupported) {
      uncoordinated(writing.error());
    } else if (!writing) {
      return std::unexpected(Error::io_text(writing.error().message()));
    }
    // Only a hold of a lock file that others lock too proves that what an
    // earlier save left is nobody's work in progress.
    return commit_calibration_directory(staging, record_dir, writing.has_value() && !lock.made_anew());
  });
}

}  // namespace

void CalibrationStore::warn(const std::string& text) const {
  if (warnings_) warnings_(text);
}

void CalibrationStore::warn_uncoordinated(const LockError& refusal) const {
  uncoordinated_.tell(refusal, warnings_);
}

// Carries C4, C6, C7, C8, C9, F3 and F8 (docs/stores.md).
std::expected<void, Error> CalibrationStore::load_records() {
  if (loaded_) return {};
  if (!root_ || !something_at(*root_)) {
    loaded_ = true;
    return {};
  }
  auto lock = open_store_lock(*root_);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto entries = platform::list_directory(*root_);
  if (!entries) return std::unexpected(Error::io(entries.error(), *root_));
  // Only a process that may write the store sweeps it, and only while no
  // other process reads or swaps: never without a lock (a file system that
  // keeps none, where a backup may be a running save's), nor with a lock
  // file this load made anew (a save may hold the removed one).
  const bool may_sweep = *lock && (*lock)->writable() && !(*lock)->made_anew() &&
                         std::ranges::any_of(*entries, is_backup_folder);
  std::vector<std::string> stagings;
  {
    ContentAccess access;
    if (*lock) {
      auto taken = take_content(**lock, may_sweep);
      if (!taken) return std::unexpected(std::move(taken.error()));
      access = std::move(*taken);
      if (access.unsupported) warn_uncoordinated(*access.unsupported);
    }
    if (may_sweep && access.hold) {
      if (auto swept = recover_calibration_directories(*root_); !swept) return swept;
      if (access.hold) {
        if (auto shared = (*lock)->share_content(*access.hold); !shared)
          return std::unexpected(Error::io_text(shared.error().message()));
      }
    }
    if (auto read = read_records(stagings); !read) return read;
  }
  if (*lock && (*lock)->writable()) (void)(*lock)->remove_what_dead_saves_left(stagings);
  return {};
}

std::expected<void, Error> CalibrationStore::read_records(std::vector<std::string>& stagings) {
  auto entries = platform::list_directory(*root_);
  if (!entries) return std::unexpected(Error::io(entries.error(), *root_));
  // Names in byte order are record file paths in path order: one component
  // below the same root.
  std::set<std::string> candidates;
  std::set<std::string> backed_up;
  for (const platform::DirectoryEntry& entry : *entries) {
    if (!entry.name.empty() && entry.name.front() == '.' && text::is_valid_utf8(entry.name)) {
      if (entry.kind == platform::EntryKind::Directory &&
          (is_staging_name(entry.name) || is_doomed_name(entry.name)))
        stagings.push_back(entry.name);
      if (is_backup_folder(entry)) backed_up.insert(std::string(*backup_target(entry.name)));
      continue;
    }
    if (entry.kind == platform::EntryKind::Directory || entry.kind == platform::EntryKind::Symlink)
      candidates.insert(entry.name);
  }
  // A record folder missing beside its backup is read from the backup.
  candidates.insert(backed_up.begin(), backed_up.end());
  std::vector<CalibrationRecord> records;
  std::vector<InvalidCalibrationRecord> invalid;
  for (const std::string& name : candidates) {
    auto read = read_record_folder(
        *root_, name, [](RecordFolder& folder, bool& vanished) { return folder.read_record(vanished); });
    if (!read) continue;  // no folder (any more), or not one that can be opened: no record
    if (!*read) {
      invalid.push_back({*root_ / name / kRecordFileName, read->error().message()});
    } else if (**read) {
      records.push_back(std::move(***read));
    }
  }
  records_ = std::move(records);
  invalid_records_ = std::move(invalid);
  loaded_ = true;
  return {};
}

// Carries L5, C6 and F3 (docs/stores.md).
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
    return std::unexpected(Error::io(made.error(), *root_));
  auto lock = platform::FolderLock::open(*root_);
  if (!lock) return std::unexpected(Error::io_text(lock.error().message()));
  const auto uncoordinated = [this](const LockError& refusal) { warn_uncoordinated(refusal); };
  // From before the staging folder exists to after it is gone: while held,
  // no other process takes the staging folder for a crashed save's.
  std::optional<platform::FolderLock::Hold> saving;
  if (auto held = lock->lock_saves_shared()) {
    saving = std::move(*held);
  } else if (held.error().kind == LockError::Kind::Unsupported) {
    uncoordinated(held.error());
  } else {
    return std::unexpected(Error::io_text(held.error().message()));
  }
  const std::string identity = calibration_record_identity(record);
  const fs::path record_dir = *root_ / identity;
  auto token = fresh_token();
  if (!token) return std::unexpected(std::move(token.error()));
  const fs::path staging = *root_ / ("." + identity + "." + *token + ".staging");
  if (auto done = write_and_commit(staging, record_dir, record, artifact, gate, *lock, uncoordinated);
      !done) {
    if (something_at(staging)) platform::remove_tree_quietly(staging);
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

// Carries F3 (docs/stores.md).
CalibrationContentHold CalibrationStore::hold_content() const {
  if (!root_) return {};
  auto lock = platform::FolderLock::open(*root_);
  if (!lock) return {};
  auto held = lock->lock_content_shared();
  if (!held) {
    if (held.error().kind == LockError::Kind::Unsupported) warn_uncoordinated(held.error());
    return {};
  }
  return CalibrationContentHold(std::move(*lock), std::move(*held));
}

std::expected<std::optional<std::pair<fs::path, std::string>>, Error> CalibrationStore::artifact_path(
    const CalibrationRecord& record, std::string_view expected_path,
    const CalibrationContentHold* held) const {
  return checked_artifact_path(record, expected_path, held, nullptr);
}

std::expected<std::optional<std::pair<fs::path, std::string>>, Error> CalibrationStore::current_artifact_path(
    CalibrationRecord& record, std::string_view expected_path, const CalibrationContentHold* held) {
  std::optional<CalibrationRecord> newer;
  auto found = checked_artifact_path(record, expected_path, held, &newer);
  if (!newer) return found;
  // One record per identity is held, as its folder holds one.
  const auto kept =
      std::ranges::find_if(records_, [&](const CalibrationRecord& r) { return r.same_identity(*newer); });
  if (kept != records_.end()) {
    *kept = *newer;
  } else {
    records_.push_back(*newer);
  }
  record = std::move(*newer);
  return found;
}

// Carries C6 (docs/stores.md).
std::expected<std::optional<std::pair<fs::path, std::string>>, Error> CalibrationStore::checked_artifact_path(
    const CalibrationRecord& record, std::string_view expected_path, const CalibrationContentHold* held,
    std::optional<CalibrationRecord>* newer) const {
  using Found = std::optional<std::pair<fs::path, std::string>>;
  if (!record.artifact) return Found();
  if (!same_windows_path(record.artifact->path, expected_path)) {
    return std::unexpected(Error::invalid_record("artifact path must be " + std::string(expected_path)));
  }
  auto record_file = record_file_path(record);
  if (!record_file) return std::unexpected(std::move(record_file.error()));
  // Shared with other readers, so no swap of another process is half done
  // while the artifact is read; without it, one handle of the folder.
  CalibrationContentHold own;
  if (held == nullptr) own = hold_content();
  const fs::path record_dir = record_file->parent_path();
  auto checked = read_record_folder(
      *root_, record_dir.filename().string(),
      [&](RecordFolder& folder, bool& vanished) -> std::expected<Found, Error> {
        const auto location = [&](const CalibrationArtifactMetadata& found) {
          return Found(std::pair(folder.where() / artifact_disk_path(found.path), found.path));
        };
        auto verified = folder.check_artifact(*record.artifact, vanished);
        if (verified) return location(*record.artifact);
        if (newer != nullptr && !vanished) {
          // A save of another process since this store read the record swaps
          // in a folder whose record and artifact agree with each other, not
          // with the record held here. Read through the same handle, that
          // record is whole and its artifact checked by decoding; a record
          // that is itself at fault finds nothing newer and keeps its error.
          auto current = folder.read_record(vanished);
          if (!vanished && current && *current && **current != record && (*current)->artifact &&
              same_windows_path((*current)->artifact->path, expected_path)) {
            *newer = std::move(**current);
            return location(*(*newer)->artifact);
          }
        }
        return std::unexpected(std::move(verified.error()));
      });
  if (!checked) return std::unexpected(Error::io(checked.error(), record_dir));
  return std::move(*checked);
}

// Carries C1, C3, C8 and C12 (docs/stores.md).
std::expected<void, Error> commit_calibration_directory(const fs::path& staging, const fs::path& record_dir,
                                                        bool coordinated) {
  const fs::path root = record_dir.parent_path();
  const std::string name = record_dir.filename().string();
  // The new entry of the record folder survives a power loss only once the
  // root is flushed; the swap itself is done either way.
  const auto flush_root = [&] { return platform::sync_directory(root).has_value(); };
  // Backups of this record that the commit made or took over: the record
  // they hold is the one to put back when the swap fails, and they go once
  // it succeeds.
  std::vector<std::string> aside;
  if (coordinated) {
    // At most one backup of a record at any time: what an earlier save left
    // goes first. Beside the record folder a backup is stale; in its place,
    // the newest whole one holds the record, and becomes this commit's own.
    auto entries = platform::list_directory(root);
    if (!entries) return std::unexpected(Error::io(entries.error(), root));
    std::vector<std::string> left = backups_of(name, *entries);
    if (!left.empty() && !something_at(record_dir)) {
      if (auto newest = RecordFolder::newest_backup(root, name, *entries)) {
        aside.push_back(*newest);
        std::erase(left, *newest);
      }
    }
    retire_backups(root, left);
  }
  // A save of another process may have come in since the staging folder got
  // its generation; under the lock, what it replaces is now settled.
  const std::uint64_t replaced = current_generation(root, name);
  auto staged = platform::TreeCursor::open(staging);
  if (!staged) return std::unexpected(Error::io(staged.error(), staging));
  if (RecordFolder::generation_in(*staged) <= replaced) {
    if (auto numbered = write_generation(staging, replaced + 1); !numbered) return numbered;
    if (auto synced = platform::sync_directory(staging); !synced)
      return std::unexpected(Error::io(synced.error(), staging));
  }
  const auto succeeded = [&]() -> std::expected<void, Error> {
    // Both renames reach the disk before the backups' files go: removals
    // inside a backup may be written before the root is, and without this
    // a power loss could keep them and lose the swap, leaving no record.
    // Kept when that flush fails, or left behind by a power loss, a backup
    // goes at the next sweep or save.
    if (flush_root()) retire_backups(root, aside);
    return {};
  };
  const auto failed = [&](const platform::IoError& error) -> std::expected<void, Error> {
    if (aside.empty()) return std::unexpected(rename_error(error, staging, record_dir));
    const fs::path backup = root / aside.back();
    auto restored = platform::rename_no_replace(backup, record_dir);
    if (restored) return std::unexpected(rename_error(error, staging, record_dir));
    return std::unexpected(Error::io_text("failed to commit calibration directory (" +
                                          platform::os_error_text(error.code) + ") and restore backup " +
                                          backup.string() + " (" +
                                          platform::os_error_text(restored.error().code) + ")"));
  };
  // Without locks another process's save may move the record folder away,
  // or put its own in place, between a look and a rename: each such rename
  // is tried again on what is there now, so no save fails because of
  // another (the later one wins; only their order is lost).
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt == kCommitAttempts;
    if (!something_at(record_dir)) {
      auto renamed = platform::rename_no_replace(staging, record_dir);
      if (renamed) return succeeded();
      if (renamed.error().code == EEXIST && !last) continue;
      return failed(renamed.error());
    }
    auto token = fresh_token();
    if (!token) return std::unexpected(std::move(token.error()));
    const std::string backup = "." + name + "." + *token + ".backup";
    if (auto moved = platform::rename_no_replace(record_dir, root / backup); !moved) {
      if (moved.error().code == ENOENT && !last) continue;
      if (aside.empty()) return std::unexpected(rename_error(moved.error(), record_dir, root / backup));
      return failed(moved.error());
    }
    aside.push_back(backup);
    auto renamed = platform::rename_no_replace(staging, record_dir);
    if (renamed) return succeeded();
    if (renamed.error().code == EEXIST && !last) continue;
    return failed(renamed.error());
  }
}

// Carries C4 and C12 (docs/stores.md).
std::expected<void, Error> recover_calibration_directories(const fs::path& dir) {
  auto entries = platform::list_directory(dir);
  if (!entries) return std::unexpected(Error::io(entries.error(), dir));
  std::set<std::string> targets;
  for (const platform::DirectoryEntry& entry : *entries) {
    if (is_backup_folder(entry)) targets.insert(std::string(*backup_target(entry.name)));
  }
  for (const std::string& target : targets) {
    const fs::path record_dir = dir / target;
    std::vector<std::string> backups = backups_of(target, *entries);
    if (!something_at(record_dir)) {
      const std::string newest = *RecordFolder::newest_backup(dir, target, *entries);
      auto renamed = platform::rename_no_replace(dir / newest, record_dir);
      // Another process swapping this record in may finish between the look
      // and the rename, taking its backup away or putting the record folder
      // back: only a failure that leaves both as they were is the sweep's.
      if (!renamed && something_at(dir / newest) && !something_at(record_dir))
        return std::unexpected(rename_error(renamed.error(), dir / newest, record_dir));
      if (renamed || !something_at(dir / newest)) std::erase(backups, newest);
    }
    retire_backups(dir, backups);
  }
  return {};
}

}  // namespace movra::algorithms
