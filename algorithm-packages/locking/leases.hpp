#pragma once

// Package leases: a shared lock on "leases/<lease name>.lock" that keeps an
// installed release's files from being reclaimed while a runtime package of
// it is in use. The file lock tells other processes; the per-process
// registry tells this process's own recovery pass that a lease is alive.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "algorithm-packages/catalog/catalog.hpp"
#include "algorithm-packages/errors/errors.hpp"
#include "algorithm-packages/store_folders/store_folders.hpp"
#include "platform/file_lock.hpp"

namespace movra::packages {

// SHA-256 of package_id, version, platform and arch, each followed by one 0
// byte, as 64 lower-case hex digits. The 0 bytes keep ("ab", "c") and
// ("a", "bc") apart.
[[nodiscard]] std::string lease_name(const CatalogRecord& record);
// <root>/leases/<lease name>.lock
[[nodiscard]] std::filesystem::path lease_file_path(const std::filesystem::path& root,
                                                    const CatalogRecord& record);

// Makes "leases" in the root when missing and opens or creates the record's
// lease file, unlocked, both reached from the root's handle without
// following a link. Errors: a "leases" that is a link or not a folder (the
// store folder refusal of store_folders.hpp); io_error "create lease
// directory" or "open package lease".
[[nodiscard]] std::expected<platform::FileLock, AlgorithmPackageError> open_lease_file(
    const std::filesystem::path& root, const CatalogRecord& record);

// A held lease, shared by reference between a runtime package and its copies.
// Its last reference unregisters it and unlocks the file.
class PackageLease {
 public:
  PackageLease(std::filesystem::path path, std::optional<platform::FileLock> file) noexcept
      : path_(std::move(path)), file_(std::move(file)) {}
  ~PackageLease();
  PackageLease(const PackageLease&) = delete;
  PackageLease& operator=(const PackageLease&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<platform::FileLock> file_;  // none: a lease of this process alone
};

// Counts one more holder of `path` in this process and wraps the file,
// which already holds its shared lock. Thread-safe.
// `locked` none: the lease keeps this process's own recovery off the
// object and tells no other process.
[[nodiscard]] std::shared_ptr<PackageLease> register_lease(std::optional<platform::FileLock> locked,
                                                           std::filesystem::path path);

// Opens the record's lease file, takes the shared lock once and registers
// it. Errors: those of open_lease_file; StoreBusy "the package lease is
// busy" while somebody holds it exclusively; io_error "lock package lease".
// Where the file system keeps no locks, the lease is this process's alone:
// no process can settle the store there (that takes the exclusive catalog
// lock), so none reclaims the object. On a store this process may only read
// (`may_write` false) nothing is made: an existing lease file is locked
// shared through its read-only descriptor, which keeps the object from
// whoever may write the store; where there is none, which a process that
// may write makes before it locks it, the lease is this process's alone.
[[nodiscard]] std::expected<std::shared_ptr<PackageLease>, AlgorithmPackageError> acquire_package_lease(
    const std::filesystem::path& root, const CatalogRecord& record, bool may_write = true);

// Whether some PackageLease of the record is alive in this process.
[[nodiscard]] bool lease_is_held(const std::filesystem::path& root, const CatalogRecord& record);
// The number of live PackageLease values of `path` in this process.
[[nodiscard]] std::size_t lease_holder_count(const std::filesystem::path& path);

}  // namespace movra::packages
