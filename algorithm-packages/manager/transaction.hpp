#pragma once
// Crash rules of the package store: what survives a killed process or a
// power loss at any step, and what the next opening's recovery pass does with
// it. A killed process loses only what it had not yet written; a power loss
// keeps a file's data once the file was flushed, and a name created, renamed
// or removed in a folder once that folder was flushed or a syncfs of the file
// system ran (folders reach the disk independently, in no order).
//
// Which flush makes which step durable:
// - Every file the store writes whole (journal, catalog copies) is an atomic
//   replacement: the temporary is flushed, renamed over the target, and the
//   target's folder flushed, so the file is on the disk as the old or the new
//   version, never torn; the new one is sure once the folder flush returned.
// - An install's package trees: sync_object_tree flushes the whole file
//   system (syncfs) before the first promotion rename, which makes the tree's
//   files and folders durable and, with them, everything the batch wrote
//   before (its staging folder in ".staging", the journal, the ZIP copy,
//   a new store's own folders).
// - The promotion renames into "objects" are durable once "objects" is
//   flushed, which the install does after the last rename and before the
//   catalog is written, so no durable catalog names an object whose rename
//   was lost.
// - The commit point is the primary catalog's replacement: once the store
//   root is flushed after its rename, the install or uninstall stands. The
//   journal's "catalog_committed" and the backup copy follow, each flushed;
//   losing either is repaired on the next load.
// - Nothing after the commit is flushed: moves into ".trash" and the trash's
//   removals may reach the disk in part, or not at all.
//
// What recovery does with each state it finds (under the exclusive catalog
// lock, for every staging folder whose activity lock it can take):
// - A staging folder without a journal (lost with its unflushed folder, or
//   never written): moved to the trash. No object was renamed before its
//   journal said "promoting" and the syncfs made both durable.
// - A journal "preparing" or "promoting": the old catalog stands; objects it
//   lists as created that no catalog copy names go to the trash; an object
//   renamed into place but not yet listed is an orphan, which the orphan step
//   collects (whatever in "objects" no catalog copy or kept journal names).
// - A primary catalog written while the journal still says "promoting" (the
//   later journal write lost): the install stands; roll-back skips the
//   objects the primary names and the retired records are settled.
// - A primary that differs from its backup: the load rewrites the backup from
//   the primary; without a valid primary the backup is restored, when every
//   object it names is there.
// - A primary that names an object objects/ lacks (a promotion rename lost
//   by a disk that kept the catalog): a tree of that digest still in a dead
//   staging folder is promoted back, and objects/ flushed, before the folder
//   goes to the trash; an install of the same release promotes it again, as
//   it does for an object whose content is not its digest any more.
// - Retired objects go to the trash once neither catalog copy names them and
//   no lease holds them; a journal with records still held stays for a later
//   pass. A move into the trash that the disk lost is done again; trash
//   leftovers are removed by later trash cleanups. Each step is idempotent,
//   so a power loss during recovery itself leaves a state of this list.
//
// The start and the end install and uninstall share. The start: a batch
// folder of its own under the staging folder, owned through its activity
// lock, and the journal of a preparing transaction written into it. The
// end: the catalog written and the journal marked committed.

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

// Under the exclusive catalog lock, once the transaction's objects are in
// place: the journal records `retired`, `catalog` is sealed and written as
// the primary, the journal marks it committed, then the backup is written.
// Pause points "journal_retired", "primary_temporary_written",
// "primary_written", "journal_committed" and "backup_written". Up to the
// primary a failure is the error; after it the transaction stands and what
// fails only warns. The maintenance warnings in order: the primary's, then
// those of the steps after it.
[[nodiscard]] std::expected<std::vector<std::string>, AlgorithmPackageError> commit_transaction(
    const std::filesystem::path& root, const std::filesystem::path& staging, TransactionWire& journal,
    std::vector<CatalogRecord> retired, Catalog& catalog);

}  // namespace movra::packages
