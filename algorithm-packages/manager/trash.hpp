#pragma once

// The trash: where the store puts everything it deletes. Nothing is ever
// deleted in place: objects and staging folders are renamed into ".trash"
// under a fresh version-7 id, and only empty_trash deletes, a bounded amount
// per call. Every move and removal works from folder handles opened from the
// store root without following a link.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "algorithm-packages/errors/errors.hpp"
#include "algorithm-packages/manager/manager.hpp"

namespace movra::packages {

// Removals one empty_trash call may make.
inline constexpr std::size_t kTrashRemovalBudget = 256;

// objects/<digest> to .trash/objects/<uuid7>/<digest>; nothing when it is
// absent. A digest that is not one component of 64 hex digits is refused
// (CatalogInconsistent "object digest is not a store object name"): the
// name comes from stored metadata and must never reach outside "objects".
// Errors: io_error "create object trash", "move object to trash".
[[nodiscard]] std::expected<void, AlgorithmPackageError> move_object_to_trash(
    const AlgorithmPackageManager& manager, std::string_view digest);
// The entry `name` of "objects", whatever it is and by the raw bytes of its
// name (one component, never "." or ".."), the way move_object_to_trash
// moves an object: so a name that is not UTF-8 can leave too.
[[nodiscard]] std::expected<void, AlgorithmPackageError> move_objects_entry_to_trash(
    const AlgorithmPackageManager& manager, const std::string& name);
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

// Removes up to kTrashRemovalBudget entries of ".trash". Never fails: an
// error is the one warning "trash cleanup deferred: ...".
[[nodiscard]] std::vector<std::string> empty_trash(const AlgorithmPackageManager& manager);

}  // namespace movra::packages
