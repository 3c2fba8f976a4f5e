#pragma once
// The start install and uninstall share: a batch folder of its own under the
// staging folder, owned through its activity lock, and the journal of a
// preparing transaction written into it.

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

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
  TransactionWire journal;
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

}  // namespace movra::packages
