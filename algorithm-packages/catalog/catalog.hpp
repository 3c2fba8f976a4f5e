#pragma once

// The catalog document: what the store has installed. Its file text is
// fixed byte for byte and its payload is sealed by a checksum over a fixed
// compact text, so any process that writes it produces the same bytes and
// any damage or foreign edit of the values is found on reading. None of
// these functions touches the file system.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "algorithm-packages/errors/errors.hpp"
#include "core/json/record.hpp"
#include "core/json/u128.hpp"
#include "core/json/writer.hpp"

namespace movra::packages {

inline constexpr std::uint32_t kCatalogFormatVersion = 1;

// One installed release.
struct ReleaseKey {
  std::string package_id;
  std::string package_version;
  std::string platform;
  std::string arch;
  auto operator<=>(const ReleaseKey&) const = default;
};

// The versions of one slot compete; its greatest is the current release.
struct SlotKey {
  std::string package_id;
  std::string platform;
  std::string arch;
  auto operator<=>(const SlotKey&) const = default;
};

// A plain value; members in the order of their JSON text.
struct CatalogRecord {
  std::string package_id;
  std::string package_version;  // SemVer 2.0.0
  std::string manifest_digest;  // "sha256:" + 64 hex digits
  std::string object_digest;    // 64 hex digits: the folder under "objects"
  std::string platform;
  std::string arch;
  std::string abi_family;
  std::uint32_t abi_version_major = 0;
  std::uint32_t abi_version_minor = 0;
  json::UInt128 installed_at_unix_ms = 0;  // 0 when the clock read before 1970

  [[nodiscard]] ReleaseKey release_key() const { return {package_id, package_version, platform, arch}; }
  [[nodiscard]] SlotKey slot_key() const { return {package_id, platform, arch}; }
  bool operator==(const CatalogRecord&) const = default;
};

struct CatalogPayload {
  std::vector<CatalogRecord> installations;
  bool operator==(const CatalogPayload&) const = default;
};

struct Catalog {
  std::uint32_t format_version = kCatalogFormatVersion;
  std::string payload_sha256;  // "sha256:" + 64 lower-case hex digits of the compact payload
  CatalogPayload payload;
  bool operator==(const Catalog&) const = default;
};

// Ascending by package_id, version (compare_package_versions), platform,
// arch; versions must be valid SemVer (InvariantFailure otherwise).
[[nodiscard]] bool compare_catalog_records(const CatalogRecord& a, const CatalogRecord& b);

// "sha256:" + SHA-256 of the payload's compact text, records in their order.
[[nodiscard]] std::expected<std::string, AlgorithmPackageError> catalog_checksum(
    const CatalogPayload& payload);

// Sorts the records (stably) and sets the checksum; format_version is kept.
// On failure the records are sorted and the old checksum stays.
[[nodiscard]] std::expected<void, AlgorithmPackageError> seal_catalog(Catalog& catalog);

// Version, checksum, then each record in stored order: duplicate release key
// (CatalogInconsistent) before the record rules (CatalogCorrupted). The order
// of records is not judged.
[[nodiscard]] std::expected<void, AlgorithmPackageError> validate_catalog(const Catalog& catalog);

// The file text: 2-space indented, no final line break.
[[nodiscard]] std::expected<std::string, AlgorithmPackageError> encode_catalog(const Catalog& catalog);

// Reads and validates a file text. A text that is no catalog document gives
// CatalogCorrupted with the JSON reader's description and position.
[[nodiscard]] std::expected<Catalog, AlgorithmPackageError> decode_catalog(std::string_view bytes);

// The record form, shared with the transaction journal's retired records.
void write_catalog_record(json::TextWriter& writer, const CatalogRecord& record);
// A record as an object (members in any order, others skipped) or as the
// array of its ten values. `source` is the text `node` was parsed from.
[[nodiscard]] json::Read<CatalogRecord> read_catalog_record(const json::Node& node,
                                                            const json::SourceText& source);

// Whether a record keeps the rules validate_catalog checks after the
// duplicate keys: canonical version, identifier package_id, digest forms.
[[nodiscard]] bool catalog_record_is_valid(const CatalogRecord& record);

}  // namespace movra::packages
