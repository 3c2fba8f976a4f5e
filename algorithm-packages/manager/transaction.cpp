/*
 * Opens and closes a store transaction on behalf of install and uninstall. start_transaction hands
 * back a locked staging folder and a journal already written into it; the caller does its own work
 * and passes the same journal and staging path to commit_transaction, which rewrites the journal
 * before and after the primary catalog is replaced. The start takes and drops the catalog lock
 * itself, while the commit takes none and relies on its caller holding it.
 */
#include "algorithm-packages/manager/transaction.hpp"

#include <utility>
#include <vector>

#include "algorithm-packages/catalog_store/catalog_store.hpp"
#include "algorithm-packages/store_folders/store_folders.hpp"
#include "core/ids/uuid.hpp"
#include "platform/own_folders.hpp"

namespace movra::packages {

std::expected<StartedTransaction, AlgorithmPackageError> start_transaction(
    const AlgorithmPackageManager& manager, std::string_view action,
    std::initializer_list<std::string_view> folders) {
  auto id = ids::new_uuid7();
  if (!id) return std::unexpected(io_error(action, id.error()));
  std::string batch_id = id->hyphenated();
  std::filesystem::path staging = manager.root() / kStagingFolder / batch_id;

  // Declared outside the block so that the activity lock outlives the catalog guard: the guard
  // goes at the closing brace, while this lock travels on in the returned value.
  std::optional<TransactionActivityLock> activity;
  {
    // Folder and activity lock come into being under one hold of the catalog lock, so another
    // holder of it, such as the recovery step of uninstall, cannot meet the folder before it is
    // locked.
    auto guard = lock_catalog_exclusive(manager.root(), manager.root_lock());
    if (!guard) return std::unexpected(std::move(guard.error()));
    if (auto checked = check_store_folders(manager.root()); !checked)
      return std::unexpected(std::move(checked.error()));
    // Made and locked from the store root's handle: never in a folder a link leads to.
    auto batch = enter_store_folders(manager.root(), {kStagingFolder, batch_id}, true);
    if (!batch) return std::unexpected(store_folder_error(batch.error(), action));
    for (const std::string_view folder : folders) {
      if (auto made = batch->make_directory(folder); !made)
        return std::unexpected(io_error(action, made.error()));
    }
    auto locked = lock_transaction_activity(*batch);
    if (!locked) return std::unexpected(std::move(locked.error()));
    activity.emplace(std::move(*locked));
  }
  store_pause_point("staging_created");

  auto journal = TransactionJournal::create(batch_id);
  if (!journal) return std::unexpected(std::move(journal.error()));
  if (auto written = write_transaction(*journal, staging); !written)
    return std::unexpected(std::move(written.error()));
  store_pause_point("journal_preparing");
  return StartedTransaction{std::move(batch_id), std::move(staging), std::move(activity),
                            std::move(*journal)};
}

// Carries P4 (docs/stores.md).
std::expected<std::vector<std::string>, AlgorithmPackageError> commit_transaction(
    const std::filesystem::path& root, const std::filesystem::path& staging, TransactionJournal& journal,
    std::vector<CatalogRecord> retired, Catalog& catalog) {
  // Written before the primary changes, so the journal on disk already names the leaving records
  // when the new catalog takes over.
  journal.retired = std::move(retired);
  if (auto written = write_transaction(journal, staging); !written) {
    return std::unexpected(std::move(written.error()));
  }
  store_pause_point("journal_retired");
  if (auto sealed = seal_catalog(catalog); !sealed) return std::unexpected(std::move(sealed.error()));
  auto primary = write_primary_catalog(root, catalog, [] { store_pause_point("primary_temporary_written"); });
  if (!primary) return std::unexpected(std::move(primary.error()));
  store_pause_point("primary_written");
  // An error returned from here on would mislead the caller: uninstall answers one by trashing the
  // staging folder and reporting failure, although the new catalog is already in place.
  std::vector<std::string> warnings = std::move(primary->warnings);
  journal.state = TransactionState::CatalogCommitted;
  if (auto written = write_transaction(journal, staging); !written) {
    warnings.push_back("transaction cleanup metadata deferred: " + written.error().message());
  }
  store_pause_point("journal_committed");
  // The backup is given the text that the primary write handed back, so the catalog is not
  // serialized a second time.
  for (auto& warning : write_backup_catalog(root, primary->text)) warnings.push_back(std::move(warning));
  store_pause_point("backup_written");
  return warnings;
}

}  // namespace movra::packages
