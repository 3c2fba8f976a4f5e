#pragma once

// The install transaction's values: the report an install returns, the
// selection of one release per package slot, and the promotion context.
// AlgorithmPackageManager::install_* run the transaction (manager.hpp).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "algorithm-packages/errors/errors.hpp"
#include "algorithm-packages/journal/journal.hpp"
#include "algorithm-packages/manager/input.hpp"
#include "algorithm-packages/package/validation.hpp"

namespace movra::packages {

enum class InstallStatus : std::uint8_t { Installed = 0, AlreadyInstalled = 1 };
// "installed", "already_installed".
[[nodiscard]] std::string_view to_text(InstallStatus status) noexcept;

struct InstalledPackageReport {
  std::string package_id;
  std::string package_version;
  std::string platform;
  std::string arch;
  std::string manifest_digest;
  InstallStatus status = InstallStatus::Installed;
  bool operator==(const InstalledPackageReport&) const = default;
};

struct InstallReport {
  std::string batch_id;
  std::vector<InstalledPackageReport> packages;  // in selection order
  std::vector<std::string> maintenance_warnings;
};

// Compact JSON, keys in field order.
[[nodiscard]] std::string install_report_json(const InstallReport& report);

// One winner per package slot (its greatest version, the first input of
// that version), slots and then winners ordered by package_id, version
// text, platform, arch bytewise. Error: ReleaseConflict "the batch contains
// one selected package version with different content".
[[nodiscard]] std::expected<std::vector<VerifiedPackage>, AlgorithmPackageError> select_batch_candidates(
    std::vector<VerifiedPackage> candidates);

// What promote_batch works on.
struct PromotionContext {
  std::filesystem::path staging;
  std::vector<VerifiedPackage> candidates;  // selected, in selection order
  TransactionJournal journal;
  std::string batch_id;
};

}  // namespace movra::packages
