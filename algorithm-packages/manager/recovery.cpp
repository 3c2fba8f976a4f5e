#include "algorithm-packages/manager/recovery.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <system_error>

#include "algorithm-packages/catalog_store/catalog_store.hpp"
#include "algorithm-packages/locking/leases.hpp"
#include "core/digest/sha256.hpp"
#include "core/ids/uuid.hpp"
#include "core/text/utf8.hpp"
#include "platform/file_tree.hpp"

namespace movra::packages {
namespace {

namespace fs = std::filesystem;
using platform::EntryKind;

constexpr std::string_view kTrashObjects = ".trash/objects";
constexpr std::string_view kTrashStaging = ".trash/staging";

struct StagingEntry {
  fs::path path;
  std::optional<platform::FileLock> lock;  // reset() closes it
  std::optional<TransactionWire> journal;
};

std::expected<std::string, AlgorithmPackageError> fresh_trash_id(std::string_view context) {
  auto id = ids::new_uuid7();
  if (!id) return std::unexpected(io_error(context, id.error()));
  return id->hyphenated();
}

// Moves objects/<name> by the raw bytes of its name, which the caller took
// from a listing of "objects" (one component, never "." or "..").
std::expected<void, AlgorithmPackageError> move_object_entry(const fs::path& root, const std::string& name) {
  const fs::path object = root / kObjectsFolder / name;
  if (!exists_following_links(object) && !platform::entry_kind(object).value_or(std::nullopt)) return {};
  auto id = fresh_trash_id("create object trash");
  if (!id) return std::unexpected(std::move(id.error()));
  const fs::path parent = root / kTrashObjects / *id;
  if (auto made = platform::create_directory_tree(parent); !made)
    return std::unexpected(io_error("create object trash", made.error()));
  if (auto moved = platform::rename_no_replace(object, parent / name); !moved) {
    return std::unexpected(io_error("move object to trash", moved.error()));
  }
  return {};
}

// The staging folder to .trash/staging/<uuid7>; where it went, or nullopt
// when it was not there.
std::expected<std::optional<fs::path>, AlgorithmPackageError> move_staging_into_trash(
    const AlgorithmPackageManager& manager, const fs::path& staging) {
  if (!exists_following_links(staging)) return std::nullopt;
  auto id = fresh_trash_id("create staging trash");
  if (!id) return std::unexpected(std::move(id.error()));
  const fs::path parent = manager.root() / kTrashStaging;
  if (auto made = platform::create_directory_tree(parent); !made)
    return std::unexpected(io_error("create staging trash", made.error()));
  fs::path target = parent / *id;
  if (auto moved = platform::rename_no_replace(staging, target); !moved) {
    return std::unexpected(io_error("move staging to trash", moved.error()));
  }
  return std::optional<fs::path>(std::move(target));
}

std::vector<platform::DirectoryEntry> sorted(std::vector<platform::DirectoryEntry> entries) {
  // std::string compares as unsigned bytes, a prefix first.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return entries;
}

std::expected<std::set<std::string>, AlgorithmPackageError> backup_digests(const fs::path& root) {
  auto backup = read_backup_catalog(root);
  if (!backup) return std::unexpected(std::move(backup.error()));
  if (!*backup) return std::set<std::string>();
  return collect_object_digests((*backup)->payload.installations);
}

bool same_release(const CatalogRecord& a, const CatalogRecord& b) {
  return a.package_id == b.package_id && a.package_version == b.package_version && a.platform == b.platform &&
         a.arch == b.arch;
}

// Settles the retired records of one dead journal; returns those that must
// wait for a later pass.
std::expected<std::vector<CatalogRecord>, AlgorithmPackageError> settle_retired(
    const AlgorithmPackageManager& manager, const Catalog& catalog, const TransactionWire& journal,
    std::uint32_t& budget) {
  const auto& records = catalog.payload.installations;
  const std::set<std::string> primary = collect_object_digests(records);
  auto backup = backup_digests(manager.root());
  if (!backup) return std::unexpected(std::move(backup.error()));

  std::map<std::string, std::vector<CatalogRecord>> groups;  // by digest, bytewise
  for (const auto& r : journal.retired) {
    // Reinstalled since: the catalog holds the release again, and its object with it.
    if (std::any_of(records.begin(), records.end(),
                    [&](const CatalogRecord& c) { return same_release(c, r); })) {
      continue;
    }
    groups[r.object_digest].push_back(r);
  }

  std::vector<CatalogRecord> kept;
  for (auto& [digest, group] : groups) {
    if (primary.contains(digest)) continue;
    bool keep = backup->contains(digest) || budget == 0;
    std::vector<platform::FileLock> leases;
    for (const auto& r : group) {
      if (keep) break;
      if (lease_is_held(manager.root(), r)) {
        keep = true;
        break;
      }
      auto file = open_lease_file(manager.root(), r);
      if (!file) return std::unexpected(std::move(file.error()));
      if (auto locked = file->try_lock(platform::LockMode::Exclusive); !locked) {
        if (!locked.error().busy)
          return std::unexpected(io_error("lock retired package lease", locked.error().error));
        keep = true;
        break;
      }
      leases.push_back(std::move(*file));
    }
    if (keep) {
      kept.insert(kept.end(), group.begin(), group.end());
      continue;
    }
    --budget;
    // The leases stay locked across the move, so no process starts using
    // the object in between.
    if (auto moved = move_object_to_trash(manager, digest); !moved)
      return std::unexpected(std::move(moved.error()));
  }
  return kept;
}

}  // namespace

bool exists_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

std::set<std::string> collect_object_digests(const std::vector<CatalogRecord>& records) {
  std::set<std::string> out;
  for (const auto& r : records) out.insert(r.object_digest);
  return out;
}

std::expected<std::optional<platform::FileLock>, AlgorithmPackageError> try_lock_recovery_activity(
    const fs::path& staging) {
  auto file = platform::FileLock::open(staging / kActivityLockFile);
  if (!file) return std::unexpected(io_error("open recovery activity lock", file.error()));
  if (auto locked = file->try_lock(platform::LockMode::Exclusive); !locked) {
    if (locked.error().busy) return std::optional<platform::FileLock>();
    return std::unexpected(io_error("lock recovery transaction", locked.error().error));
  }
  return std::optional<platform::FileLock>(std::move(*file));
}

std::expected<void, AlgorithmPackageError> recover_interrupted_transactions(
    const AlgorithmPackageManager& manager, const Catalog& catalog,
    const std::optional<fs::path>& own_staging) {
  const fs::path& root = manager.root();
  std::uint32_t budget = kRecoveryMoveBudget;
  std::set<std::string> protected_digests;
  std::vector<StagingEntry> collected;
  bool busy_seen = false;

  auto listed = platform::list_directory(root / kStagingFolder);
  if (!listed && listed.error().code != ENOENT) {
    return std::unexpected(io_error("scan interrupted transactions", listed.error()));
  }
  const auto own = own_staging ? std::optional<fs::path>(own_staging->lexically_normal()) : std::nullopt;
  for (const auto& entry : listed ? sorted(std::move(*listed)) : std::vector<platform::DirectoryEntry>{}) {
    if (entry.kind != EntryKind::Directory) continue;  // files and links in .staging are never touched
    const fs::path path = root / kStagingFolder / entry.name;
    if (own && path.lexically_normal() == *own) continue;
    auto lock = try_lock_recovery_activity(path);
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (!*lock) {
      busy_seen = true;
      continue;
    }
    auto journal_kind = platform::entry_kind(path / kTransactionFile);
    if (!journal_kind) return std::unexpected(io_error("inspect transaction", journal_kind.error()));
    StagingEntry staged{path, std::move(*lock), std::nullopt};
    if (*journal_kind) {
      auto journal = read_transaction(path);
      if (!journal) return std::unexpected(std::move(journal.error()));
      staged.journal = std::move(*journal);
    }
    collected.push_back(std::move(staged));
  }

  if (!busy_seen) {
    std::set<std::string> journal_retired;
    for (const auto& e : collected) {
      if (!e.journal) continue;
      for (const auto& r : e.journal->retired) journal_retired.insert(r.object_digest);
    }
    for (auto& e : collected) {
      if (!e.journal) {
        e.lock.reset();
        if (auto moved = move_staging_to_trash(manager, e.path); !moved) return moved;
        continue;
      }
      if (auto rolled = roll_back_created_objects(manager, *e.journal, catalog.payload.installations,
                                                  &journal_retired, budget);
          !rolled) {
        return rolled;
      }
      auto kept = settle_retired(manager, catalog, *e.journal, budget);
      if (!kept) return std::unexpected(std::move(kept.error()));
      if (!kept->empty()) {
        e.journal->retired = std::move(*kept);
        if (auto written = write_transaction(*e.journal, e.path); !written) return written;
        for (const auto& r : e.journal->retired) protected_digests.insert(r.object_digest);
        e.lock.reset();
        continue;
      }
      e.lock.reset();
      if (auto moved = move_staging_to_trash(manager, e.path); !moved) return moved;
    }
  }
  collected.clear();  // closes every activity lock still held

  if (!busy_seen) {
    auto objects = platform::list_directory(root / kObjectsFolder);
    if (!objects && objects.error().code != ENOENT)
      return std::unexpected(io_error("scan objects", objects.error()));
    if (objects) {
      std::set<std::string> referenced = collect_object_digests(catalog.payload.installations);
      auto backup = backup_digests(root);
      if (!backup) return std::unexpected(std::move(backup.error()));
      referenced.merge(*backup);
      referenced.insert(protected_digests.begin(), protected_digests.end());
      for (const auto& entry : sorted(std::move(*objects))) {
        if (referenced.contains(text::utf8_lossy(entry.name))) continue;
        if (budget == 0) continue;
        --budget;
        // By its raw name: a name that is not UTF-8 must still be able to leave.
        if (auto moved = move_object_entry(root, entry.name); !moved) return moved;
      }
    }
  }
  (void)empty_trash(manager);
  return {};
}

std::expected<void, AlgorithmPackageError> roll_back_created_objects(
    const AlgorithmPackageManager& manager, const TransactionWire& journal,
    const std::vector<CatalogRecord>& records, const std::set<std::string>* journal_retired,
    std::uint32_t& budget) {
  if (journal.state == TransactionState::CatalogCommitted) return {};
  std::set<std::string> referenced = collect_object_digests(records);
  auto backup = backup_digests(manager.root());
  if (!backup) return std::unexpected(std::move(backup.error()));
  referenced.merge(*backup);
  for (const auto& object : journal.objects) {
    if (object.disposition != ObjectDisposition::Created) continue;
    if (referenced.contains(object.digest)) continue;
    if (journal_retired && journal_retired->contains(object.digest)) continue;
    if (!exists_following_links(manager.root() / kObjectsFolder / object.digest)) continue;
    if (budget == 0) continue;
    --budget;
    if (auto moved = move_object_to_trash(manager, object.digest); !moved) return moved;
  }
  return {};
}

std::expected<void, AlgorithmPackageError> roll_back_batch_objects(
    const AlgorithmPackageManager& manager, const TransactionWire& journal,
    const std::vector<CatalogRecord>& records) {
  std::uint32_t budget = kRecoveryMoveBudget;
  return roll_back_created_objects(manager, journal, records, nullptr, budget);
}

std::expected<void, AlgorithmPackageError> move_object_to_trash(const AlgorithmPackageManager& manager,
                                                                std::string_view digest) {
  if (!digest::is_sha256_hex(digest, false)) {
    return std::unexpected(AlgorithmPackageError(AlgorithmPackageErrorKind::CatalogInconsistent,
                                                 "object digest is not a store object name"));
  }
  if (!exists_following_links(manager.root() / kObjectsFolder / std::string(digest))) return {};
  return move_object_entry(manager.root(), std::string(digest));
}

std::expected<void, AlgorithmPackageError> move_staging_to_trash(const AlgorithmPackageManager& manager,
                                                                 const fs::path& staging) {
  auto moved = move_staging_into_trash(manager, staging);
  if (!moved) return std::unexpected(std::move(moved.error()));
  return {};
}

std::expected<void, AlgorithmPackageError> trash_batch_staging(const AlgorithmPackageManager& manager,
                                                               const fs::path& staging) {
  const auto guard = lock_catalog_exclusive(manager.root(), manager.root_lock());
  if (!guard) return std::unexpected(guard.error());
  return move_staging_to_trash(manager, staging);
}

void discard_batch_staging(const AlgorithmPackageManager& manager, const fs::path& staging) {
  std::optional<fs::path> trashed;
  {
    const auto guard = lock_catalog_exclusive(manager.root(), manager.root_lock());
    if (!guard) return;
    auto moved = move_staging_into_trash(manager, staging);
    if (!moved) return;
    trashed = std::move(*moved);
  }
  // Outside the lock, like every trash removal: the folder is in the trash
  // under a name no other transaction knows.
  if (!trashed) return;
  std::size_t unbounded = std::numeric_limits<std::size_t>::max();
  (void)remove_tree_bounded(*trashed, unbounded);
}

std::expected<void, AlgorithmPackageError> run_store_maintenance(const AlgorithmPackageManager& manager) {
  const auto guard = lock_catalog_exclusive(manager.root(), manager.root_lock());
  if (!guard) return std::unexpected(guard.error());
  auto catalog = load_catalog(manager.root());
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  return recover_interrupted_transactions(manager, *catalog, std::nullopt);
}

std::vector<std::string> empty_trash(const AlgorithmPackageManager& manager) {
  std::size_t budget = kTrashRemovalBudget;
  auto removed = remove_tree_bounded(manager.root() / kTrashFolder, budget);
  if (!removed) return {"trash cleanup deferred: " + removed.error().message()};
  return {};
}

std::expected<bool, platform::IoError> remove_tree_bounded(const fs::path& path, std::size_t& budget) {
  if (budget == 0) return false;
  // Without following links: a dangling link must go like any file.
  auto kind = platform::entry_kind(path);
  if (!kind) return std::unexpected(kind.error());
  if (!*kind) return false;
  if (**kind != EntryKind::Directory) {
    if (auto removed = platform::remove_file(path); !removed) return std::unexpected(removed.error());
    --budget;
    return true;
  }
  // Depth first from folder handles with the entries still to visit kept per
  // level, not on the call stack: a tree deeper than any whole path can name
  // (an older extraction made such trees) still goes, over as many calls as
  // the budget needs.
  auto opened = platform::TreeCursor::open(path);
  if (!opened) return std::unexpected(opened.error());
  std::optional<platform::TreeCursor> cursor(std::move(*opened));
  struct Level {
    std::vector<platform::DirectoryEntry> entries;
    std::size_t next = 0;
  };
  std::vector<Level> levels;
  auto listed = cursor->list();
  if (!listed) return std::unexpected(listed.error());
  levels.push_back({std::move(*listed)});
  while (true) {
    Level& level = levels.back();
    if (level.next < level.entries.size()) {
      if (budget == 0) return false;
      const platform::DirectoryEntry& entry = level.entries[level.next++];
      if (entry.kind != EntryKind::Directory) {
        auto removed = cursor->remove_file(entry.name);
        if (!removed && removed.error().code != ENOENT) return std::unexpected(removed.error());
        if (removed) --budget;
        continue;
      }
      if (auto entered = cursor->enter(entry.name); !entered) {
        if (entered.error().code == ENOENT) continue;  // gone since it was listed
        return std::unexpected(entered.error());
      }
      auto inner = cursor->list();
      if (!inner) return std::unexpected(inner.error());
      levels.push_back({std::move(*inner)});
      continue;
    }
    // Every entry visited: the folder goes unless something is left in it
    // (written there meanwhile), which its removal itself tells.
    if (budget == 0) return false;
    levels.pop_back();
    const auto not_empty = [](const platform::IoError& error) {
      return error.code == ENOTEMPTY || error.code == EEXIST;
    };
    if (levels.empty()) {
      cursor.reset();  // no handle of its own may keep the folder busy
      if (auto removed = platform::remove_empty_directory(path); !removed) {
        if (not_empty(removed.error())) return false;
        return std::unexpected(removed.error());
      }
      --budget;
      return true;
    }
    const std::string name = cursor->trail().back();
    if (auto left = cursor->leave(); !left) return std::unexpected(left.error());
    if (auto removed = cursor->remove_empty_directory(name); !removed) {
      if (not_empty(removed.error())) continue;
      return std::unexpected(removed.error());
    }
    --budget;
  }
}

}  // namespace movra::packages
