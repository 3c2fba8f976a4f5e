#pragma once
// The start and the end install and uninstall share. Which flush makes which
// step durable, what survives a killed process or a power loss at any step,
// and what the next recovery pass does with it, are the package store's
// rules of docs/stores.md; commit_transaction carries its commit point (P4).
//
// The start: a batch folder of its own under the staging folder, owned
// through its activity lock, and the journal of a preparing transaction
// written into it. The end: the catalog written and the journal marked
// committed.

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "algorithm-packages/catalog/catalog.hpp"
#include "algorithm-packages/errors/errors.hpp"
#include "algorithm-packages/journal/journal.hpp"
#include "algorithm-packages/locking/store_locks.hpp"
#include "algorithm-packages/manager/manager.hpp"

namespace movra::packages {

struct StartedTransaction {
  std::string batch_id;
  std::filesystem::path staging;  // <root>/.staging/<batch_id>
  // Held until the transaction lets its folder go; reset() releases it.
  std::optional<TransactionActivityLock> activity;
  TransactionJournal journal;
};

// A fresh version-7 batch id; under the exclusive catalog lock the batch's
// `folders` (the batch folder itself when none) are made and its activity
// lock taken; then the preparing journal is written. Pause points
// "staging_created" and "journal_preparing". Errors: io_error(`action`) when
// the id or a folder cannot be made; the catalog lock's, the activity lock's
// and the journal's own. A failure after the folder exists leaves it to the
// recovery pass.
[[nodiscard]] std::expected<StartedTransaction, AlgorithmPackageError> start_transaction(
    const AlgorithmPackageManager& manager, std::string_view action,
    std::initializer_list<std::string_view> folders);

// Under the exclusive catalog lock, once the transaction's objects are in
// place: the journal records `retired`, `catalog` is sealed and written as
// the primary, the journal marks it committed, then the backup is written.
// Pause points "journal_retired", "primary_temporary_written",
// "primary_written", "journal_committed" and "backup_written". Up to the
// primary a failure is the error; after it the transaction stands and what
// fails only warns. The maintenance warnings in order: the primary's, then
// those of the steps after it.
[[nodiscard]] std::expected<std::vector<std::string>, AlgorithmPackageError> commit_transaction(
    const std::filesystem::path& root, const std::filesystem::path& staging, TransactionJournal& journal,
    std::vector<CatalogRecord> retired, Catalog& catalog);

}  // namespace movra::packages
