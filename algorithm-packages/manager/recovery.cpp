#include "algorithm-packages/manager/recovery.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>

#include "algorithm-packages/catalog_store/catalog_store.hpp"
#include "algorithm-packages/locking/leases.hpp"
#include "algorithm-packages/locking/store_locks.hpp"
#include "algorithm-packages/manager/trash.hpp"
#include "algorithm-packages/objects/object_digest.hpp"
#include "algorithm-packages/store_folders/store_folders.hpp"
#include "core/text/debug_quote.hpp"
#include "core/text/utf8.hpp"
#include "platform/file_lock.hpp"
#include "platform/foreign_trees.hpp"
#include "platform/own_folders.hpp"

namespace movra::packages {
namespace {

namespace fs = std::filesystem;
using platform::EntryKind;

struct StagingEntry {
  std::string name;  // below ".staging", raw bytes
  fs::path path;
  std::optional<platform::FileLock> lock;  // reset() closes it
  std::optional<TransactionJournal> journal;
  // The folder as recovery entered it, without following a link: a journal
  // it rewrites goes there, whatever the folder's name leads to by then.
  std::optional<platform::TreeCursor> folder;
};

// The name recovery's texts give an entry of a dead staging folder.
std::string staging_entry_name(std::string_view staging, std::string_view entry) {
  return std::string(kStagingFolder) + "/" + bounded_escaped(staging) + "/" + std::string(entry);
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
    if (!platform::entry_kind_if_present(root / kObjectsFolder / digest, platform::LinkRule::NoFollow)
             .value_or(std::nullopt))
      missing.insert(digest);
  }
  return missing;
}

// The tree `name` of the cursor's folder moved to objects/<its digest> when
// that digest is in `missing`, made durable first; whether it moved. The
// tree is hashed, flushed and moved through the cursor's handles alone; the
// cursor ends in its folder again unless it can no longer get there.
bool promote_if_missing(const fs::path& root, platform::TreeCursor& parent, const std::string& name,
                        std::set<std::string>& missing) {
  const std::vector<std::string> here = parent.trail();
  if (!parent.enter(name)) return false;
  auto digest = compute_object_digest(parent);
  const bool wanted = digest && missing.contains(*digest) && sync_object_tree(parent);
  if (!parent.go_to(here) || !wanted) return false;
  auto objects = enter_store_folders(root, {kObjectsFolder}, true);
  if (!objects || !parent.rename_no_replace(name, *objects, *digest)) return false;
  missing.erase(*digest);
  // Durable before the staging folder's move to the trash can be: else a
  // power loss could keep the move and lose this rename.
  (void)platform::sync_directory(root / kObjectsFolder);
  return true;
}

// Before a dead install's staging folder goes to the trash: a verified tree
// in it whose object the catalog names but objects/ lacks (its promotion
// rename was lost, a power loss keeping the catalog but not the rename) is
// promoted now instead, so the package still loads. The trees lie where the
// install extracted them, extracted/<n> or the one folder inside it; only a
// tree that hashes to a missing digest moves. A tree that cannot be hashed
// or moved is left to the trash: the store is no worse than before. Every
// folder is entered from the store root without following a link: a linked
// "extracted" (or a folder in it) leads nowhere, and nothing outside the
// store is ever hashed into it or moved.
// Carries P10 and P14 (docs/stores.md).
void promote_staged_objects(const fs::path& root, const std::string& staging,
                            std::set<std::string>& missing) {
  if (missing.empty()) return;
  auto extracted = enter_store_folders(root, {kStagingFolder, staging, "extracted"}, false);
  if (!extracted) return;
  auto inputs = extracted->list();
  if (!inputs) return;
  const std::vector<std::string> here = extracted->trail();
  for (const auto& input : sorted(std::move(*inputs))) {
    if (input.kind != EntryKind::Directory) continue;
    if (!promote_if_missing(root, *extracted, input.name, missing) && extracted->enter(input.name)) {
      if (auto inner = extracted->list();
          inner && inner->size() == 1 && inner->front().kind == EntryKind::Directory) {
        (void)promote_if_missing(root, *extracted, inner->front().name, missing);
      }
    }
    if (!extracted->go_to(here)) return;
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
// Carries P11 (docs/stores.md).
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
          return std::unexpected(lock_file_error("lock retired package lease", locked.error()));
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

// The active.lock of the staging folder the cursor is in, locked
// exclusively; nullopt while a live transaction holds it. Errors: io_error
// "open recovery activity lock", "lock recovery transaction".
std::expected<std::optional<platform::FileLock>, AlgorithmPackageError> try_lock_recovery_activity(
    const platform::TreeCursor& staging) {
  auto file = platform::FileLock::open_in(staging, kActivityLockFile);
  if (!file) return std::unexpected(lock_file_error("open recovery activity lock", file.error()));
  if (auto locked = file->try_lock(platform::LockMode::Exclusive); !locked) {
    if (locked.error().busy()) return std::optional<platform::FileLock>();
    return std::unexpected(lock_file_error("lock recovery transaction", locked.error()));
  }
  return std::optional<platform::FileLock>(std::move(*file));
}

// Moves the journal's created objects that no catalog copy references (and
// that are not in `journal_retired`) to the trash, taking one unit of
// `budget` each. A catalog_committed journal rolls back nothing.
// Carries P7 and P8 (docs/stores.md).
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
    const fs::path created = manager.root() / kObjectsFolder / object.digest;
    if (!platform::entry_kind_if_present(created, platform::LinkRule::Follow).value_or(std::nullopt))
      continue;
    if (budget == 0) continue;
    --budget;
    if (auto moved = move_object_to_trash(manager, object.digest); !moved) return moved;
  }
  return {};
}

}  // namespace

bool object_is_whole(const AlgorithmPackageManager& manager, std::string_view digest) {
  const fs::path object = manager.root() / kObjectsFolder / std::string(digest);
  if (platform::entry_kind_if_present(object, platform::LinkRule::NoFollow).value_or(std::nullopt) !=
      EntryKind::Directory)
    return false;
  auto computed = compute_object_digest(object);
  return computed && *computed == digest;
}

std::set<std::string> collect_object_digests(const std::vector<CatalogRecord>& records) {
  std::set<std::string> out;
  for (const auto& r : records) out.insert(r.object_digest);
  return out;
}

// Carries L6, P6, P7, P12, P14 and P15 (docs/stores.md).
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
  store_pause_point("staging_listed");
  const auto own = own_staging ? std::optional<fs::path>(own_staging->lexically_normal()) : std::nullopt;
  for (const auto& entry : staged_entries) {
    if (entry.kind != EntryKind::Directory) continue;  // files and links in .staging are never touched
    const fs::path path = root / kStagingFolder / entry.name;
    if (own && path.lexically_normal() == *own) continue;
    // Entered without following a link, and everything in it reached through
    // that handle: a folder swapped for a link since the listing is skipped
    // like a link the listing shows, and its lock and journal are never
    // opened in a folder the link leads to.
    auto folder = enter_store_folders(root, {kStagingFolder, entry.name}, false);
    if (!folder) {
      const int code = folder.error().error.code;
      if (code == ENOENT || code == ELOOP || code == ENOTDIR) continue;
      return std::unexpected(io_error("inspect staging entry", folder.error().error));
    }
    auto lock = try_lock_recovery_activity(*folder);
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (!*lock) {
      busy_seen = true;
      continue;
    }
    auto journal_kind = folder->kind_of(kTransactionFile);
    if (!journal_kind) return std::unexpected(io_error("inspect transaction", journal_kind.error()));
    StagingEntry staged{entry.name, path, std::move(*lock), std::nullopt, std::nullopt};
    if (*journal_kind) {
      // Never written by the store as anything but a file: a link, a folder
      // or a FIFO there is named, so that whoever must mend it can find it.
      if (**journal_kind != EntryKind::File) {
        return std::unexpected(AlgorithmPackageError(
            AlgorithmPackageErrorKind::CatalogInconsistent,
            "transaction metadata is unreadable: " + staging_entry_name(entry.name, kTransactionFile) +
                " is a symbolic link or not a regular file"));
      }
      auto journal = read_transaction(*folder);
      if (!journal) return std::unexpected(std::move(journal.error()));
      staged.journal = std::move(*journal);
    }
    staged.folder = std::move(*folder);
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
        promote_staged_objects(root, e.name, missing);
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
        store_pause_point("journal_rewrite");
        if (auto written = write_transaction(*e.journal, *e.folder); !written) return written;
        for (const auto& r : e.journal->retired) protected_digests.insert(r.object_digest);
        e.lock.reset();
        continue;
      }
      promote_staged_objects(root, e.name, missing);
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
        if (auto moved = move_objects_entry_to_trash(manager, entry.name); !moved) return moved;
      }
    }
  }
  (void)empty_trash(manager);
  return {};
}

std::expected<void, AlgorithmPackageError> roll_back_batch_objects(
    const AlgorithmPackageManager& manager, const TransactionJournal& journal,
    const std::vector<CatalogRecord>& records) {
  std::uint32_t budget = kRecoveryMoveBudget;
  return roll_back_created_objects(manager, journal, records, nullptr, budget);
}

std::expected<void, AlgorithmPackageError> run_store_maintenance(const AlgorithmPackageManager& manager) {
  const auto guard = lock_catalog_exclusive(manager.root(), manager.root_lock());
  if (!guard) return std::unexpected(guard.error());
  auto catalog = load_catalog(manager.root());
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  return recover_interrupted_transactions(manager, *catalog, std::nullopt);
}

}  // namespace movra::packages
