#pragma once

// The catalog's two copies, "catalog.json" (primary) and
// "catalog.backup.json" (backup). Writers replace the primary first and the
// backup second, so after a crash the copies may differ or one may be
// damaged; load_catalog decides which one counts and repairs the other.
// Callers hold the catalog lock: exclusive around anything that may write.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "algorithm-packages/catalog/catalog.hpp"
#include "algorithm-packages/errors/errors.hpp"
#include "algorithm-packages/store_folders/store_folders.hpp"

namespace movra::packages {

inline constexpr std::string_view kPrimaryCatalogFile = "catalog.json";
inline constexpr std::string_view kBackupCatalogFile = "catalog.backup.json";

// The file's bytes; nullopt when it does not exist; io_error(context) for
// any other failure. Links are not followed.
[[nodiscard]] std::expected<std::optional<std::string>, AlgorithmPackageError> read_optional_file(
    const std::filesystem::path& path, std::string_view context);

// The authoritative, repairing load: a valid primary wins and both copies
// are brought to its canonical text; a valid backup is trusted only when
// every record's object re-hashes to its digest; two missing copies start an
// empty catalog only in an empty store. Errors: CatalogCorrupted "neither
// algorithm package catalog copy is valid and complete" or "both algorithm
// package catalog copies are missing from a non-empty store"; io_error
// "read primary catalog", "read backup catalog", "inspect catalog-less
// store", "inspect catalog-less managed state"; atomic_write's errors.
[[nodiscard]] std::expected<Catalog, AlgorithmPackageError> load_catalog(const std::filesystem::path& root);

// Removes the temporaries of catalog writes (".catalog*.tmp" in the store
// root) that a writer killed before its rename left. Only a holder of the
// exclusive catalog lock may call it: no writer of its own is then between
// write and rename. Best effort: what cannot be removed stays for the next
// opening.
void remove_catalog_temporaries(const std::filesystem::path& root);

// The primary alone, never repaired. A missing file is io_error "read catalog".
[[nodiscard]] std::expected<Catalog, AlgorithmPackageError> read_primary_catalog(
    const std::filesystem::path& root);
// The backup alone; nullopt when it does not exist.
[[nodiscard]] std::expected<std::optional<Catalog>, AlgorithmPackageError> read_backup_catalog(
    const std::filesystem::path& root);

struct PrimaryWrite {
  std::string text;                   // the encoded catalog written, for the backup
  std::vector<std::string> warnings;  // "catalog primary durability warning: ..."
};
// Validates, encodes and atomically writes the primary; `before_rename` runs
// once its temporary is on disk.
[[nodiscard]] std::expected<PrimaryWrite, AlgorithmPackageError> write_primary_catalog(
    const std::filesystem::path& root, const Catalog& catalog,
    const std::function<void()>& before_rename = {});
// Writes `text` (the primary's) as the backup. Never fails: a failure is the
// warning "catalog backup synchronization deferred: ...", repaired by the
// next load_catalog.
[[nodiscard]] std::vector<std::string> write_backup_catalog(const std::filesystem::path& root,
                                                            std::string_view text);

// The slot's greatest version; a later record wins a tie. Prereleases count.
[[nodiscard]] std::optional<CatalogRecord> find_current_record(const std::vector<CatalogRecord>& records,
                                                               std::string_view package_id,
                                                               std::string_view platform,
                                                               std::string_view arch);
// One record per slot, the greatest version (a tie keeps the earlier), in
// slot order (package_id, platform, arch bytewise).
[[nodiscard]] std::vector<CatalogRecord> current_records_by_slot(const std::vector<CatalogRecord>& records);
// Per package_id, the greatest version without a pre-release part; records
// whose version does not parse are skipped.
[[nodiscard]] std::map<std::string, std::string> highest_stable_versions(
    const std::vector<CatalogRecord>& records);

}  // namespace movra::packages
