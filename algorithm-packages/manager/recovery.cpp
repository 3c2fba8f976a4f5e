#include "algorithm-packages/manager/recovery.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <system_error>

#include "algorithm-packages/catalog_store/catalog_store.hpp"
#include "algorithm-packages/locking/leases.hpp"
#include "algorithm-packages/objects/object_digest.hpp"
#include "core/digest/sha256.hpp"
#include "core/ids/uuid.hpp"
#include "core/text/utf8.hpp"
#include "platform/foreign_trees.hpp"

namespace movra::packages {
namespace {

namespace fs = std::filesystem;
using platform::EntryKind;

struct StagingEntry {
  fs::path path;
  std::optional<platform::FileLock> lock;  // reset() closes it
  std::optional<TransactionJournal> journal;
};

std::expected<std::string, AlgorithmPackageError> fresh_trash_id(std::string_view context) {
  auto id = ids::new_uuid7();
  if (!id) return std::unexpected(io_error(context, id.error()));
  return id->hyphenated();
}

// A store folder that could not be entered: the error and the folder's
// name below the root ('/' between components).
struct StoreFolderFault {
  platform::IoError error;
  std::string folder;
};

// Each folder of `folders` entered below the root, made where `create` and
// missing. Nothing is followed through a link.
std::expected<platform::TreeCursor, StoreFolderFault> enter_store_folders(
    const fs::path& root, std::initializer_list<std::string_view> folders, bool create) {
  auto cursor = platform::TreeCursor::open(root);
  if (!cursor) return std::unexpected(StoreFolderFault{cursor.error(), "."});
  std::string below;
  for (const std::string_view folder : folders) {
    below += below.empty() ? std::string(folder) : "/" + std::string(folder);
    auto entered = cursor->enter(folder);
    if (!entered && entered.error().code == ENOENT && create) {
      if (auto made = cursor->make_directory(folder); !made && made.error().code != EEXIST) {
        return std::unexpected(StoreFolderFault{made.error(), below});
      }
      entered = cursor->enter(folder);
    }
    if (!entered) return std::unexpected(StoreFolderFault{entered.error(), below});
  }
  return std::move(*cursor);
}

AlgorithmPackageError linked_store_folder(std::string_view folder) {
  return AlgorithmPackageError(
      AlgorithmPackageErrorKind::IoError,
      "store folder " + std::string(folder) +
          " is a symbolic link or not a folder; the store never follows links in its "
          "own folders");
}

AlgorithmPackageError store_folder_error(const StoreFolderFault& fault, std::string_view context) {
  if (fault.error.code == ELOOP || fault.error.code == ENOTDIR) return linked_store_folder(fault.folder);
  return io_error(context, fault.error);
}

// A store folder opened without following a link; nullopt when it is not there.
std::expected<std::optional<platform::TreeCursor>, AlgorithmPackageError> open_store_folder(
    const fs::path& root, std::initializer_list<std::string_view> folders, std::string_view context) {
  auto cursor = enter_store_folders(root, folders, false);
  if (cursor) return std::optional<platform::TreeCursor>(std::move(*cursor));
  if (cursor.error().error.code == ENOENT) return std::nullopt;
  return std::unexpected(store_folder_error(cursor.error(), context));
}

// How often a move into the trash is tried again when its trash folder went
// away meanwhile: the trash is emptied outside the catalog lock, and an
// emptying removes every folder of the trash that it finds empty, also one
// that a move has just made and is about to rename into.
constexpr int kTrashMoveAttempts = 64;

// Moves `name` of the folder `from` to <trash folders>/<new_name>, making
// the trash folders as needed.
std::expected<void, AlgorithmPackageError> move_into_trash(
    const platform::TreeCursor& from, std::string_view name, const fs::path& root,
    std::initializer_list<std::string_view> trash_folders, std::string_view new_name,
    std::string_view create_context, std::string_view move_context) {
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt == kTrashMoveAttempts;
    auto folder = enter_store_folders(root, trash_folders, true);
    if (!folder) {
      if (folder.error().error.code == ENOENT && !last) continue;
      return std::unexpected(store_folder_error(folder.error(), create_context));
    }
    auto moved = from.rename_no_replace(name, *folder, new_name);
    if (moved) return {};
    if (moved.error().code == ENOENT) {
      if (!from.kind_of(name).value_or(std::nullopt)) return {};  // gone itself: nothing to move
      if (!last) continue;
    }
    return std::unexpected(io_error(move_context, moved.error()));
  }
}

// Moves objects/<name> by the raw bytes of its name (one component, never
// "." or ".."), from the objects folder's own handle.
std::expected<void, AlgorithmPackageError> move_object_entry(const fs::path& root, const std::string& name) {
  auto objects = open_store_folder(root, {kObjectsFolder}, "move object to trash");
  if (!objects) return std::unexpected(std::move(objects.error()));
  if (!*objects) return {};
  auto kind = (*objects)->kind_of(name);
  if (!kind) return std::unexpected(io_error("move object to trash", kind.error()));
  if (!*kind) return {};
  auto id = fresh_trash_id("create object trash");
  if (!id) return std::unexpected(std::move(id.error()));
  return move_into_trash(**objects, name, root, {kTrashFolder, kObjectsFolder, *id}, name,
                         "create object trash", "move object to trash");
}

// The staging folder to .trash/staging/<uuid7>; the new id, or nullopt when
// it was not there.
std::expected<std::optional<std::string>, AlgorithmPackageError> move_staging_into_trash(
    const AlgorithmPackageManager& manager, const fs::path& staging) {
  const fs::path& root = manager.root();
  const std::string name = staging.filename().string();
  if (staging.parent_path().lexically_normal() != (root / kStagingFolder).lexically_normal()) {
    return std::unexpected(AlgorithmPackageError(AlgorithmPackageErrorKind::CatalogInconsistent,
                                                 "staging folder is not in the store's staging folder"));
  }
  auto folder = open_store_folder(root, {kStagingFolder}, "move staging to trash");
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (!*folder) return std::nullopt;
  auto kind = (*folder)->kind_of(name);
  if (!kind) return std::unexpected(io_error("move staging to trash", kind.error()));
  if (!*kind) return std::nullopt;
  auto id = fresh_trash_id("create staging trash");
  if (!id) return std::unexpected(std::move(id.error()));
  if (auto moved = move_into_trash(**folder, name, root, {kTrashFolder, "staging"}, *id,
                                   "create staging trash", "move staging to trash");
      !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  return std::optional<std::string>(std::move(*id));
}

std::vector<platform::DirectoryEntry> sorted(std::vector<platform::DirectoryEntry> entries) {
  // std::string compares as unsigned bytes, a prefix first.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return entries;
}

// The digests the catalog names whose object folder is not there.
std::set<std::string> missing_objects(const fs::path& root, const Catalog& catalog) {
  std::set<std::string> missing;
  for (const auto& digest : collect_object_digests(catalog.payload.installations)) {
    if (!platform::entry_kind_if_present(root / kObjectsFolder / digest).value_or(std::nullopt))
      missing.insert(digest);
  }
  return missing;
}

// Before a dead install's staging folder goes to the trash: a verified tree
// in it whose object the catalog names but objects/ lacks (its promotion
// rename was lost, a power loss keeping the catalog but not the rename) is
// promoted now instead, so the package still loads. The trees lie where the
// install extracted them, extracted/<n> or the one folder inside it; only a
// tree that hashes to a missing digest moves. A tree that cannot be hashed
// or moved is left to the trash: the store is no worse than before.
void promote_staged_objects(const fs::path& root, const fs::path& staging, std::set<std::string>& missing) {
  if (missing.empty()) return;
  const fs::path extracted = staging / "extracted";
  auto inputs = platform::list_directory(extracted);
  if (!inputs) return;
  for (const auto& input : sorted(std::move(*inputs))) {
    if (input.kind != EntryKind::Directory) continue;
    std::vector<fs::path> trees{extracted / input.name};
    if (auto inner = platform::list_directory(trees.front());
        inner && inner->size() == 1 && inner->front().kind == EntryKind::Directory) {
      trees.push_back(trees.front() / inner->front().name);
    }
    for (const auto& tree : trees) {
      auto digest = compute_object_digest(tree);
      if (!digest || !missing.contains(*digest)) continue;
      auto objects = enter_store_folders(root, {kObjectsFolder}, true);
      if (!objects) return;
      auto parent = platform::TreeCursor::open(tree.parent_path());
      if (!parent || !sync_object_tree(tree)) continue;
      if (!parent->rename_no_replace(tree.filename().string(), *objects, *digest)) continue;
      missing.erase(*digest);
      // Durable before the staging folder's move to the trash can be: else
      // a power loss could keep the move and lose this rename.
      (void)platform::sync_directory(root / kObjectsFolder);
      break;
    }
  }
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
    const AlgorithmPackageManager& manager, const Catalog& catalog, const TransactionJournal& journal,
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
        if (!locked.error().busy())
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

std::expected<void, AlgorithmPackageError> check_store_folders(const fs::path& root) {
  for (const std::string_view folder : {kObjectsFolder, kStagingFolder, kTrashFolder}) {
    auto kind = platform::entry_kind_if_present(root / folder);
    if (!kind) return std::unexpected(io_error("inspect store folder", kind.error()));
    if (*kind && **kind != EntryKind::Directory) return std::unexpected(linked_store_folder(folder));
  }
  return {};
}

bool object_is_whole(const AlgorithmPackageManager& manager, std::string_view digest) {
  const fs::path object = manager.root() / kObjectsFolder / std::string(digest);
  if (platform::entry_kind_if_present(object).value_or(std::nullopt) != EntryKind::Directory) return false;
  auto computed = compute_object_digest(object);
  return computed && *computed == digest;
}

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
  if (!file) return std::unexpected(io_error("open recovery activity lock", file.error().error));
  if (auto locked = file->try_lock(platform::LockMode::Exclusive); !locked) {
    if (locked.error().busy()) return std::optional<platform::FileLock>();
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

  std::vector<platform::DirectoryEntry> staged_entries;
  {
    auto folder = open_store_folder(root, {kStagingFolder}, "scan interrupted transactions");
    if (!folder) return std::unexpected(std::move(folder.error()));
    if (*folder) {
      auto listed = (*folder)->list();
      if (!listed) return std::unexpected(io_error("scan interrupted transactions", listed.error()));
      staged_entries = sorted(std::move(*listed));
    }
  }
  const auto own = own_staging ? std::optional<fs::path>(own_staging->lexically_normal()) : std::nullopt;
  for (const auto& entry : staged_entries) {
    if (entry.kind != EntryKind::Directory) continue;  // files and links in .staging are never touched
    const fs::path path = root / kStagingFolder / entry.name;
    if (own && path.lexically_normal() == *own) continue;
    auto lock = try_lock_recovery_activity(path);
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (!*lock) {
      busy_seen = true;
      continue;
    }
    auto journal_kind = platform::entry_kind_if_present(path / kTransactionFile);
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
    std::set<std::string> missing = missing_objects(root, catalog);
    std::set<std::string> journal_retired;
    for (const auto& e : collected) {
      if (!e.journal) continue;
      for (const auto& r : e.journal->retired) journal_retired.insert(r.object_digest);
    }
    for (auto& e : collected) {
      if (!e.journal) {
        promote_staged_objects(root, e.path, missing);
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
      promote_staged_objects(root, e.path, missing);
      e.lock.reset();
      if (auto moved = move_staging_to_trash(manager, e.path); !moved) return moved;
    }
  }
  collected.clear();  // closes every activity lock still held

  if (!busy_seen) {
    auto folder = open_store_folder(root, {kObjectsFolder}, "scan objects");
    if (!folder) return std::unexpected(std::move(folder.error()));
    std::optional<std::vector<platform::DirectoryEntry>> objects;
    if (*folder) {
      auto listed = (*folder)->list();
      if (!listed) return std::unexpected(io_error("scan objects", listed.error()));
      objects = std::move(*listed);
      folder->reset();
    }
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
    const AlgorithmPackageManager& manager, const TransactionJournal& journal,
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
    const AlgorithmPackageManager& manager, const TransactionJournal& journal,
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
  std::optional<std::string> trashed;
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
  auto folder = enter_store_folders(manager.root(), {kTrashFolder, "staging"}, false);
  if (!folder) return;
  std::size_t unbounded = std::numeric_limits<std::size_t>::max();
  (void)remove_tree_bounded(*folder, *trashed, unbounded);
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
  auto root = platform::TreeCursor::open(manager.root());
  if (!root) return {"trash cleanup deferred: " + root.error().message()};
  // The trash itself a link: refused like every store folder that is one,
  // and left as it is.
  if (auto kind = root->kind_of(kTrashFolder); kind && *kind && **kind != EntryKind::Directory) {
    return {"trash cleanup deferred: " + linked_store_folder(kTrashFolder).message()};
  }
  auto removed = remove_tree_bounded(*root, kTrashFolder, budget);
  if (!removed) return {"trash cleanup deferred: " + removed.error().message()};
  return {};
}

std::expected<bool, platform::IoError> remove_tree_bounded(platform::TreeCursor& cursor,
                                                           std::string_view name, std::size_t& budget) {
  if (budget == 0) return false;
  // Without following links: a dangling link must go like any file.
  auto kind = cursor.kind_of(name);
  if (!kind) return std::unexpected(kind.error());
  if (!*kind) return false;
  if (**kind != EntryKind::Directory) {
    if (auto removed = cursor.remove_file(name); !removed) {
      if (removed.error().code == ENOENT) return false;  // removed meanwhile
      return std::unexpected(removed.error());
    }
    --budget;
    return true;
  }
  // Depth first from folder handles with the entries still to visit kept per
  // level, not on the call stack: a tree deeper than any whole path can name
  // (an older extraction made such trees) still goes, over as many calls as
  // the budget needs. Every folder is entered without following a link, so
  // a folder swapped for a link, the trash itself included, is never walked.
  const std::size_t base = cursor.trail().size();
  if (auto entered = cursor.enter(name); !entered) {
    if (entered.error().code == ENOENT) return false;
    return std::unexpected(entered.error());
  }
  struct Level {
    std::vector<platform::DirectoryEntry> entries;
    std::size_t next = 0;
  };
  std::vector<Level> levels;
  auto listed = cursor.list();
  if (!listed) return std::unexpected(listed.error());
  levels.push_back({std::move(*listed)});
  const auto not_empty = [](const platform::IoError& error) {
    return error.code == ENOTEMPTY || error.code == EEXIST;
  };
  while (true) {
    Level& level = levels.back();
    if (level.next < level.entries.size()) {
      if (budget == 0) return false;
      const platform::DirectoryEntry& entry = level.entries[level.next++];
      if (entry.kind != EntryKind::Directory) {
        auto removed = cursor.remove_file(entry.name);
        if (!removed && removed.error().code != ENOENT) return std::unexpected(removed.error());
        if (removed) --budget;
        continue;
      }
      if (auto entered = cursor.enter(entry.name); !entered) {
        if (entered.error().code == ENOENT) continue;  // gone since it was listed
        return std::unexpected(entered.error());
      }
      auto inner = cursor.list();
      if (!inner) return std::unexpected(inner.error());
      levels.push_back({std::move(*inner)});
      continue;
    }
    // Every entry visited: the folder goes unless something is left in it
    // (written there meanwhile), which its removal itself tells.
    if (budget == 0) return false;
    levels.pop_back();
    const std::string folder = cursor.trail().back();
    if (auto left = cursor.leave(); !left) return std::unexpected(left.error());
    if (auto removed = cursor.remove_empty_directory(folder); !removed) {
      if (not_empty(removed.error())) {
        if (levels.empty()) return false;
        continue;
      }
      if (removed.error().code != ENOENT) return std::unexpected(removed.error());
    } else {
      --budget;
    }
    if (cursor.trail().size() == base) return true;
  }
}

}  // namespace movra::packages
