#pragma once

// The handle of one opened package store, <data home>/<domain>/algorithms.
// Opening brings the store into a consistent state under the exclusive
// catalog lock (catalog copies repaired, interrupted transactions settled)
// and then lets the lock go: a manager holds no lock and no open file, only
// the canonical root and the root's shared in-process lock.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "algorithm-packages/errors/errors.hpp"
#include "algorithm-packages/locking/store_locks.hpp"

namespace movra::packages {

struct PackageInput;
struct InstallReport;
struct PromotionContext;
struct RuntimePackageSelector;
struct RuntimePackage;
struct AbiIdentity;
struct PackageListEntry;
struct UninstallReport;

class AlgorithmPackageManager {
 public:
  // The store of `domain` in the data home that the environment names.
  // Errors: InvalidInputDirectory when the data home cannot be resolved,
  // then those of open_in.
  [[nodiscard]] static std::expected<AlgorithmPackageManager, AlgorithmPackageError> open(
      std::string_view domain, StoreWarnings warnings = {});
  // Errors: InvalidDomain; io_error "create algorithm store" or "resolve
  // algorithm store"; the catalog lock's, load_catalog's and the recovery
  // pass's errors. What was done before a failure stays done.
  // Where the store cannot be settled here (the file system keeps no locks,
  // or this process may only read the lock file) opening changes nothing:
  // under a reader's lock it checks that the primary catalog reads, which
  // is all a listing and an acquisition read (the commit point: recovery
  // never changes it), and refuses with the lock's refusal, naming the lock
  // file, when it does not. Install and uninstall are then refused by their
  // own exclusive lock, with the same text. `warnings` receives the store's
  // warnings (the one of a file system without locks) for this manager's
  // operations.
  [[nodiscard]] static std::expected<AlgorithmPackageManager, AlgorithmPackageError> open_in(
      const std::filesystem::path& data_home, std::string_view domain, StoreWarnings warnings = {});

  // A manager of an existing canonical root without opening it (for the
  // steps that run inside an operation that already holds the store).
  AlgorithmPackageManager(std::filesystem::path canonical_root, std::shared_ptr<StoreRootLock> root_lock)
      : root_(std::move(canonical_root)), root_lock_(std::move(root_lock)) {}

  [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_; }
  [[nodiscard]] const std::shared_ptr<StoreRootLock>& root_lock() const noexcept { return root_lock_; }

  // Installs every direct package ZIP of a directory, or one ZIP, as one
  // transaction (install.hpp has the report). A listing error comes before
  // any lock or folder.
  [[nodiscard]] std::expected<InstallReport, AlgorithmPackageError> install_from_directory(
      const std::filesystem::path& directory) const;
  [[nodiscard]] std::expected<InstallReport, AlgorithmPackageError> install_from_archive(
      const std::filesystem::path& zip_path) const;
  // Copies, verifies and selects without the catalog lock, then promotes
  // under it; a failed promotion is rolled back and its staging trashed.
  [[nodiscard]] std::expected<InstallReport, AlgorithmPackageError> install_batch(
      std::vector<PackageInput> inputs) const;
  // Under the exclusive catalog lock: reload, recover, classify, retire,
  // rename new objects into place, write the primary catalog (the commit),
  // then the committed journal and the backup. Undoes nothing on failure.
  [[nodiscard]] std::expected<InstallReport, AlgorithmPackageError> promote_batch(
      PromotionContext& context) const;

  // Under the shared catalog lock, from the primary catalog alone (no
  // repair): the selected packages, each checked and leased once, in
  // release key order (runtime.hpp). A failure releases every lease taken.
  [[nodiscard]] std::expected<std::vector<RuntimePackage>, AlgorithmPackageError> acquire_runtime_packages(
      const std::vector<RuntimePackageSelector>& selectors, const std::vector<AbiIdentity>& supported) const;
  // One entry per package slot, its current record, from the primary catalog.
  [[nodiscard]] std::expected<std::vector<PackageListEntry>, AlgorithmPackageError> list() const;
  // Removes every record of the id for this platform pair as one journaled
  // transaction when `package_version` is the current one; the objects go
  // when no lease holds them (now, or at a later recovery pass).
  [[nodiscard]] std::expected<UninstallReport, AlgorithmPackageError> uninstall(
      std::string_view package_id, std::string_view package_version) const;

 private:
  std::filesystem::path root_;
  std::shared_ptr<StoreRootLock> root_lock_;
  StoreWarnings warnings_;
};

// For crash tests: a process-wide hook called at each named step of a store
// operation, where a test tool pauses until it is killed or let go. Steps of
// opening: "open-locked" (exclusive catalog lock held), "open-loaded"
// (catalog loaded and repaired). Steps of an install: "staging_created",
// "journal_preparing", "inputs_copied", "journal_promoting",
// "object_renamed", "journal_retired", "primary_temporary_written",
// "primary_written", "journal_committed", "backup_written",
// "trash_emptied". Steps of the recovery pass: "staging_listed" (the staging
// folders listed, none of them entered yet), "journal_rewrite" (a dead
// transaction's journal, whose retired objects stay, about to be rewritten). Install and set before any
// operation runs; an empty hook removes it.
using StorePauseHook = std::function<void(std::string_view step)>;
void set_store_pause_hook(StorePauseHook hook);
void store_pause_point(std::string_view step);

}  // namespace movra::packages
