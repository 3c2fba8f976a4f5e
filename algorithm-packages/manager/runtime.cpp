/*
 * Turns the primary catalog's records into packages a runtime may load, and into a listing.
 * Acquisition runs in two passes under one shared catalog lock: selectors are first resolved to
 * release keys, then each key's object is rehashed, checked against its record and leased.
 * Current-release selection and the final check both go through the same verification, so a
 * package picked by id meets the same conditions as one picked by exact version, except that
 * selection by id also refuses prereleases. Listing judges records alone and never opens an object
 * folder; its result is what the JSON writer prints.
 */
#include "algorithm-packages/manager/runtime.hpp"

#include <map>
#include <system_error>

#include "algorithm-packages/catalog_store/catalog_store.hpp"
#include "algorithm-packages/locking/store_locks.hpp"
#include "algorithm-packages/objects/object_digest.hpp"
#include "algorithm-packages/package/validation.hpp"
#include "algorithm-packages/semver/semver.hpp"
#include "core/json/writer.hpp"
#include "platform/platform_info.hpp"

namespace movra::packages {
namespace {

namespace fs = std::filesystem;
using Kind = AlgorithmPackageErrorKind;

// Stands for every failed identity check, including a folder that could not be hashed or a
// manifest that did not validate, because object_identity_holds drops the underlying error.
AlgorithmPackageError corrupted() {
  return {Kind::IntegrityMismatch, "the selected package object is corrupted"};
}
AlgorithmPackageError incompatible() {
  return {Kind::IncompatiblePackage, "the selected package is incompatible with this runtime"};
}

// Compares the ABI minor for equality too: this asks whether two records describe the same
// release, not whether one can stand in for the other.
bool same_identity(const CatalogRecord& a, const CatalogRecord& b) {
  return a.package_id == b.package_id && a.package_version == b.package_version &&
         a.manifest_digest == b.manifest_digest && a.object_digest == b.object_digest &&
         a.platform == b.platform && a.arch == b.arch && a.abi_family == b.abi_family &&
         a.abi_version_major == b.abi_version_major && a.abi_version_minor == b.abi_version_minor;
}

// The result points into `records`, so it is valid only while that vector lives and is not
// modified. Null when no record has the key.
const CatalogRecord* find_release(const std::vector<CatalogRecord>& records, const ReleaseKey& key) {
  for (const auto& r : records) {
    if (r.release_key() == key) return &r;
  }
  return nullptr;
}

bool object_identity_holds(const fs::path& root, const CatalogRecord& record) {
  return verify_object_identity(root / kObjectsFolder / record.object_digest, record).has_value();
}

// Declared ahead because the public wrappers below call these two before their definitions, which
// stand in the second unnamed namespace.
std::expected<void, AlgorithmPackageError> verify_runtime_object_in(
    const AlgorithmPackageManager& manager, const CatalogRecord& record,
    const std::vector<AbiIdentity>& supported);

std::expected<CatalogRecord, AlgorithmPackageError> select_current_record_in(
    const AlgorithmPackageManager& manager, const Catalog& catalog, std::string_view package_id,
    const std::vector<AbiIdentity>& supported);

}  // namespace

std::string_view to_text(PackageState state) noexcept {
  switch (state) {
    case PackageState::Ready:
      return "ready";
    case PackageState::Corrupted:
      return "corrupted";
    case PackageState::Incompatible:
      return "incompatible";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new state is left out.
  return "";
}

// Looks at the record alone: platform, architecture, ABI family and major. The ABI minor is left
// out on purpose of this answer, since it depends on the caller's supported list, which
// verify_runtime_object_in compares. The empty assessment must therefore mean Ready, the one state
// that function lets through.
PackageAssessment check_runtime_compatibility(const CatalogRecord& record) {
  if (record.platform == platform::kPackagePlatform && record.arch == platform::kPackageArchitecture &&
      record.abi_family == kSupportedAbiFamily && record.abi_version_major == kSupportedAbiMajor) {
    return {};
  }
  return {{{"incompatible", "package is not compatible with this SDK runtime"}}, PackageState::Incompatible};
}

std::expected<void, AlgorithmPackageError> verify_object_identity(const fs::path& folder,
                                                                  const CatalogRecord& record) {
  // The digest comes first: it ties the folder's content to the catalog before anything in its
  // manifest is relied on.
  auto digest = compute_object_digest(folder);
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (*digest != record.object_digest) {
    return std::unexpected(
        AlgorithmPackageError(Kind::IntegrityMismatch, "package object digest does not match the catalog"));
  }
  // A matching digest proves only that the tree is the one the record names. The record's other
  // fields could still disagree with it, for example a package_version of 1.3.0 over a manifest
  // saying 1.2.0, so the manifest is read back and compared.
  auto validated = validate_release_manifest(folder, false);
  if (!validated) return std::unexpected(std::move(validated.error()));
  if (!same_identity(validated->record, record)) {
    return std::unexpected(AlgorithmPackageError(
        Kind::IntegrityMismatch, "package object release identity does not match the catalog"));
  }
  return {};
}

std::expected<void, AlgorithmPackageError> verify_runtime_object(const AlgorithmPackageManager& manager,
                                                                 const CatalogRecord& record,
                                                                 const std::vector<AbiIdentity>& supported) {
  return verify_runtime_object_in(manager, record, supported);
}

std::expected<CatalogRecord, AlgorithmPackageError> select_current_record(
    const AlgorithmPackageManager& manager, const Catalog& catalog, std::string_view package_id,
    const std::vector<AbiIdentity>& supported) {
  return select_current_record_in(manager, catalog, package_id, supported);
}

namespace {

std::expected<void, AlgorithmPackageError> verify_runtime_object_in(
    const AlgorithmPackageManager& manager, const CatalogRecord& record,
    const std::vector<AbiIdentity>& supported) {
  // Identity is checked before compatibility, so an object that is both damaged and incompatible
  // is reported as corrupted. This rehashes the whole object on each call.
  if (!object_identity_holds(manager.root(), record)) {
    return std::unexpected(corrupted());
  }
  if (check_runtime_compatibility(record).state != PackageState::Ready)
    return std::unexpected(incompatible());
  // One matching entry is enough, and its minor is a lower bound: an entry with major 1, minor 2
  // accepts a record of 1.2 or 1.5 and refuses 1.1 and 2.2. An empty list accepts nothing.
  for (const auto& abi : supported) {
    if (abi.family == record.abi_family && abi.major == record.abi_version_major &&
        abi.minor <= record.abi_version_minor) {
      return {};
    }
  }
  return std::unexpected(incompatible());
}

std::expected<CatalogRecord, AlgorithmPackageError> select_current_record_in(
    const AlgorithmPackageManager& manager, const Catalog& catalog, std::string_view package_id,
    const std::vector<AbiIdentity>& supported) {
  // Only the current record is considered. When it turns out to be a prerelease, damaged or
  // incompatible, the caller gets the error and no other installed version is tried.
  auto current = find_current_record(catalog.payload.installations, package_id, platform::kPackagePlatform,
                                     platform::kPackageArchitecture);
  if (!current) {
    return std::unexpected(
        AlgorithmPackageError(Kind::NoStableCompatibleVersion, "no current package version is installed"));
  }
  const auto version = parse_semver(current->package_version);
  // A version that does not parse is refused here as well, with the prerelease text.
  if (!version || !version->pre_release.empty()) {
    return std::unexpected(AlgorithmPackageError(Kind::NoStableCompatibleVersion,
                                                 "the current package version is a prerelease"));
  }
  if (auto verified = verify_runtime_object_in(manager, *current, supported); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  return std::move(*current);
}

}  // namespace

std::expected<std::vector<RuntimePackage>, AlgorithmPackageError>
AlgorithmPackageManager::acquire_runtime_packages(const std::vector<RuntimePackageSelector>& selectors,
                                                  const std::vector<AbiIdentity>& supported) const {
  // Held until the function returns, so the recovery pass, which needs the exclusive lock, cannot
  // move an object between its check and its lease. Afterwards the lease alone keeps a retired
  // object in place.
  auto guard = lock_catalog_shared(root_, root_lock_, warnings_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto catalog = read_primary_catalog(root_);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  const auto& records = catalog->payload.installations;

  // Being a set, it folds repeated choices: an id named twice, or both by name and by the selector
  // for everything, yields one package and one lease. No lease is taken until all selectors have
  // resolved.
  std::set<ReleaseKey> chosen;  // bytewise over the four texts
  for (const auto& selector : selectors) {
    if (!selector.package_id) {
      if (selector.package_version) {
        return std::unexpected(
            AlgorithmPackageError(Kind::InvalidManifest, "a package version selector requires a package id"));
      }
      // Gathered as a set, so an id with several records for this platform pair is tried once.
      std::set<std::string> ids;
      for (const auto& r : records) {
        if (r.platform == platform::kPackagePlatform && r.arch == platform::kPackageArchitecture)
          ids.insert(r.package_id);
      }
      // A selector without an id takes whatever is usable: a package that fails selection is
      // passed over silently, whereas naming the same id makes that failure the result of the
      // whole call.
      for (const auto& id : ids) {
        if (auto record = select_current_record_in(*this, *catalog, id, supported))
          chosen.insert(record->release_key());
      }
      continue;
    }
    if (!selector.package_version) {
      auto record = select_current_record_in(*this, *catalog, *selector.package_id, supported);
      if (!record) return std::unexpected(std::move(record.error()));
      chosen.insert(record->release_key());
      continue;
    }
    // An exact version must equal the current one; an older release still in the catalog is not
    // offered. No prerelease test applies, so a current 2.0.0-rc.1 can be had by naming it. Its
    // object is checked in the loop below.
    auto current = find_current_record(records, *selector.package_id, platform::kPackagePlatform,
                                       platform::kPackageArchitecture);
    if (!current || current->package_version != *selector.package_version) {
      return std::unexpected(AlgorithmPackageError(Kind::PackageVersionNotInstalled,
                                                   "the requested package version is not current"));
    }
    chosen.insert(current->release_key());
  }

  // Dropped on any failure below, with every lease taken so far.
  std::vector<RuntimePackage> packages;
  for (const auto& key : chosen) {
    // Never null: each key was taken from a record of this same catalog, which does not change
    // while the lock is held.
    const CatalogRecord& record = *find_release(records, key);
    if (auto verified = verify_runtime_object_in(*this, record, supported); !verified) {
      return std::unexpected(std::move(verified.error()));
    }
    auto lease = acquire_package_lease(root_, record, guard->lock_file_writable());
    if (!lease) return std::unexpected(std::move(lease.error()));
    // Asks whether selection by id alone would give this release. A failure here is not an error,
    // it only makes is_default false, as for a prerelease that was requested by its exact version.
    // The call hashes the object once more.
    const auto selected = select_current_record_in(*this, *catalog, record.package_id, supported);
    const bool is_default = selected && selected->release_key() == key;
    packages.push_back({record.package_id, record.package_version,
                        root_ / kObjectsFolder / record.object_digest, std::move(*lease), is_default});
  }
  return packages;
}

std::expected<std::vector<PackageListEntry>, AlgorithmPackageError> AlgorithmPackageManager::list() const {
  auto guard = lock_catalog_shared(root_, root_lock_, warnings_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto catalog = read_primary_catalog(root_);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  const auto current = current_records_by_slot(catalog->payload.installations);
  // Runs parallel to `current`, one assessment per index; the last loop relies on that.
  std::vector<PackageAssessment> assessments;
  std::vector<CatalogRecord> ready;
  for (const auto& r : current) {
    // No object is hashed here, so a listing never reports Corrupted: a package with a damaged
    // object still shows as ready and fails only when it is acquired.
    assessments.push_back(check_runtime_compatibility(r));
    if (assessments.back().state == PackageState::Ready) ready.push_back(r);
  }
  // Computed from compatible records only, so an incompatible one cannot take the default mark
  // away from a version that can run.
  const auto defaults = highest_stable_versions(ready);
  std::vector<PackageListEntry> entries;
  for (std::size_t i = 0; i < current.size(); ++i) {
    const auto& r = current[i];
    const auto found = defaults.find(r.package_id);
    entries.push_back({r.package_id, r.package_version, r.manifest_digest, r.platform, r.arch,
                       AbiIdentity{r.abi_family, r.abi_version_major, r.abi_version_minor},
                       assessments[i].state, found != defaults.end() && found->second == r.package_version,
                       std::move(assessments[i].issues)});
  }
  return entries;
}

// Keys appear in the order written here, and no entries give an empty array. A ready entry from
// list() carries an empty "issues" array rather than lacking the key.
std::string package_list_json(const std::vector<PackageListEntry>& entries) {
  json::TextWriter w;
  w.begin_array();
  for (const auto& e : entries) {
    w.begin_object()
        .key("package_id")
        .string(e.package_id)
        .key("package_version")
        .string(e.package_version)
        .key("manifest_digest")
        .string(e.manifest_digest)
        .key("platform")
        .string(e.platform)
        .key("arch")
        .string(e.arch)
        .key("abi")
        .begin_object()
        .key("family")
        .string(e.abi.family)
        .key("major")
        .number(std::uint64_t{e.abi.major})
        .key("minor")
        .number(std::uint64_t{e.abi.minor})
        .end_object()
        .key("state")
        .string(to_text(e.state))
        .key("is_default")
        .boolean(e.is_default)
        .key("issues")
        .begin_array();
    for (const auto& issue : e.issues) {
      w.begin_object().key("code").string(issue.code).key("message").string(issue.message).end_object();
    }
    w.end_array().end_object();
  }
  w.end_array();
  return w.take();
}

}  // namespace movra::packages
