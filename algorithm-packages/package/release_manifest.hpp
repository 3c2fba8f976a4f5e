#pragma once

// The release manifest of a package, "RELEASE_MANIFEST.json": how its text
// becomes a JSON document and a typed record, and the manifest digest the
// catalog keeps. The digest is taken over the document as parsed (members the
// record passes over included), never over the record, so a manifest cannot
// be altered in a member this SDK ignores without the digest changing.
// Nothing here writes to the package tree. Thread-safe: no shared state.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "algorithm-packages/errors/errors.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"

namespace movra::packages {

inline constexpr std::string_view kReleaseManifestFileName = "RELEASE_MANIFEST.json";

struct ReleaseAbiVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  bool operator==(const ReleaseAbiVersion&) const = default;
};

// One file whose size and digest the store checks. `path` is the JSON
// string unchanged (separators not converted, nothing resolved): the path
// rules of validation judge the text itself.
struct ReleaseManifestFile {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;  // 64 hex digits, either case, no prefix (checked by validation)
  bool operator==(const ReleaseManifestFile&) const = default;
};

// One entry of "files": an object whose "path", "size" and "sha256" are
// required (other members skipped; a member given twice refused when the
// node comes from a text read with locations), or an array of exactly these
// three ("struct ReleaseManifestFile with 3 elements"). The one reader of an
// entry, for the store and for the integrity check before loading.
[[nodiscard]] json::Read<ReleaseManifestFile> read_release_manifest_file(const json::Node& node);

// Members in declaration order, the order of the array form and of the
// missing-field search.
struct ReleaseManifestV1 {
  std::uint32_t schema_version = 0;
  std::string package_id;
  std::string package_version;
  std::string platform;
  std::string architecture;
  std::string abi_family;
  ReleaseAbiVersion abi_version;
  std::string native_library;  // relative to the package root, text unchanged
  std::string resource_root;   // relative to the package root, text unchanged
  std::vector<ReleaseManifestFile> files;
  bool operator==(const ReleaseManifestV1&) const = default;
};

// A read manifest: the document as parsed, which the digest is taken over,
// and the record converted from a copy of it.
struct ReadReleaseManifest {
  json::Value document;
  ReleaseManifestV1 manifest;
};

// Converts a document into the record: members visited in byte order of
// their keys, then the first missing field in declaration order; unknown
// members are passed over except in `abi_version`. The error's text is the
// detail that follows "invalid release manifest: " (no position: the
// document is a value, not a text).
[[nodiscard]] json::Read<ReleaseManifestV1> convert_release_manifest(const json::Value& document);
// The same over a node of a text read with locations: errors carry their
// position and a member given twice is refused.
[[nodiscard]] json::Read<ReleaseManifestV1> convert_release_manifest(const json::Node& root);

// Parses manifest bytes and converts them. InvalidManifest with
// "invalid release manifest JSON: {syntax fault at line/column}" or
// "invalid release manifest: {conversion detail}".
[[nodiscard]] std::expected<ReadReleaseManifest, AlgorithmPackageError> parse_release_manifest(
    std::string_view bytes);

// Reads <root>/RELEASE_MANIFEST.json whole and parses it. The file is opened
// without following a link and must be a regular file, so a FIFO planted
// under the name cannot block the reader; a failure is io_error with
// "read release manifest".
[[nodiscard]] std::expected<ReadReleaseManifest, AlgorithmPackageError> read_release_manifest(
    const std::filesystem::path& root);

// The document with every object in byte order of its keys and every number
// of its kind kept. The value type keeps objects in that order already, so
// this is a deep copy; it stays a named step so the digest's input is
// stated where it is built.
[[nodiscard]] json::Value normalize_json(const json::Value& document);

// The canonical text of the normalized document (json::to_canonical). A
// document parsed from text never fails; a document built in code with a
// string that is not UTF-8 fails with InvalidManifest and the writer's text.
[[nodiscard]] std::expected<std::string, AlgorithmPackageError> canonical_json(const json::Value& document);

// "sha256:" + 64 lower-case hex digits of the canonical text (71 characters).
[[nodiscard]] std::expected<std::string, AlgorithmPackageError> manifest_digest(const json::Value& document);

}  // namespace movra::packages
