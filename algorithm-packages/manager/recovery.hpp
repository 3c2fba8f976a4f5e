#pragma once

// Settling what interrupted installs and uninstalls left. The recovery pass
// runs under the exclusive catalog lock its caller holds, with the catalog
// the caller just loaded: it rolls back what dead transactions created and
// no catalog copy took up, reclaims the objects their journals retired once
// nobody can be using them, collects orphans, and empties part of the trash
// (trash.hpp). Which state a crash or a power loss leaves and what the pass
// does with each is docs/stores.md's.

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

namespace movra::packages {

// Object moves one recovery pass may make.
inline constexpr std::uint32_t kRecoveryMoveBudget = 8;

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

// What an install does after its own promotion failed: the journal's created
// objects that no catalog copy references go to the trash, up to
// kRecoveryMoveBudget of them (the rest are orphans for a later pass). A
// catalog_committed journal rolls back nothing.
[[nodiscard]] std::expected<void, AlgorithmPackageError> roll_back_batch_objects(
    const AlgorithmPackageManager& manager, const TransactionJournal& journal,
    const std::vector<CatalogRecord>& records);

// Exclusive catalog lock, load_catalog, recovery pass, release.
[[nodiscard]] std::expected<void, AlgorithmPackageError> run_store_maintenance(
    const AlgorithmPackageManager& manager);

}  // namespace movra::packages
