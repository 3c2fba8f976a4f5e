#pragma once

// Handing installed packages to the runtime, listing them, and removing
// them: the runtime compatibility rule, the object identity check, the
// selectors and the leased RuntimePackage, the package list entries and the
// uninstall report. AlgorithmPackageManager runs them (manager.hpp).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "algorithm-packages/catalog/catalog.hpp"
#include "algorithm-packages/errors/errors.hpp"
#include "algorithm-packages/locking/leases.hpp"
#include "algorithm-packages/manager/manager.hpp"

namespace movra::packages {

// The store's own record of a native ABI a runtime adapter accepts: `minor`
// is the lowest package minor it takes. (The algorithm registry keeps its
// own identity type above the store and passes its values down.)
struct AbiIdentity {
  std::string family;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  bool operator==(const AbiIdentity&) const = default;
};

// Neither field: every current package of this platform pair; an id: its
// current version; an id and a version: that version, which must be current.
struct RuntimePackageSelector {
  std::optional<std::string> package_id;
  std::optional<std::string> package_version;
  bool operator==(const RuntimePackageSelector&) const = default;
};

struct RuntimePackage {
  std::string package_id;
  std::string package_version;
  std::filesystem::path path;           // objects/<object digest>
  std::shared_ptr<PackageLease> lease;  // keeps the object from being reclaimed
  bool is_default = false;              // what the id alone selects
};

enum class PackageState : std::uint8_t { Ready = 0, Corrupted = 1, Incompatible = 2 };
// "ready", "corrupted", "incompatible".
[[nodiscard]] std::string_view to_text(PackageState state) noexcept;

struct PackageIssue {
  std::string code;
  std::string message;
  bool operator==(const PackageIssue&) const = default;
};

struct PackageAssessment {
  std::vector<PackageIssue> issues;
  PackageState state = PackageState::Ready;
};

// Ready when the record is for this build's package platform pair and the
// movra_hand 2 ABI (any minor); else incompatible with its one issue.
[[nodiscard]] PackageAssessment check_runtime_compatibility(const CatalogRecord& record);

// The folder still is the record's release: its object digest, then its
// manifest (without compatibility checks) naming the same release. Errors:
// those of the digest and the validation; IntegrityMismatch "package object
// digest does not match the catalog", "package object release identity
// does not match the catalog".
[[nodiscard]] std::expected<void, AlgorithmPackageError> verify_object_identity(
    const std::filesystem::path& folder, const CatalogRecord& record);

// The record's object is intact, compatible and accepted by one supported
// ABI (family and major equal, supported minor <= package minor). Errors:
// IntegrityMismatch "the selected package object is corrupted",
// IncompatiblePackage "the selected package is incompatible with this runtime".
[[nodiscard]] std::expected<void, AlgorithmPackageError> verify_runtime_object(
    const AlgorithmPackageManager& manager, const CatalogRecord& record,
    const std::vector<AbiIdentity>& supported);

// The current record of the id when it is stable and runs here. Errors:
// NoStableCompatibleVersion "no current package version is installed",
// "the current package version is a prerelease"; verify_runtime_object's.
[[nodiscard]] std::expected<CatalogRecord, AlgorithmPackageError> select_current_record(
    const AlgorithmPackageManager& manager, const Catalog& catalog, std::string_view package_id,
    const std::vector<AbiIdentity>& supported);

struct PackageListEntry {
  std::string package_id;
  std::string package_version;
  std::string manifest_digest;
  std::string platform;
  std::string arch;
  AbiIdentity abi;
  PackageState state = PackageState::Ready;
  bool is_default = false;
  std::vector<PackageIssue> issues;
};

// Compact JSON array, keys in field order.
[[nodiscard]] std::string package_list_json(const std::vector<PackageListEntry>& entries);

struct UninstallReport {
  std::string package_id;
  std::string package_version;
  bool object_reclaimed = false;
  std::vector<std::string> maintenance_warnings;
};

// Compact JSON, keys in field order.
[[nodiscard]] std::string uninstall_report_json(const UninstallReport& report);

// No file access. InvalidRequest "the SDK-private skeleton package is not
// managed by the public package store", "package_id must be a valid package
// identifier", "package_version must use canonical SemVer".
[[nodiscard]] std::expected<void, AlgorithmPackageError> validate_uninstall_request(
    std::string_view package_id, std::string_view package_version);

// Whether objects/<digest> exists (links followed) for any of the digests.
[[nodiscard]] bool any_object_present(const std::set<std::string>& digests,
                                      const AlgorithmPackageManager& manager);

}  // namespace movra::packages
