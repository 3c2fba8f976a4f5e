/*
 * Keeps the catalog as two files under a store root, a primary and a backup, and picks current
 * releases out of its records. Loading prefers a valid primary, falls back to the backup only if
 * the objects on disk agree with it, and rewrites a copy whose bytes differ from the encoder's
 * text. Saving takes two calls: the primary is written first and returns its text, which is then
 * given to the backup writer so that both files hold the same bytes. The selection functions at
 * the end work on records alone and touch no files.
 */
#include "algorithm-packages/catalog_store/catalog_store.hpp"

#include <cerrno>

#include "algorithm-packages/atomic/atomic_write.hpp"
#include "algorithm-packages/objects/object_digest.hpp"
#include "algorithm-packages/semver/semver.hpp"
#include "platform/foreign_trees.hpp"

namespace movra::packages {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNeitherValid = "neither algorithm package catalog copy is valid and complete";
constexpr std::string_view kMissingFromNonEmpty =
    "both algorithm package catalog copies are missing from a non-empty store";

AlgorithmPackageError corrupted(std::string_view message) {
  return {AlgorithmPackageErrorKind::CatalogCorrupted, std::string(message)};
}

// Reads regular files only and does not follow a link in the file's place. The kind is asked of
// the opened file and not of the path, so it describes what will actually be read.
std::expected<std::string, platform::IoError> read_file(const fs::path& path) {
  auto file = platform::ReadFile::open_no_follow(path);
  if (!file) return std::unexpected(file.error());
  if (file->kind() == platform::EntryKind::Directory)
    return std::unexpected(platform::IoError{EISDIR, "read file"});
  if (file->kind() != platform::EntryKind::File)
    return std::unexpected(platform::IoError{EINVAL, "read file"});
  return file->read_to_end();
}

std::expected<void, AlgorithmPackageError> write_copy(const fs::path& root, std::string_view name,
                                                      std::string_view text) {
  auto written = atomic_write(root / name, text);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};  // a durability warning is not worth reporting from a load
}

// Both copies missing: a store that holds nothing but locks, leases, cache,
// trash and empty objects/staging folders is new; anything else means its
// catalog was lost, and an empty catalog would hide installed packages.
std::expected<bool, AlgorithmPackageError> store_is_empty(const fs::path& root) {
  auto listed = platform::list_directory(root);
  if (!listed) return std::unexpected(io_error("inspect catalog-less store", listed.error()));
  for (const auto& entry : *listed) {
    const std::string& name = entry.name;
    if (name == "locks" || name == "cache" || name == "leases" || name == kTrashFolder) continue;
    // A name outside the known ones counts as content, even a stray file. Locks with an empty
    // objects folder make a new store; a single entry inside objects does not.
    if (name != kObjectsFolder && name != kStagingFolder) return false;
    auto inner = platform::list_directory(root / name);
    if (!inner) return std::unexpected(io_error("inspect catalog-less managed state", inner.error()));
    if (!inner->empty()) return false;
  }
  return true;
}

// The names atomic_temporary_name gives the two copies' temporaries.
bool is_catalog_temporary(std::string_view name) {
  // Looks only at both ends of the name; the id in between is not checked.
  return name.starts_with(".catalog") && name.ends_with(".tmp");
}

// Recomputes the digest of each recorded object from its folder, so the cost grows with the
// installed data. A missing folder, a link in its place and a failed computation all count as a
// mismatch. A catalog without records matches at once.
bool objects_match(const fs::path& root, const Catalog& catalog) {
  for (const auto& record : catalog.payload.installations) {
    const fs::path object = root / kObjectsFolder / record.object_digest;
    const auto kind = platform::entry_kind_if_present(object, platform::LinkRule::NoFollow);
    if (!kind || *kind != platform::EntryKind::Directory) return false;
    const auto digest = compute_object_digest(object);
    if (!digest || *digest != record.object_digest) return false;
  }
  return true;
}

// Both versions must be valid SemVer, which holds for records of a validated catalog.
bool version_less(const CatalogRecord& a, const CatalogRecord& b) {
  return compare_package_versions(a.package_version, b.package_version) < 0;
}

}  // namespace

std::expected<std::optional<std::string>, AlgorithmPackageError> read_optional_file(
    const fs::path& path, std::string_view context) {
  auto bytes = read_file(path);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  // Only ENOENT means absent. A permission error, or a directory in the file's place, stays an
  // error, so a catalog that cannot be read is not taken for one that does not exist.
  if (bytes.error().code == ENOENT) return std::optional<std::string>();
  return std::unexpected(io_error(context, bytes.error()));
}

// store_is_empty counts a leftover temporary as content. If the very first write of a new store
// was cut off, load_catalog would refuse that store until this has run. Errors are dropped, both
// from the listing and from each removal.
void remove_catalog_temporaries(const fs::path& root) {
  auto listed = platform::list_directory(root);
  if (!listed) return;
  for (const auto& entry : *listed) {
    if (entry.kind == platform::EntryKind::Directory || !is_catalog_temporary(entry.name)) continue;
    (void)platform::remove_file(root / entry.name);
  }
}

// Carries P9 (docs/stores.md).
std::expected<Catalog, AlgorithmPackageError> load_catalog(const fs::path& root) {
  // Both copies are read before anything is decided. An error other than absence ends the load,
  // even when the other copy could be used.
  auto primary_text = read_optional_file(root / kPrimaryCatalogFile, "read primary catalog");
  if (!primary_text) return std::unexpected(std::move(primary_text.error()));
  auto backup_text = read_optional_file(root / kBackupCatalogFile, "read backup catalog");
  if (!backup_text) return std::unexpected(std::move(backup_text.error()));

  if (!*primary_text && !*backup_text) {
    auto empty = store_is_empty(root);
    if (!empty) return std::unexpected(std::move(empty.error()));
    if (!*empty) return std::unexpected(corrupted(kMissingFromNonEmpty));
    Catalog catalog;
    if (auto sealed = seal_catalog(catalog); !sealed) return std::unexpected(std::move(sealed.error()));
    auto text = encode_catalog(catalog);
    if (!text) return std::unexpected(std::move(text.error()));
    // If the backup write below fails, the load fails, but the next one finds a valid primary and
    // writes the backup from it.
    if (auto r = write_copy(root, kPrimaryCatalogFile, *text); !r)
      return std::unexpected(std::move(r.error()));
    if (auto r = write_copy(root, kBackupCatalogFile, *text); !r)
      return std::unexpected(std::move(r.error()));
    return catalog;
  }

  // The reason for a decoding failure is dropped here: a damaged copy is treated like an absent
  // one, and the other copy decides.
  std::optional<Catalog> primary;
  if (*primary_text) {
    if (auto decoded = decode_catalog(**primary_text)) primary = std::move(*decoded);
  }
  std::optional<Catalog> backup;
  if (*backup_text) {
    if (auto decoded = decode_catalog(**backup_text)) backup = std::move(*decoded);
  }

  if (primary) {
    // A file can be valid and still differ from the encoder's text, for example by extra members
    // or other spacing. Encoding again gives the text both copies are brought to.
    auto text = encode_catalog(*primary);
    if (!text) return std::unexpected(std::move(text.error()));
    if (**primary_text != *text) {
      if (auto r = write_copy(root, kPrimaryCatalogFile, *text); !r)
        return std::unexpected(std::move(r.error()));
    }
    // A valid backup with the same catalog always encodes to the same text,
    // so comparing the texts covers every case of a stale backup.
    if (!*backup_text || **backup_text != *text) {
      if (auto r = write_copy(root, kBackupCatalogFile, *text); !r)
        return std::unexpected(std::move(r.error()));
    }
    return std::move(*primary);
  }
  if (backup) {
    // The backup can lag behind the primary, as a failed backup write does not fail a save. It is
    // therefore accepted only if each object it records is on disk with the recorded digest.
    if (!objects_match(root, *backup)) return std::unexpected(corrupted(kNeitherValid));
    auto text = encode_catalog(*backup);
    if (!text) return std::unexpected(std::move(text.error()));
    // The primary is restored first, while the backup that was just read is still in place should
    // this write fail.
    if (auto r = write_copy(root, kPrimaryCatalogFile, *text); !r)
      return std::unexpected(std::move(r.error()));
    if (**backup_text != *text) {
      if (auto r = write_copy(root, kBackupCatalogFile, *text); !r)
        return std::unexpected(std::move(r.error()));
    }
    return std::move(*backup);
  }
  return std::unexpected(corrupted(kNeitherValid));
}

// A strict read without fallback or repair: here an absent primary is an error.
std::expected<Catalog, AlgorithmPackageError> read_primary_catalog(const fs::path& root) {
  auto text = read_file(root / kPrimaryCatalogFile);
  if (!text) return std::unexpected(io_error("read catalog", text.error()));
  return decode_catalog(*text);
}

// Absence gives an empty optional, but a damaged backup is an error, whereas load_catalog passes
// over it.
std::expected<std::optional<Catalog>, AlgorithmPackageError> read_backup_catalog(const fs::path& root) {
  auto text = read_optional_file(root / kBackupCatalogFile, "read backup catalog");
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<Catalog>();
  auto decoded = decode_catalog(**text);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::optional<Catalog>(std::move(*decoded));
}

// Carries P1 (docs/stores.md).
std::expected<PrimaryWrite, AlgorithmPackageError> write_primary_catalog(
    const fs::path& root, const Catalog& catalog, const std::function<void()>& before_rename) {
  // Comes before any write, so a catalog that was changed and not sealed again fails its checksum
  // and the file on disk stays as it was.
  if (auto valid = validate_catalog(catalog); !valid) return std::unexpected(std::move(valid.error()));
  auto text = encode_catalog(catalog);
  if (!text) return std::unexpected(std::move(text.error()));
  auto written = atomic_write(root / kPrimaryCatalogFile, *text, before_rename);
  if (!written) return std::unexpected(std::move(written.error()));
  // Hands the exact text back, so the backup can be written without encoding again.
  PrimaryWrite out{std::move(*text), {}};
  // A warning means the new primary is already in place, so it travels with a successful result.
  if (written->warning) out.warnings.push_back("catalog primary durability warning: " + *written->warning);
  return out;
}

// Carries P1 (docs/stores.md).
std::vector<std::string> write_backup_catalog(const fs::path& root, std::string_view text) {
  // Failure comes back as text and not as an error, because load_catalog later brings an outdated
  // backup level with a valid primary.
  auto written = atomic_write(root / kBackupCatalogFile, text);
  if (!written) return {"catalog backup synchronization deferred: " + written.error().message()};
  if (written->warning) return {"catalog backup durability warning: " + *written->warning};
  return {};
}

std::optional<CatalogRecord> find_current_record(const std::vector<CatalogRecord>& records,
                                                 std::string_view package_id, std::string_view platform,
                                                 std::string_view arch) {
  // Points into `records`; the winner is copied only on return, and no match gives an empty
  // optional.
  const CatalogRecord* best = nullptr;
  for (const auto& r : records) {
    if (r.package_id != package_id || r.platform != platform || r.arch != arch) continue;
    // "Not less" lets a later record win when two versions compare equal. For 1.2.0, 1.10.0, 1.3.0
    // the choice moves to 1.10.0 and stays there.
    if (best == nullptr || !version_less(r, *best)) best = &r;
  }
  return best ? std::optional<CatalogRecord>(*best) : std::nullopt;
}

std::vector<CatalogRecord> current_records_by_slot(const std::vector<CatalogRecord>& records) {
  // Holds pointers into `records`, which must not change meanwhile. The map's order makes the
  // result ascend by package_id, platform and arch, whatever the input order.
  std::map<SlotKey, const CatalogRecord*> slots;
  for (const auto& r : records) {
    auto [at, inserted] = slots.emplace(r.slot_key(), &r);
    // Replaces only on a strictly greater version, so on a tie the first record stays, unlike in
    // find_current_record.
    if (!inserted && version_less(*at->second, r)) at->second = &r;
  }
  std::vector<CatalogRecord> out;
  out.reserve(slots.size());
  for (const auto& [slot, record] : slots) out.push_back(*record);
  return out;
}

std::map<std::string, std::string> highest_stable_versions(const std::vector<CatalogRecord>& records) {
  std::map<std::string, std::string> out;
  for (const auto& r : records) {
    const auto version = parse_semver(r.package_version);
    // Pre-releases and versions that do not parse are skipped: 1.1.0 wins over 1.2.0-rc.1, and a
    // package with nothing but pre-releases gets no entry.
    if (!version || !version->pre_release.empty()) continue;
    // Keyed by package_id alone, so releases for different platforms and architectures compete for
    // one entry.
    auto [at, inserted] = out.emplace(r.package_id, r.package_version);
    if (!inserted && compare_package_versions(at->second, r.package_version) < 0)
      at->second = r.package_version;
  }
  return out;
}

}  // namespace movra::packages
