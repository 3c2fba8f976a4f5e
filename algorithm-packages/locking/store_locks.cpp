/*
 * Takes and drops the locks that guard a store's catalog and its batch folders. A catalog request
 * first wins the root's StoreRootLock inside this process, then the lock on the catalog file, and
 * both end up in one CatalogLockGuard whose destructor gives them back. The shared, exclusive and
 * settling entry points all run through CatalogLocking::lock and differ in the mode and in what a
 * refused file lock turns into. Until the guard exists, a failure after the first stage must
 * release the in-process lock by hand. Callers fetch that lock with store_root_lock, so that
 * managers of one root meet on one object.
 */
#include "algorithm-packages/locking/store_locks.hpp"

#include <map>
#include <mutex>

#include "platform/folder_lock.hpp"

namespace movra::packages {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBusy = "algorithm package store is busy";
constexpr std::string_view kPoisoned = "in-process catalog lock is poisoned";

AlgorithmPackageError busy() { return {AlgorithmPackageErrorKind::StoreBusy, std::string(kBusy)}; }

// "a//b/", "a/./b" and "a/b" are one root.
fs::path registry_key(const fs::path& root) {
  fs::path key = root.lexically_normal();
  // Normalising "a//b/" leaves "a/b/", whose filename is empty; its parent path is "a/b". A bare
  // "/" has no relative part and stays as it is. The file system is not asked, so links are not
  // resolved here.
  if (!key.has_filename() && key.has_relative_path()) key = key.parent_path();
  return key;
}

class StoreRootLockRegistry {
 public:
  static StoreRootLockRegistry& instance() {
    static StoreRootLockRegistry registry;
    return registry;
  }

  std::shared_ptr<StoreRootLock> lock_of(const fs::path& root) {
    const fs::path key = registry_key(root);
    std::lock_guard guard(mutex_);
    // An entry can outlive its lock: lock() then gives null and the search goes on to make a fresh
    // one.
    if (const auto found = locks_.find(key); found != locks_.end()) {
      if (auto live = found->second.lock()) return live;
    }
    // Needed for more than tidiness: with a dead entry still under this key, emplace would insert
    // nothing, and later callers would each get a separate lock for the same root.
    std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
    auto fresh = std::make_shared<StoreRootLock>();
    locks_.emplace(key, fresh);
    return fresh;
  }

 private:
  std::mutex mutex_;
  std::map<fs::path, std::weak_ptr<StoreRootLock>> locks_;  // path's < compares components
};

// A std::shared_mutex try may fail even when the lock is free, so a single false is no proof of a
// holder; the retry loop in CatalogLocking::lock absorbs that.
bool try_in_process(StoreRootLock& lock, CatalogLockMode mode) {
  return mode == CatalogLockMode::Shared ? lock.try_lock_shared() : lock.try_lock();
}

// The mode must be the one the lock was taken with: unlocking a shared_mutex the other way is
// undefined.
void release_in_process(StoreRootLock& lock, CatalogLockMode mode) {
  if (mode == CatalogLockMode::Shared) {
    lock.unlock_shared();
  } else {
    lock.unlock();
  }
}

}  // namespace

std::shared_ptr<StoreRootLock> store_root_lock(const fs::path& canonical_root) {
  return StoreRootLockRegistry::instance().lock_of(canonical_root);
}

// Moving root_ leaves the source's pointer null, which makes its destructor return at once, so the
// locks are released a single time. The exception count is copied, not taken anew, to keep the
// baseline of the moment the lock was won.
CatalogLockGuard::CatalogLockGuard(CatalogLockGuard&& other) noexcept
    : mode_(other.mode_),
      root_(std::move(other.root_)),
      file_(std::move(other.file_)),
      exceptions_(other.exceptions_),
      coordinated_(other.coordinated_),
      cannot_settle_(std::move(other.cannot_settle_)) {}

CatalogLockGuard::~CatalogLockGuard() {
  if (!root_) return;
  file_.unlock();
  // Compares with the count at construction, not with zero: a guard made while another exception
  // is already unwinding starts at 1 and, ending normally, still sees 1. Poisoning comes before
  // the release so that the next holder finds the flag set.
  if (mode_ == CatalogLockMode::Exclusive && std::uncaught_exceptions() > exceptions_) root_->poison();
  release_in_process(*root_, mode_);
  // file_ closes after this body.
}

AlgorithmPackageError lock_file_error(std::string_view context, const platform::LockError& error) {
  // io_error serves here for its kind alone; the text comes from the lock error.
  return AlgorithmPackageError(io_error(context, error.error).kind(),
                               std::string(context) + ": " + error.message());
}

// Carries L4 (docs/stores.md).
std::expected<platform::FileLock, AlgorithmPackageError> open_catalog_lock_file(const fs::path& root) {
  auto folder = enter_store_folders(root, {kLocksFolder}, true);
  if (!folder) return std::unexpected(store_folder_error(folder.error(), "create catalog lock directory"));
  auto file = platform::FileLock::open_in(*folder, kCatalogLockFile);
  if (!file) return std::unexpected(lock_file_error("open catalog lock", file.error()));
  return std::move(*file);
}

// Builds the guards; the one friend of CatalogLockGuard.
class CatalogLocking {
 public:
  // Precondition: root_lock is the lock store_root_lock gave for this root, which nothing here
  // checks. to_settle comes with Exclusive mode only.
  static std::expected<CatalogLockGuard, AlgorithmPackageError> lock(const fs::path& root,
                                                                     std::shared_ptr<StoreRootLock> root_lock,
                                                                     CatalogLockMode mode, bool to_settle,
                                                                     const StoreWarnings& warnings) {
    // One deadline for both stages: the file stage gets what the in-process one left.
    const auto deadline = platform::LockDeadline::after(kCatalogLockDeadline);
    // A failed in-process try is dressed as a Busy lock error, so that this stage waits by the
    // same rule as the file lock.
    const auto in_process =
        platform::retry_while_busy(deadline, [&]() -> std::expected<void, platform::LockError> {
          if (try_in_process(*root_lock, mode)) return {};
          return std::unexpected(platform::LockError{platform::LockError::Kind::Busy, {}, {}});
        });
    if (!in_process) return std::unexpected(busy());
    // Checked after the lock is won: a writer may fail and poison the root while this request is
    // still waiting for it.
    if (root_lock->poisoned()) {
      release_in_process(*root_lock, mode);
      return std::unexpected(
          AlgorithmPackageError(AlgorithmPackageErrorKind::CatalogInconsistent, std::string(kPoisoned)));
    }
    auto file = open_catalog_lock_file(root);
    if (!file) {
      release_in_process(*root_lock, mode);
      return std::unexpected(std::move(file.error()));
    }
    const auto file_mode =
        mode == CatalogLockMode::Shared ? platform::LockMode::Shared : platform::LockMode::Exclusive;
    // A request that spent 200 ms of its 500 ms in the first stage has about 300 ms left here.
    auto locked = file->lock(file_mode, deadline);
    std::optional<AlgorithmPackageError> cannot_settle;
    if (!locked && to_settle && locked.error().kind == platform::LockError::Kind::ReadOnly) {
      // Read-only: a reader's lock, which a read-only descriptor can take.
      cannot_settle = lock_file_error("acquire catalog lock", locked.error());
      // The guard still reports Exclusive, since the in-process lock is held that way;
      // cannot_settle() is what tells the file is held only shared.
      locked = file->lock(platform::LockMode::Shared, deadline);
    }
    bool coordinated = true;
    if (!locked && locked.error().kind == platform::LockError::Kind::Unsupported &&
        (mode == CatalogLockMode::Shared || to_settle)) {
      // Nothing here can keep other processes out: a reader reads what is
      // committed, alone, and says so once.
      uncoordinated_warning().tell(locked.error(), warnings);
      // A read-only refusal recorded above is kept when the shared attempt then meets a file
      // system without locks.
      if (to_settle && !cannot_settle)
        cannot_settle = lock_file_error("acquire catalog lock", locked.error());
      coordinated = false;
      locked = {};
    }
    if (locked) {
      CatalogLockGuard guard(mode, std::move(root_lock), std::move(*file));
      guard.coordinated_ = coordinated;
      guard.cannot_settle_ = std::move(cannot_settle);
      return guard;
    }
    // No guard was made, so the first stage is undone here. Only a busy file becomes StoreBusy,
    // the kind retry_while_store_busy repeats.
    release_in_process(*root_lock, mode);
    if (locked.error().busy()) return std::unexpected(busy());
    return std::unexpected(lock_file_error("acquire catalog lock", locked.error()));
  }

 private:
  static const platform::UncoordinatedWarning& uncoordinated_warning() {
    static const platform::UncoordinatedWarning warning("package store");  // once per process
    return warning;
  }
};

// Carries L2, L5, L6 and L7 (docs/stores.md).
std::expected<CatalogLockGuard, AlgorithmPackageError> lock_catalog(const fs::path& root,
                                                                    std::shared_ptr<StoreRootLock> root_lock,
                                                                    CatalogLockMode mode,
                                                                    const StoreWarnings& warnings) {
  return CatalogLocking::lock(root, std::move(root_lock), mode, false, warnings);
}

std::expected<CatalogLockGuard, AlgorithmPackageError> lock_catalog_shared(
    const fs::path& root, std::shared_ptr<StoreRootLock> root_lock, const StoreWarnings& warnings) {
  return lock_catalog(root, std::move(root_lock), CatalogLockMode::Shared, warnings);
}

std::expected<CatalogLockGuard, AlgorithmPackageError> lock_catalog_exclusive(
    const fs::path& root, std::shared_ptr<StoreRootLock> root_lock) {
  // No warning sink is needed: a plain exclusive request never goes on uncoordinated.
  return lock_catalog(root, std::move(root_lock), CatalogLockMode::Exclusive);
}

std::expected<CatalogLockGuard, AlgorithmPackageError> lock_catalog_to_settle(
    const fs::path& root, std::shared_ptr<StoreRootLock> root_lock, const StoreWarnings& warnings) {
  return CatalogLocking::lock(root, std::move(root_lock), CatalogLockMode::Exclusive, true, warnings);
}

// Carries P17 (docs/stores.md).
AlgorithmPackageError still_busy(AlgorithmPackageError last) {
  // Built before last is moved from. The cast makes the 10.0 read "10" and not "10.000000".
  std::string text =
      last.message() + ": another program is using the algorithm package store and kept it for " +
      std::to_string(static_cast<int>(kStoreBusyRetrySeconds)) + " s; the call may be made again";
  return std::move(last).with_details(std::move(text));
}

std::expected<TransactionActivityLock, AlgorithmPackageError> lock_transaction_activity(
    const fs::path& staging_dir) {
  auto staging = platform::TreeCursor::open(staging_dir);
  if (!staging) return std::unexpected(io_error("open transaction activity lock", staging.error()));
  return lock_transaction_activity(*staging);
}

// Carries L4 and L6 (docs/stores.md).
std::expected<TransactionActivityLock, AlgorithmPackageError> lock_transaction_activity(
    const platform::TreeCursor& staging) {
  auto file = platform::FileLock::open_in(staging, kActivityLockFile);
  if (!file) return std::unexpected(lock_file_error("open transaction activity lock", file.error()));
  // One try, and busy goes out through io_error instead of as StoreBusy, so retry_while_store_busy
  // hands it back without another attempt.
  if (auto locked = file->try_lock(platform::LockMode::Exclusive); !locked) {
    // Busy: another batch owns the folder, which the OS error says.
    if (locked.error().busy())
      return std::unexpected(io_error("lock transaction activity", locked.error().error));
    return std::unexpected(lock_file_error("lock transaction activity", locked.error()));
  }
  return TransactionActivityLock(std::move(*file));
}

}  // namespace movra::packages
