// Release manifest reading, conversion and digest.
#include "algorithm-packages/package/release_manifest.hpp"

#include <array>
#include <cerrno>
#include <cstddef>
#include <span>

#include "core/digest/sha256.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "platform/file_tree.hpp"

namespace movra::packages {
namespace {

using json::assign;
using json::FieldRule;
using json::Node;
using json::Read;
using json::RecordShape;
using json::UnknownMembers;

// The position in this table is the field number that convert_release_manifest switches on, so a
// reordered row would send values to the wrong member. Adding a row also means changing the count
// in the shape's text below.
constexpr std::array<FieldRule, 10> kManifestFields{{
    {"schema_version", true},
    {"package_id", true},
    {"package_version", true},
    {"platform", true},
    {"architecture", true},
    {"abi_family", true},
    {"abi_version", true},
    {"native_library", true},
    {"resource_root", true},
    {"files", true},
}};
constexpr RecordShape kManifestShape{"struct ReleaseManifestV1", kManifestFields, UnknownMembers::Skip, true,
                                     "struct ReleaseManifestV1 with 10 elements"};

constexpr std::array<FieldRule, 2> kAbiFields{{{"major", true}, {"minor", true}}};
// Refuses unknown members, unlike the manifest and file shapes, which skip them: an extra key
// inside "abi_version" fails the whole manifest.
constexpr RecordShape kAbiShape{"struct ReleaseAbiVersion", kAbiFields, UnknownMembers::Refuse, true,
                                "struct ReleaseAbiVersion with 2 elements"};

constexpr std::array<FieldRule, 3> kFileFields{{{"path", true}, {"size", true}, {"sha256", true}}};
constexpr RecordShape kFileShape{"struct ReleaseManifestFile", kFileFields, UnknownMembers::Skip, true,
                                 "struct ReleaseManifestFile with 3 elements"};

// A path member names a file, so its wrong-kind error says so.
Read<std::string> read_path(const Node& node) {
  // The kind is checked before the value is taken as a string. The text is then copied out, so the
  // record does not depend on the node's lifetime.
  if (!node->is_string()) return std::unexpected(node.invalid_type("path string"));
  return node->get_ref<const std::string&>();
}

Read<ReleaseAbiVersion> read_abi_version(const Node& node) {
  ReleaseAbiVersion abi;
  auto r = json::read_record(node, kAbiShape, [&](std::size_t field, const Node& v) -> Read<void> {
    // Field numbers follow kAbiFields: 0 is major, and the only other one, 1, is minor.
    return assign(field == 0 ? abi.major : abi.minor, json::read_u32(v));
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return abi;
}

// Shared by the syntax, conversion and canonical text failures, so callers see one kind for them
// and tell them apart by the message.
AlgorithmPackageError invalid_release_manifest(std::string message) {
  return AlgorithmPackageError(AlgorithmPackageErrorKind::InvalidManifest, std::move(message));
}

}  // namespace

Read<ReleaseManifestFile> read_release_manifest_file(const Node& node) {
  ReleaseManifestFile file;
  auto r = json::read_record(node, kFileShape, [&](std::size_t field, const Node& v) -> Read<void> {
    // Numbers follow kFileFields, with 2 ("sha256") in the default branch. Only the JSON kinds are
    // checked here; a digest of the wrong length still reads as a string.
    switch (field) {
      case 0:
        return assign(file.path, read_path(v));
      case 1:
        return assign(file.size, json::read_u64(v));
      default:
        return assign(file.sha256, json::read_string(v));
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return file;
}

Read<ReleaseManifestV1> convert_release_manifest(const json::Value& document) {
  // A Node over the value alone carries no positions and no record of
  // repeated keys: a key given twice has already become its last value, as
  // the document and the digest see it.
  return convert_release_manifest(Node(document));
}

// Both overloads end here. The record starts with default values, but a failure returns the error
// alone, so a half-filled record never reaches the caller.
Read<ReleaseManifestV1> convert_release_manifest(const json::Node& root) {
  ReleaseManifestV1 m;
  auto r = json::read_record(root, kManifestShape, [&](std::size_t field, const Node& v) -> Read<void> {
    switch (field) {
      case 0:
        return assign(m.schema_version, json::read_u32(v));
      case 1:
        return assign(m.package_id, json::read_string(v));
      case 2:
        return assign(m.package_version, json::read_string(v));
      case 3:
        return assign(m.platform, json::read_string(v));
      case 4:
        return assign(m.architecture, json::read_string(v));
      case 5:
        return assign(m.abi_family, json::read_string(v));
      case 6:
        return assign(m.abi_version, read_abi_version(v));
      case 7:
        // Read with read_path, as is the resource root, so that a wrong kind is reported as a
        // missing "path string" and not as a plain string.
        return assign(m.native_library, read_path(v));
      case 8:
        return assign(m.resource_root, read_path(v));
      default:
        // Field 9, "files": the entry reader runs on the list's elements, and a bad entry fails
        // the manifest as a whole.
        return assign(m.files, json::read_list(v, read_release_manifest_file));
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return m;
}

std::expected<ReadReleaseManifest, AlgorithmPackageError> parse_release_manifest(std::string_view bytes) {
  // Syntax comes first and conversion second, each with its own message prefix, so the text shows
  // which stage refused the bytes.
  auto parsed = json::parse(bytes);
  if (!parsed)
    return std::unexpected(
        invalid_release_manifest("invalid release manifest JSON: " + parsed.error().message()));
  // The record is converted from a copy; the document stays as parsed for
  // the digest.
  const json::Value copy = *parsed;
  auto manifest = convert_release_manifest(copy);
  if (!manifest)
    return std::unexpected(
        invalid_release_manifest("invalid release manifest: " + manifest.error().message()));
  return ReadReleaseManifest{std::move(*parsed), std::move(*manifest)};
}

std::expected<ReadReleaseManifest, AlgorithmPackageError> read_release_manifest(
    const std::filesystem::path& root) {
  constexpr std::string_view kContext = "read release manifest";
  auto file = platform::ReadFile::open_no_follow(root / kReleaseManifestFileName);
  if (!file) return std::unexpected(io_error(kContext, file.error()));
  // Checked on the opened file and before the first read, so the answer is about the very file
  // that would be read.
  if (file->kind() != platform::EntryKind::File) {
    // No system call failed here, so a code is chosen to let the refusal travel as an ordinary
    // io_error: EISDIR for a folder, EINVAL for other kinds.
    const int code = file->kind() == platform::EntryKind::Directory ? EISDIR : EINVAL;
    return std::unexpected(io_error(kContext, IoFailure::from_os_code(code)));
  }
  // Read until the end rather than trusting the size seen at opening.
  constexpr std::size_t kChunk = 65536;
  std::string bytes;
  std::size_t used = 0;
  for (;;) {
    // Makes room for one more chunk after the bytes already read. With full reads, a 70000-byte
    // file takes 65536, then 4464, then 0 bytes. A short read is fine, since used advances only by
    // what arrived.
    bytes.resize(used + kChunk);
    auto n = file->read(std::as_writable_bytes(std::span(bytes.data() + used, kChunk)));
    if (!n) return std::unexpected(io_error(kContext, n.error()));
    if (*n == 0) break;
    used += *n;
  }
  // Cuts off the unused room, which resize filled with zero bytes; left in place, they would reach
  // the JSON parser as part of the text. An empty file gives an empty string.
  bytes.resize(used);
  return parse_release_manifest(bytes);
}

json::Value normalize_json(const json::Value& document) { return document; }

std::expected<std::string, AlgorithmPackageError> canonical_json(const json::Value& document) {
  auto text = json::to_canonical(normalize_json(document));
  if (!text) return std::unexpected(invalid_release_manifest(std::move(text.error())));
  return std::move(*text);
}

// Hashes the canonical text and not the file's bytes, so two manifests that differ only in
// whitespace or key order share a digest. A document without canonical text gives canonical_json's
// error unchanged.
std::expected<std::string, AlgorithmPackageError> manifest_digest(const json::Value& document) {
  auto text = canonical_json(document);
  if (!text) return std::unexpected(std::move(text.error()));
  return "sha256:" + digest::sha256_hex(*text);
}

}  // namespace movra::packages
