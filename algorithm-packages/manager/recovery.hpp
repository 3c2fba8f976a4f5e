#pragma once

// Settling what interrupted installs and uninstalls left, and the trash.
// Nothing is ever deleted in place: objects and staging folders are renamed
// into ".trash" under a fresh version-7 id, and only empty_trash deletes, a
// bounded amount per call. The recovery pass runs under the exclusive
// catalog lock its caller holds, with the catalog the caller just loaded.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "algorithm-packages/catalog/catalog.hpp"
#include "algorithm-packages/errors/errors.hpp"
#include "algorithm-packages/journal/journal.hpp"
#include "algorithm-packages/manager/manager.hpp"
#include "platform/file_lock.hpp"
#include "platform/file_tree.hpp"
#include "platform/fs.hpp"

namespace movra::packages {

// Object moves one recovery pass may make; removals one empty_trash call may make.
inline constexpr std::uint32_t kRecoveryMoveBudget = 8;
inline constexpr std::size_t kTrashRemovalBudget = 256;

// Whether something is at `path`, a last link followed; false also when it
// cannot be told.
[[nodiscard]] bool exists_following_links(const std::filesystem::path& path);

// Whether objects/<digest> is a folder (not a link) whose tree hashes to
// `digest`; false also when it cannot be told.
[[nodiscard]] bool object_is_whole(const AlgorithmPackageManager& manager, std::string_view digest);

// The object digests the records reference.
[[nodiscard]] std::set<std::string> collect_object_digests(const std::vector<CatalogRecord>& records);

// The recovery pass. `own_staging`: the caller's own batch folder, never
// touched. A live staging folder (its activity lock held) defers every
// journal and orphan step of the pass; the trash is still emptied.
[[nodiscard]] std::expected<void, AlgorithmPackageError> recover_interrupted_transactions(
    const AlgorithmPackageManager& manager, const Catalog& catalog,
    const std::optional<std::filesystem::path>& own_staging);

// Moves the journal's created objects that no catalog copy references (and
// that are not in `journal_retired`) to the trash, taking one unit of
// `budget` each. A catalog_committed journal rolls back nothing.
[[nodiscard]] std::expected<void, AlgorithmPackageError> roll_back_created_objects(
    const AlgorithmPackageManager& manager, const TransactionWire& journal,
    const std::vector<CatalogRecord>& records, const std::set<std::string>* journal_retired,
    std::uint32_t& budget);
// roll_back_created_objects with a fresh budget and no journal-retired digests.
[[nodiscard]] std::expected<void, AlgorithmPackageError> roll_back_batch_objects(
    const AlgorithmPackageManager& manager, const TransactionWire& journal,
    const std::vector<CatalogRecord>& records);

// objects/<digest> to .trash/objects/<uuid7>/<digest>; nothing when it is
// absent. A digest that is not one component of 64 hex digits is refused
// (CatalogInconsistent "object digest is not a store object name"): the
// name comes from stored metadata and must never reach outside "objects".
// Errors: io_error "create object trash", "move object to trash".
[[nodiscard]] std::expected<void, AlgorithmPackageError> move_object_to_trash(
    const AlgorithmPackageManager& manager, std::string_view digest);
// A staging folder to .trash/staging/<uuid7>; nothing when it is absent.
// Errors: io_error "create staging trash", "move staging to trash".
[[nodiscard]] std::expected<void, AlgorithmPackageError> move_staging_to_trash(
    const AlgorithmPackageManager& manager, const std::filesystem::path& staging);
// move_staging_to_trash under the exclusive catalog lock.
[[nodiscard]] std::expected<void, AlgorithmPackageError> trash_batch_staging(
    const AlgorithmPackageManager& manager, const std::filesystem::path& staging);
// What a failed install does with its own staging folder: moved to the
// trash under the exclusive catalog lock, then removed whole outside it. The
// folder holds only files this call made, so a failing install retried
// again and again cannot fill the disk with trash that empty_trash, with
// its budget per call, removes far more slowly than it grows. Failures are
// not the install's: whatever stays goes with later trash.
void discard_batch_staging(const AlgorithmPackageManager& manager, const std::filesystem::path& staging);
// Exclusive catalog lock, load_catalog, recovery pass, release.
[[nodiscard]] std::expected<void, AlgorithmPackageError> run_store_maintenance(
    const AlgorithmPackageManager& manager);

// Removes up to kTrashRemovalBudget entries of ".trash". Never fails: an
// error is the one warning "trash cleanup deferred: ...".
[[nodiscard]] std::vector<std::string> empty_trash(const AlgorithmPackageManager& manager);

// Removes the entry `name` of the cursor's folder depth first, each file,
// link or empty folder taking one unit of `budget`; true when the whole tree
// went. Links are removed themselves, never followed or entered (`name`
// included); a missing entry is not complete and no error. It works from
// folder handles, so a tree of any depth goes. The cursor ends where it
// started unless an error stopped the walk.
[[nodiscard]] std::expected<bool, platform::IoError> remove_tree_bounded(platform::TreeCursor& cursor,
                                                                         std::string_view name,
                                                                         std::size_t& budget);

// Refuses the store folders "objects", ".staging" and ".trash" when one is a
// symbolic link or not a folder (IoError "store folder {name} is a symbolic
// link or not a folder; ..."): the store walks, moves and deletes in them
// and never in a folder elsewhere that a link leads to. A missing one is
// fine. Every walk opens them from the root's handle without following a
// link as well, so a folder swapped for a link after this check is refused
// there.
[[nodiscard]] std::expected<void, AlgorithmPackageError> check_store_folders(
    const std::filesystem::path& root);

// The staging folder's active.lock, locked exclusively; nullopt while a live
// transaction holds it. Errors: io_error "open recovery activity lock",
// "lock recovery transaction".
[[nodiscard]] std::expected<std::optional<platform::FileLock>, AlgorithmPackageError>
try_lock_recovery_activity(const std::filesystem::path& staging);

}  // namespace movra::packages
