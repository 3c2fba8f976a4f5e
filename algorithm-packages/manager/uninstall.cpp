/*
 * Removes an installed package from the catalog and reports what became of its objects. After the
 * request is validated, a transaction is started, and a commit step under the exclusive catalog
 * lock splits the records into kept and retired ones and writes the new catalog. Only then, with
 * the catalog lock and the activity lock released, do store maintenance and the emptying of the
 * trash run. Before the commit a failure is the caller's error; after it, trouble in the cleanup
 * ends up as a warning in the report.
 */
#include <system_error>

#include "algorithm-packages/catalog_store/catalog_store.hpp"
#include "algorithm-packages/journal/journal.hpp"
#include "algorithm-packages/locking/store_locks.hpp"
#include "algorithm-packages/manager/recovery.hpp"
#include "algorithm-packages/manager/runtime.hpp"
#include "algorithm-packages/manager/transaction.hpp"
#include "algorithm-packages/manager/trash.hpp"
#include "algorithm-packages/package/validation.hpp"
#include "algorithm-packages/semver/semver.hpp"
#include "core/json/writer.hpp"
#include "core/text/ascii_identifier.hpp"
#include "platform/platform_info.hpp"

namespace movra::packages {
namespace {

namespace fs = std::filesystem;
using Kind = AlgorithmPackageErrorKind;

}  // namespace

std::string uninstall_report_json(const UninstallReport& report) {
  json::TextWriter w;
  w.begin_object()
      .key("package_id")
      .string(report.package_id)
      .key("package_version")
      .string(report.package_version)
      .key("object_reclaimed")
      .boolean(report.object_reclaimed)
      .key("maintenance_warnings")
      .begin_array();
  for (const auto& warning : report.maintenance_warnings) w.string(warning);
  w.end_array().end_object();
  return w.take();
}

std::expected<void, AlgorithmPackageError> validate_uninstall_request(std::string_view package_id,
                                                                      std::string_view package_version) {
  if (package_id == kPrivateSkeletonPackageId) {
    return std::unexpected(AlgorithmPackageError(
        Kind::InvalidRequest, "the SDK-private skeleton package is not managed by the public package store"));
  }
  if (!text::is_ascii_identifier(package_id)) {
    return std::unexpected(
        AlgorithmPackageError(Kind::InvalidRequest, "package_id must be a valid package identifier"));
  }
  // The round trip refuses text that parses but prints differently. Uninstall later compares
  // package_version with the catalog record as plain text, so a second spelling of the same
  // version would not match.
  const auto version = parse_semver(package_version);
  if (!version || version->to_string() != package_version) {
    return std::unexpected(
        AlgorithmPackageError(Kind::InvalidRequest, "package_version must use canonical SemVer"));
  }
  return {};
}

// True as soon as one digest still has an entry under the objects folder; an empty set gives
// false. The error_code overload keeps a failed lookup from throwing.
bool any_object_present(const std::set<std::string>& digests, const AlgorithmPackageManager& manager) {
  for (const auto& digest : digests) {
    std::error_code ec;
    if (fs::exists(manager.root() / kObjectsFolder / digest, ec) && !ec) return true;
  }
  return false;
}

std::expected<UninstallReport, AlgorithmPackageError> AlgorithmPackageManager::uninstall(
    std::string_view package_id, std::string_view package_version) const {
  if (auto valid = validate_uninstall_request(package_id, package_version); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // No subfolders are asked for: uninstall stages no package files and needs the batch folder only
  // for its journal and activity lock.
  auto started = start_transaction(*this, "create uninstall staging", {});
  if (!started) return std::unexpected(std::move(started.error()));
  // These three are references into `started`, which must stay alive and unmoved until the
  // function ends.
  const fs::path& staging = started->staging;
  std::optional<TransactionActivityLock>& activity = started->activity;
  TransactionJournal& journal = started->journal;

  UninstallReport report{std::string(package_id), std::string(package_version), false, {}};
  // Kept outside the lambda because the retired records are moved into the commit, while their
  // digests are needed again after maintenance. Records that share an object collapse into one
  // digest.
  std::set<std::string> retired_digests;
  // A lambda so that the catalog guard is released on each way out. The failure path below calls
  // trash_batch_staging, which takes the same exclusive lock itself.
  auto commit = [&]() -> std::expected<void, AlgorithmPackageError> {
    auto guard = lock_catalog_exclusive(root_, root_lock_);
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto catalog = load_catalog(root_);
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    if (auto recovered = recover_interrupted_transactions(*this, *catalog, staging); !recovered) {
      return std::unexpected(std::move(recovered.error()));
    }
    const std::string_view platform = platform::kPackagePlatform;
    const std::string_view arch = platform::kPackageArchitecture;
    const auto current = find_current_record(catalog->payload.installations, package_id, platform, arch);
    if (!current) {
      return std::unexpected(AlgorithmPackageError(Kind::PackageVersionNotInstalled,
                                                   "the requested package version is not installed"));
    }
    if (current->package_version != package_version) {
      return std::unexpected(AlgorithmPackageError(Kind::PackageVersionNotInstalled,
                                                   "the requested package version is not current"));
    }
    std::vector<CatalogRecord> kept;
    std::vector<CatalogRecord> retired;
    for (auto& r : catalog->payload.installations) {
      // The version is not compared here, so older records of the package go with the current one.
      // With 1.0.0 and a current 2.0.0 in the catalog, uninstalling 2.0.0 retires both; records
      // for another platform or architecture are kept.
      const bool retire = r.package_id == package_id && r.platform == platform && r.arch == arch;
      (retire ? retired : kept).push_back(std::move(r));
    }
    catalog->payload.installations = std::move(kept);
    for (const auto& r : retired) retired_digests.insert(r.object_digest);

    journal.state = TransactionState::Promoting;
    if (auto written = write_transaction(journal, staging); !written)
      return std::unexpected(std::move(written.error()));
    store_pause_point("journal_promoting");
    auto committed = commit_transaction(root_, staging, journal, std::move(retired), *catalog);
    if (!committed) return std::unexpected(std::move(committed.error()));
    report.maintenance_warnings = std::move(*committed);
    return {};
  };
  // The activity lock is let go before the staging folder is moved away. Results of the cleanup
  // are dropped so that the caller gets the error that stopped the commit.
  if (auto committed = commit(); !committed) {
    activity.reset();
    (void)trash_batch_staging(*this, staging);
    (void)empty_trash(*this);
    return std::unexpected(std::move(committed.error()));
  }
  activity.reset();
  if (auto maintained = run_store_maintenance(*this); !maintained) {
    report.maintenance_warnings.push_back("package cleanup deferred: " + maintained.error().message());
  }
  // Asked after maintenance has had its chance to clear the objects. Only the objects folder is
  // looked at, so an object that has moved to the trash counts as reclaimed even while its bytes
  // wait there.
  report.object_reclaimed = !any_object_present(retired_digests, *this);
  for (auto& warning : empty_trash(*this)) report.maintenance_warnings.push_back(std::move(warning));
  store_pause_point("trash_emptied");
  return report;
}

}  // namespace movra::packages
