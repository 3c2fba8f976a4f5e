/*
 * Turns a catalog into JSON text and back, and decides whether it is acceptable. On the way out,
 * sealing sorts the records and hashes the compact payload text, and encoding then writes the
 * indented document around that checksum. On the way in, the text is parsed into the structs, the
 * checksum is computed again from the decoded values, and only then are the records judged. Both
 * layouts share one payload writer, so a change there alters checksums as well as file text. Seal
 * after each change of the payload and before encoding, because encoding writes the stored
 * checksum as it stands.
 */
#include "algorithm-packages/catalog/catalog.hpp"

#include <algorithm>
#include <set>

#include "algorithm-packages/semver/semver.hpp"
#include "core/digest/sha256.hpp"
#include "core/text/ascii_identifier.hpp"

namespace movra::packages {
namespace {

using json::assign;
using json::FieldRule;
using json::Node;
using json::Read;
using json::RecordShape;
using json::UnknownMembers;

constexpr std::string_view kChecksumInvalid = "algorithm package catalog checksum is invalid";
constexpr std::string_view kRecordInvalid = "algorithm package catalog record is invalid";
constexpr std::string_view kDuplicateKeys = "algorithm package catalog contains duplicate package keys";
constexpr std::string_view kDigestPrefix = "sha256:";

// The position in this table is the index that read_catalog switches on, so the two must change
// together.
constexpr FieldRule kCatalogFields[] = {
    {"format_version", true}, {"payload_sha256", true}, {"payload", true}};
// Skipped members do not upset the checksum, since it is computed from the decoded values and not
// from the file's own text.
constexpr RecordShape kCatalogShape{"struct Catalog", kCatalogFields, UnknownMembers::Skip, true,
                                    "struct Catalog with 3 elements"};
constexpr FieldRule kPayloadFields[] = {{"installations", true}};
constexpr RecordShape kPayloadShape{"struct CatalogPayload", kPayloadFields, UnknownMembers::Skip, true,
                                    "struct CatalogPayload with 1 element"};
// The order serves twice: read_catalog_record switches on these positions, and the array form of a
// record lists its values in the same order.
constexpr FieldRule kRecordFields[] = {
    {"package_id", true},           {"package_version", true},   {"manifest_digest", true},
    {"object_digest", true},        {"platform", true},          {"arch", true},
    {"abi_family", true},           {"abi_version_major", true}, {"abi_version_minor", true},
    {"installed_at_unix_ms", true},
};
constexpr RecordShape kRecordShape{"struct CatalogRecord", kRecordFields, UnknownMembers::Skip, true,
                                   "struct CatalogRecord with 10 elements"};

AlgorithmPackageError corrupted(std::string_view message) {
  return {AlgorithmPackageErrorKind::CatalogCorrupted, std::string(message)};
}

// Used for both the checksum and the file, which differ only in the writer's layout. A changed key
// or order here would make catalogs already on disk fail their checksum.
void write_payload(json::TextWriter& w, const CatalogPayload& payload) {
  w.begin_object().key("installations").begin_array();
  for (const auto& record : payload.installations) write_catalog_record(w, record);
  w.end_array().end_object();
}

Read<CatalogPayload> read_payload(const Node& node, const json::SourceText& source) {
  CatalogPayload payload;
  auto r = json::read_record(node, kPayloadShape, [&](std::size_t, const Node& v) -> Read<void> {
    return assign(payload.installations,
                  json::read_list(v, [&](const Node& n) { return read_catalog_record(n, source); }));
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return payload;
}

Read<Catalog> read_catalog(const Node& node, const json::SourceText& source) {
  Catalog catalog;
  auto r = json::read_record(node, kCatalogShape, [&](std::size_t i, const Node& v) -> Read<void> {
    switch (i) {
      case 0:
        return assign(catalog.format_version, json::read_u32(v));
      case 1:
        return assign(catalog.payload_sha256, json::read_string(v));
      default:
        return assign(catalog.payload, read_payload(v, source));
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return catalog;
}

// Accepts upper-case digits too, so the digests inside a record may be in either case, unlike the
// payload checksum, which is compared as text.
bool is_hex64(std::string_view text) { return digest::is_sha256_hex(text, false); }

}  // namespace

// The keys follow kRecordFields. Renaming, adding or moving one changes the text that is hashed,
// and with it every checksum of a catalog that holds records.
void write_catalog_record(json::TextWriter& w, const CatalogRecord& r) {
  w.begin_object();
  w.key("package_id").string(r.package_id);
  w.key("package_version").string(r.package_version);
  w.key("manifest_digest").string(r.manifest_digest);
  w.key("object_digest").string(r.object_digest);
  w.key("platform").string(r.platform);
  w.key("arch").string(r.arch);
  w.key("abi_family").string(r.abi_family);
  w.key("abi_version_major").number(static_cast<std::uint64_t>(r.abi_version_major));
  w.key("abi_version_minor").number(static_cast<std::uint64_t>(r.abi_version_minor));
  // Written as a bare JSON number even beyond 64 bits: 2^64 + 1 becomes 18446744073709551617.
  w.key("installed_at_unix_ms").number_u128(r.installed_at_unix_ms);
  w.end_object();
}

Read<CatalogRecord> read_catalog_record(const Node& node, const json::SourceText& source) {
  CatalogRecord rec;
  // Each case number is a position in kRecordFields; the default is position 9, the timestamp, and
  // the only field that needs `source`.
  auto r = json::read_record(node, kRecordShape, [&](std::size_t i, const Node& v) -> Read<void> {
    switch (i) {
      case 0:
        return assign(rec.package_id, json::read_string(v));
      case 1:
        return assign(rec.package_version, json::read_string(v));
      case 2:
        return assign(rec.manifest_digest, json::read_string(v));
      case 3:
        return assign(rec.object_digest, json::read_string(v));
      case 4:
        return assign(rec.platform, json::read_string(v));
      case 5:
        return assign(rec.arch, json::read_string(v));
      case 6:
        return assign(rec.abi_family, json::read_string(v));
      case 7:
        return assign(rec.abi_version_major, json::read_u32(v));
      case 8:
        return assign(rec.abi_version_minor, json::read_u32(v));
      default:
        return assign(rec.installed_at_unix_ms, json::read_u128(v, source));
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return rec;
}

// Judges the version, the package id and the two digests; platform, arch, the ABI fields and the
// timestamp are left alone. The form of object_digest matters beyond the catalog, because the
// store uses it as a folder name: 64 hex digits cannot contain a path separator.
bool catalog_record_is_valid(const CatalogRecord& r) {
  if (!parse_semver(r.package_version)) return false;
  if (!text::is_ascii_identifier(r.package_id)) return false;
  const std::string_view manifest = r.manifest_digest;
  // The full length is 7 + 64 = 71. Checking it first means the part after the prefix is exactly
  // the 64 characters to test.
  if (manifest.size() != kDigestPrefix.size() + 64 || !manifest.starts_with(kDigestPrefix)) return false;
  if (!is_hex64(manifest.substr(kDigestPrefix.size()))) return false;
  return is_hex64(r.object_digest);
}

// A strict "less than" for sorting: two records with the same four fields are not less in either
// direction.
bool compare_catalog_records(const CatalogRecord& a, const CatalogRecord& b) {
  if (a.package_id != b.package_id) return a.package_id < b.package_id;
  // Versions compare by precedence and not as text, so 1.2.0 comes before 1.10.0, although
  // "1.10.0" is the smaller string.
  if (const auto c = compare_package_versions(a.package_version, b.package_version); c != 0) return c < 0;
  if (a.platform != b.platform) return a.platform < b.platform;
  return a.arch < b.arch;
}

std::expected<std::string, AlgorithmPackageError> catalog_checksum(const CatalogPayload& payload) {
  // An empty payload is hashed as {"installations":[]}, whatever the line breaks and indentation
  // of the file.
  json::TextWriter w(json::TextWriter::Layout::Compact);
  write_payload(w, payload);
  return std::string(kDigestPrefix) + digest::sha256_hex(w.text());
}

std::expected<void, AlgorithmPackageError> seal_catalog(Catalog& catalog) {
  // Must come before the checksum, which covers the records in their order. Stable sorting keeps
  // records with equal keys in the order they were given.
  std::stable_sort(catalog.payload.installations.begin(), catalog.payload.installations.end(),
                   compare_catalog_records);
  auto checksum = catalog_checksum(catalog.payload);
  if (!checksum) return std::unexpected(std::move(checksum.error()));
  catalog.payload_sha256 = std::move(*checksum);
  return {};
}

std::expected<void, AlgorithmPackageError> validate_catalog(const Catalog& catalog) {
  // The version lies outside the hashed payload, so the checksum cannot notice a change to it and
  // it needs this test of its own. Both failures share one message.
  if (catalog.format_version != kCatalogFormatVersion) return std::unexpected(corrupted(kChecksumInvalid));
  auto checksum = catalog_checksum(catalog.payload);
  if (!checksum) return std::unexpected(std::move(checksum.error()));
  // A comparison of text: the computed digest is lower-case, so the same digest in upper case is
  // refused.
  if (*checksum != catalog.payload_sha256) return std::unexpected(corrupted(kChecksumInvalid));
  std::set<ReleaseKey> seen;
  for (const auto& record : catalog.payload.installations) {
    // The key leaves out digests, ABI and timestamp, so one release recorded with two different
    // objects is still a duplicate. Versions are compared as text here: 1.2.0-rc.1 and
    // 1.2.0-rc.1+b.7 are two keys.
    if (!seen.insert(record.release_key()).second) {
      return std::unexpected(
          AlgorithmPackageError(AlgorithmPackageErrorKind::CatalogInconsistent, std::string(kDuplicateKeys)));
    }
    if (!catalog_record_is_valid(record)) return std::unexpected(corrupted(kRecordInvalid));
  }
  return {};
}

std::expected<std::string, AlgorithmPackageError> encode_catalog(const Catalog& catalog) {
  json::TextWriter w(json::TextWriter::Layout::Pretty);
  w.begin_object();
  w.key("format_version").number(static_cast<std::uint64_t>(catalog.format_version));
  w.key("payload_sha256").string(catalog.payload_sha256);
  w.key("payload");
  write_payload(w, catalog.payload);
  w.end_object();
  return w.take();
}

std::expected<Catalog, AlgorithmPackageError> decode_catalog(std::string_view bytes) {
  // Built over the same bytes that are parsed below and kept alive until the read is done, because
  // the timestamp reader goes back to it.
  const json::SourceText source(bytes);
  auto catalog = json::read_text(bytes, [&](const Node& root) { return read_catalog(root, source); });
  if (!catalog) return std::unexpected(corrupted(catalog.error().message()));
  // A caller therefore gets either a catalog that passed every rule or an error, never a decoded
  // but unchecked one.
  if (auto valid = validate_catalog(*catalog); !valid) return std::unexpected(std::move(valid.error()));
  return std::move(*catalog);
}

}  // namespace movra::packages
