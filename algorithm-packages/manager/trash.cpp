#include "algorithm-packages/manager/trash.hpp"

#include <cerrno>
#include <limits>
#include <optional>

#include "algorithm-packages/catalog_store/catalog_store.hpp"
#include "algorithm-packages/locking/store_locks.hpp"
#include "algorithm-packages/store_folders/store_folders.hpp"
#include "core/digest/sha256.hpp"
#include "core/ids/uuid.hpp"
#include "platform/foreign_trees.hpp"

namespace movra::packages {
namespace {

namespace fs = std::filesystem;
using platform::EntryKind;

std::expected<std::string, AlgorithmPackageError> fresh_trash_id(std::string_view context) {
  auto id = ids::new_uuid7();
  if (!id) return std::unexpected(io_error(context, id.error()));
  return id->hyphenated();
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

}  // namespace

std::expected<void, AlgorithmPackageError> move_objects_entry_to_trash(const AlgorithmPackageManager& manager,
                                                                       const std::string& name) {
  const fs::path& root = manager.root();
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

namespace {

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

// Removes the entry `name` of the cursor's folder depth first, each file,
// link or empty folder taking one unit of `budget`; true when the whole tree
// went. Links are removed themselves, never followed or entered (`name`
// included); a missing entry is not complete and no error. It works from
// folder handles, so a tree of any depth goes. The cursor ends where it
// started unless an error stopped the walk.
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

}  // namespace

std::expected<void, AlgorithmPackageError> move_object_to_trash(const AlgorithmPackageManager& manager,
                                                                std::string_view digest) {
  if (!digest::is_sha256_hex(digest, false)) {
    return std::unexpected(AlgorithmPackageError(AlgorithmPackageErrorKind::CatalogInconsistent,
                                                 "object digest is not a store object name"));
  }
  return move_objects_entry_to_trash(manager, std::string(digest));
}

std::expected<void, AlgorithmPackageError> move_staging_to_trash(const AlgorithmPackageManager& manager,
                                                                 const fs::path& staging) {
  auto moved = move_staging_into_trash(manager, staging);
  if (!moved) return std::unexpected(std::move(moved.error()));
  return {};
}

// Carries P5 (docs/stores.md).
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

// Carries P5 and P13 (docs/stores.md).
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

}  // namespace movra::packages
