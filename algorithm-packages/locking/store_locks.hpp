#pragma once

// The locks that keep one store consistent while several threads and
// processes use it. Always taken in this order: the in-process root lock,
// the file lock on "locks/catalog.lock" (together the catalog lock), then a
// batch's activity lock or package leases. No call here ever blocks in the
// OS: busy locks are retried up to a fixed deadline by the one waiting rule
// of the data home's locks (platform/file_lock.hpp), or not at all.

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <shared_mutex>

#include "algorithm-packages/errors/errors.hpp"
#include "algorithm-packages/store_folders/store_folders.hpp"
#include "platform/file_lock.hpp"

namespace movra::packages {

// The lock files in "locks" and in each batch folder.
inline constexpr std::string_view kCatalogLockFile = "catalog.lock";
inline constexpr std::string_view kActivityLockFile = "active.lock";

// How long a catalog lock request may wait, over both of its stages. The
// sleep between attempts is platform::kLockRetry (5 ms), as for every lock
// of the data home.
inline constexpr std::chrono::milliseconds kCatalogLockDeadline{500};

// The in-process reader/writer lock of one store root, shared by every
// manager of that root in the process. Poisoned for good when an exception
// unwinds an exclusive hold: the catalog may have been left half changed.
class StoreRootLock {
 public:
  bool try_lock_shared() { return mutex_.try_lock_shared(); }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock_shared() { mutex_.unlock_shared(); }
  void unlock() { mutex_.unlock(); }
  [[nodiscard]] bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  void poison() noexcept { poisoned_.store(true, std::memory_order_release); }

 private:
  std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

// The root's lock from the process-wide registry, which keeps only weak
// references: the lock lives while a manager (or operation) holds it, and a
// root opened again after every holder went gets a fresh one. Roots are
// compared component by component after lexical normalisation; callers pass
// the canonical root. Thread-safe.
[[nodiscard]] std::shared_ptr<StoreRootLock> store_root_lock(const std::filesystem::path& canonical_root);

enum class CatalogLockMode { Shared, Exclusive };

// A held catalog lock. Dropping it unlocks the file, then releases the
// in-process lock (poisoning it when an exception unwinds an exclusive
// hold), then closes the file. Movable, not copyable.
class CatalogLockGuard {
 public:
  [[nodiscard]] CatalogLockMode mode() const noexcept { return mode_; }

  CatalogLockGuard(CatalogLockGuard&& other) noexcept;
  CatalogLockGuard& operator=(CatalogLockGuard&&) = delete;
  CatalogLockGuard(const CatalogLockGuard&) = delete;
  CatalogLockGuard& operator=(const CatalogLockGuard&) = delete;
  ~CatalogLockGuard();

 private:
  friend std::expected<CatalogLockGuard, AlgorithmPackageError> lock_catalog(const std::filesystem::path&,
                                                                             std::shared_ptr<StoreRootLock>,
                                                                             CatalogLockMode);
  CatalogLockGuard(CatalogLockMode mode, std::shared_ptr<StoreRootLock> root,
                   platform::FileLock file) noexcept
      : mode_(mode),
        root_(std::move(root)),
        file_(std::move(file)),
        exceptions_(std::uncaught_exceptions()) {}

  CatalogLockMode mode_;
  std::shared_ptr<StoreRootLock> root_;  // null once moved from
  platform::FileLock file_;
  int exceptions_;
};

// The catalog lock of `root` in `mode`: shared for listing and runtime
// acquisition, exclusive for everything that writes. One deadline of
// kCatalogLockDeadline covers both stages. Errors: StoreBusy "algorithm
// package store is busy", CatalogInconsistent "in-process catalog lock is
// poisoned", io_error "create catalog lock directory", "open catalog lock"
// or "acquire catalog lock".
[[nodiscard]] std::expected<CatalogLockGuard, AlgorithmPackageError> lock_catalog(
    const std::filesystem::path& root, std::shared_ptr<StoreRootLock> root_lock, CatalogLockMode mode);
[[nodiscard]] std::expected<CatalogLockGuard, AlgorithmPackageError> lock_catalog_shared(
    const std::filesystem::path& root, std::shared_ptr<StoreRootLock> root_lock);
[[nodiscard]] std::expected<CatalogLockGuard, AlgorithmPackageError> lock_catalog_exclusive(
    const std::filesystem::path& root, std::shared_ptr<StoreRootLock> root_lock);

// A refused lock file or lock as the store reports it: io_error's kind for
// the OS error, and the message "{context}: " followed by the refusal's own
// text, which names the lock file and says why (not a regular file, no
// locks on this file system, open for reading only, the OS error).
[[nodiscard]] AlgorithmPackageError lock_file_error(std::string_view context,
                                                    const platform::LockError& error);

// Makes "locks" in the root when missing and opens or creates its
// "catalog.lock", both reached from the root's handle without following a
// link. Errors: a "locks" that is a link or not a folder (the store folder
// refusal of store_folders.hpp); io_error "create catalog lock directory"
// or "open catalog lock".
[[nodiscard]] std::expected<platform::FileLock, AlgorithmPackageError> open_catalog_lock_file(
    const std::filesystem::path& root);

// The exclusive lock on a batch staging folder's "active.lock": the folder
// belongs to a running install or uninstall while it is held. Dropping it
// closes the file, which drops the lock.
class TransactionActivityLock {
 public:
  explicit TransactionActivityLock(platform::FileLock file) noexcept : file_(std::move(file)) {}

 private:
  platform::FileLock file_;
};

// Takes the activity lock of `staging_dir` once, without retrying: a busy
// lock means another batch owns the folder. Errors: io_error "open
// transaction activity lock" or "lock transaction activity" (busy included).
[[nodiscard]] std::expected<TransactionActivityLock, AlgorithmPackageError> lock_transaction_activity(
    const std::filesystem::path& staging_dir);
// The same for the staging folder the cursor is in, its "active.lock"
// opened through the cursor's handle.
[[nodiscard]] std::expected<TransactionActivityLock, AlgorithmPackageError> lock_transaction_activity(
    const platform::TreeCursor& staging);

}  // namespace movra::packages
