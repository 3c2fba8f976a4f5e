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
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "algorithm-packages/errors/errors.hpp"
#include "algorithm-packages/store_folders/store_folders.hpp"
#include "platform/clock.hpp"
#include "platform/file_lock.hpp"

namespace movra::packages {

// The lock files in "locks" and in each batch folder.
inline constexpr std::string_view kCatalogLockFile = "catalog.lock";
inline constexpr std::string_view kActivityLockFile = "active.lock";

// How long a catalog lock request may wait, over both of its stages. The
// sleep between attempts is platform::kLockRetry (5 ms), as for every lock
// of the data home.
inline constexpr std::chrono::milliseconds kCatalogLockDeadline{500};

// Where the store's warnings go (the console of the program that uses it).
using StoreWarnings = std::function<void(const std::string& text)>;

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
  // False where the file system keeps no locks: only the in-process lock is
  // held, and other processes are not kept out.
  [[nodiscard]] bool coordinated() const noexcept { return coordinated_; }
  // Whether this process may write the store's lock files, and so make the
  // lock files (leases) a store it may change needs.
  [[nodiscard]] bool lock_file_writable() const noexcept { return file_.writable(); }
  // Set by lock_catalog_to_settle when the store cannot be settled here (no
  // locks, or a lock file open for reading only): the refusal, naming the
  // lock file, that everything which would change the store answers.
  [[nodiscard]] const std::optional<AlgorithmPackageError>& cannot_settle() const noexcept {
    return cannot_settle_;
  }

  CatalogLockGuard(CatalogLockGuard&& other) noexcept;
  CatalogLockGuard& operator=(CatalogLockGuard&&) = delete;
  CatalogLockGuard(const CatalogLockGuard&) = delete;
  CatalogLockGuard& operator=(const CatalogLockGuard&) = delete;
  ~CatalogLockGuard();

 private:
  friend class CatalogLocking;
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
  bool coordinated_ = true;
  std::optional<AlgorithmPackageError> cannot_settle_;
};

// The catalog lock of `root` in `mode`: shared for listing and runtime
// acquisition, exclusive for everything that writes. One deadline of
// kCatalogLockDeadline covers both stages. Errors: StoreBusy "algorithm
// package store is busy", CatalogInconsistent "in-process catalog lock is
// poisoned", io_error "create catalog lock directory", "open catalog lock"
// or "acquire catalog lock". Where the file system keeps no locks, a shared
// request goes on uncoordinated (coordinated() false) and the store's one
// warning of the process goes to `warnings`; an exclusive one is refused,
// naming the lock file: a catalog must never have two writers that do not
// see each other.
[[nodiscard]] std::expected<CatalogLockGuard, AlgorithmPackageError> lock_catalog(
    const std::filesystem::path& root, std::shared_ptr<StoreRootLock> root_lock, CatalogLockMode mode,
    const StoreWarnings& warnings = {});
[[nodiscard]] std::expected<CatalogLockGuard, AlgorithmPackageError> lock_catalog_shared(
    const std::filesystem::path& root, std::shared_ptr<StoreRootLock> root_lock,
    const StoreWarnings& warnings = {});
// The lock of an opening, which settles the store: exclusive. Where the lock
// file refuses an exclusive lock for good (no locks on the file system, a
// lock file this process may only read) it is the lock of a reader instead,
// the in-process lock still held for writing, and cannot_settle() holds the
// refusal. Errors as lock_catalog's.
// Carries L7 and P16 (docs/stores.md).
[[nodiscard]] std::expected<CatalogLockGuard, AlgorithmPackageError> lock_catalog_to_settle(
    const std::filesystem::path& root, std::shared_ptr<StoreRootLock> root_lock,
    const StoreWarnings& warnings = {});
[[nodiscard]] std::expected<CatalogLockGuard, AlgorithmPackageError> lock_catalog_exclusive(
    const std::filesystem::path& root, std::shared_ptr<StoreRootLock> root_lock);

// How long the store's callers (the C package functions, instance creation)
// retry an operation that ended StoreBusy, and the pause between attempts:
// long enough that programs using the store side by side refuse nothing,
// bounded so that a stopped holder holds nobody up for good.
inline constexpr double kStoreBusyRetrySeconds = 10.0;
inline constexpr std::chrono::nanoseconds kStoreBusyRetryPause = platform::kLockRetry;
using StoreRetrySleep = std::function<void(std::chrono::nanoseconds)>;

// The refusal of a store still busy when the retries ran out: kind and
// message kept, its details saying that another program is using the store
// and that the call may be made again.
[[nodiscard]] AlgorithmPackageError still_busy(AlgorithmPackageError last);

// Runs `attempt` (a whole store operation, opening included) again while it
// ends StoreBusy, kStoreBusyRetryPause apart (through `sleep` when given),
// until kStoreBusyRetrySeconds after the first attempt on platform's
// monotonic clock; then still_busy of the last refusal. Any other result is
// returned as it is.
// Carries L6 and P17 (docs/stores.md).
template <class Attempt>
auto retry_while_store_busy(Attempt&& attempt, const StoreRetrySleep& sleep = {})
    -> std::invoke_result_t<Attempt&> {
  const double deadline = platform::monotonic_seconds() + kStoreBusyRetrySeconds;
  for (;;) {
    auto result = attempt();
    if (result || result.error().kind() != AlgorithmPackageErrorKind::StoreBusy) return result;
    if (platform::monotonic_seconds() >= deadline)
      return std::unexpected(still_busy(std::move(result.error())));
    if (sleep) {
      sleep(kStoreBusyRetryPause);
    } else {
      std::this_thread::sleep_for(kStoreBusyRetryPause);
    }
  }
}

// A refused lock file or lock as the store reports it: io_error's kind for
// the OS error, and the message "{context}: " followed by the refusal's own
// text, which names the lock file and says why (not a regular file, no
// locks on this file system, open for reading only, the OS error).
// Carries L3 and L7 (docs/stores.md).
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
