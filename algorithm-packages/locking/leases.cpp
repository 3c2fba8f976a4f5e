/*
 * Keeps an installed package marked as in use while someone holds a lease on it. A lease has two
 * halves: a count in a process-wide registry, keyed by the lease file's path, and, where possible,
 * a shared lock on that file. acquire_package_lease gets the lock and passes it to register_lease,
 * which adds the count; the PackageLease destructor undoes both under the registry's mutex. The
 * holder queries look at the count, so they do not see other processes.
 */
#include "algorithm-packages/locking/leases.hpp"

#include <cerrno>
#include <map>
#include <mutex>

#include "algorithm-packages/locking/store_locks.hpp"
#include "core/digest/sha256.hpp"

namespace movra::packages {
namespace {

namespace fs = std::filesystem;

class RuntimeLeaseRegistry {
 public:
  static RuntimeLeaseRegistry& instance() {
    static RuntimeLeaseRegistry registry;
    return registry;
  }
  std::mutex mutex;
  // Keys compare as path text, so queries must build the path from the same spelling of root.
  std::map<fs::path, std::size_t> holders;
};

}  // namespace

// A zero byte ends each field, so that "ab" with "c" and "a" with "bc" hash differently. The
// digests are not hashed: records that differ only there share a lease file.
std::string lease_name(const CatalogRecord& record) {
  digest::Sha256 hash;
  // The explicit length is needed; from the literal alone the view would be empty.
  const std::string_view zero("\0", 1);
  for (const std::string* text :
       {&record.package_id, &record.package_version, &record.platform, &record.arch}) {
    hash.update(*text);
    hash.update(zero);
  }
  return hash.finish_hex();
}

fs::path lease_file_path(const fs::path& root, const CatalogRecord& record) {
  return root / kLeasesFolder / (lease_name(record) + ".lock");
}

// Carries L4 (docs/stores.md).
std::expected<platform::FileLock, AlgorithmPackageError> open_lease_file(const fs::path& root,
                                                                         const CatalogRecord& record) {
  auto folder = enter_store_folders(root, {kLeasesFolder}, true);
  if (!folder) return std::unexpected(store_folder_error(folder.error(), "create lease directory"));
  auto file = platform::FileLock::open_in(*folder, lease_name(record) + ".lock");
  if (!file) return std::unexpected(lock_file_error("open package lease", file.error()));
  return std::move(*file);
}

PackageLease::~PackageLease() {
  auto& registry = RuntimeLeaseRegistry::instance();
  std::lock_guard guard(registry.mutex);
  if (const auto found = registry.holders.find(path_); found != registry.holders.end()) {
    // Two leases on one package give a count of 2: the first release leaves 1, the second erases
    // the entry.
    if (found->second < 2) {
      registry.holders.erase(found);
    } else {
      --found->second;
    }
  }
  // Under the mutex, so a recovery pass that finds no holder also finds the
  // file unlocked by us.
  if (file_) file_->unlock();
}

std::shared_ptr<PackageLease> register_lease(std::optional<platform::FileLock> locked, fs::path path) {
  auto lease = std::make_shared<PackageLease>(std::move(path), std::move(locked));
  auto& registry = RuntimeLeaseRegistry::instance();
  std::lock_guard guard(registry.mutex);
  ++registry.holders[lease->path()];
  return lease;
}

// Carries L6 and P16 (docs/stores.md).
std::expected<std::shared_ptr<PackageLease>, AlgorithmPackageError> acquire_package_lease(
    const fs::path& root, const CatalogRecord& record, bool may_write) {
  auto file = [&]() -> std::expected<std::optional<platform::FileLock>, AlgorithmPackageError> {
    if (may_write) return open_lease_file(root, record);
    auto folder = open_store_folder(root, {kLeasesFolder}, "open package lease");
    if (!folder) return std::unexpected(std::move(folder.error()));
    // Without a leases folder there is no file to lock; the lease is still registered and counts
    // within this process.
    if (!*folder) return std::nullopt;
    auto opened = platform::FileLock::open_in(**folder, lease_name(record) + ".lock");
    if (!opened && opened.error().kind == platform::LockError::Kind::Failed &&
        opened.error().error.code == ENOENT)
      return std::nullopt;  // not made by a reader
    if (!opened) return std::unexpected(lock_file_error("open package lease", opened.error()));
    return std::move(*opened);
  }();
  if (!file) return std::unexpected(std::move(file.error()));
  if (!*file) return register_lease(std::nullopt, lease_file_path(root, record));
  if (auto locked = (*file)->try_lock(platform::LockMode::Shared); !locked) {
    // Where locking is unsupported the package can still be used; the lease is counted without a
    // lock.
    if (locked.error().kind == platform::LockError::Kind::Unsupported)
      return register_lease(std::nullopt, lease_file_path(root, record));
    // Shared locks coexist, so a busy answer means that somebody holds the file exclusively.
    if (locked.error().busy()) {
      return std::unexpected(
          AlgorithmPackageError(AlgorithmPackageErrorKind::StoreBusy, "the package lease is busy"));
    }
    return std::unexpected(lock_file_error("lock package lease", locked.error()));
  }
  return register_lease(std::move(*file), lease_file_path(root, record));
}

bool lease_is_held(const fs::path& root, const CatalogRecord& record) {
  return lease_holder_count(lease_file_path(root, record)) > 0;
}

std::size_t lease_holder_count(const fs::path& path) {
  auto& registry = RuntimeLeaseRegistry::instance();
  std::lock_guard guard(registry.mutex);
  // Looked up with find, because operator[] would add an entry with a zero count.
  const auto found = registry.holders.find(path);
  return found == registry.holders.end() ? 0 : found->second;
}

}  // namespace movra::packages
