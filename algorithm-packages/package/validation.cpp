// Release manifest validation, in the order of its steps.
#include "algorithm-packages/package/validation.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "algorithm-packages/objects/object_digest.hpp"
#include "algorithm-packages/package/release_manifest.hpp"
#include "algorithm-packages/semver/semver.hpp"
#include "algorithm-packages/zip/path_rules.hpp"
#include "core/digest/sha256.hpp"
#include "core/text/ascii_case.hpp"
#include "core/text/ascii_identifier.hpp"
#include "core/text/debug_quote.hpp"
#include "platform/clock.hpp"
#include "platform/foreign_trees.hpp"
#include "platform/platform_info.hpp"

namespace movra::packages {
namespace {

namespace fs = std::filesystem;

// Decides whether an extracted package tree matches its release manifest and, if it does, builds
// the catalog record for it. Control enters at locate_release_manifest, which picks the package
// root and rebases the extraction's file list onto it, or directly at validate_release_manifest.
// The latter checks the manifest's own fields, then each declared file against its size and
// SHA-256, then the runtime folders against the set of declared paths that the previous step
// filled. Both digests and the record come last, so they exist only for a tree that passed.
// Failures travel back as std::expected errors, and the first one ends the run.
AlgorithmPackageError fault(AlgorithmPackageErrorKind kind, std::string message) {
  return AlgorithmPackageError(kind, std::move(message));
}

AlgorithmPackageError invalid_archive(std::string message) {
  return fault(AlgorithmPackageErrorKind::InvalidArchive, std::move(message));
}
AlgorithmPackageError invalid_manifest(std::string message) {
  return fault(AlgorithmPackageErrorKind::InvalidManifest, std::move(message));
}
AlgorithmPackageError integrity_mismatch(std::string message) {
  return fault(AlgorithmPackageErrorKind::IntegrityMismatch, std::move(message));
}
AlgorithmPackageError incompatible(std::string message) {
  return fault(AlgorithmPackageErrorKind::IncompatiblePackage, std::move(message));
}

// Copies each piece into an owned string, because path_components hands out views and the result
// is kept in sets and edited after the call.
PathComponents components_of(std::string_view path) {
  PathComponents out;
  for (const std::string_view c : zip::path_components(path)) out.emplace_back(c);
  return out;
}

// The components of a path found on disk, without the empty and "."
// components a joined path may carry.
PathComponents disk_components(const fs::path& path) {
  // Splitting is purely textual: "/tmp//x/./pkg/" gives "/", "tmp", "x", "pkg". A ".." stays as a
  // component and links are not resolved, so two paths compare well only when built from the same
  // prefix.
  PathComponents out;
  for (const fs::path& part : path) {
    const std::string& text = part.native();
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

// The error_code overload keeps a missing or unreadable path from throwing; it simply counts as
// "not a regular file".
bool is_regular_file_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_directory_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::uint64_t unix_ms_now() {
  const std::int64_t ns = platform::wall_clock_unix_ns();
  // A clock before 1970 yields 0, since casting a negative value to unsigned would give a huge
  // time. The division drops the fraction: 1,999,999 ns becomes 1 ms.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns / 1'000'000);
}

fs::path joined(fs::path path, const std::vector<std::string>& folders, const std::string& name) {
  for (const std::string& folder : folders) path /= folder;
  return path / name;
}

std::expected<IntegrityDigest, AlgorithmPackageError> hash_integrity(platform::ReadFile& file) {
  constexpr std::string_view kContext = "read integrity file";
  // The kind is taken from the open handle, before the first read, so a FIFO or a directory ends
  // as an EINVAL I/O error instead of blocking or giving a digest.
  if (file.kind() != platform::EntryKind::File) {
    return std::unexpected(io_error(kContext, IoFailure::from_os_code(EINVAL)));
  }
  std::vector<std::byte> buffer(65536);
  digest::Sha256 sha;
  std::uint64_t size = 0;
  for (;;) {
    auto n = file.read(buffer);
    if (!n) return std::unexpected(io_error(kContext, n.error()));
    // A read of zero bytes is the end of the file. An empty file therefore leaves with size 0 and
    // the SHA-256 of no input.
    if (*n == 0) break;
    sha.update(std::span<const std::byte>(buffer.data(), *n));
    const auto add = static_cast<std::uint64_t>(*n);
    // The room left is compared before adding, because unsigned addition would wrap: with 10 left
    // below the maximum, a 65,536-byte read pins the size at the maximum instead of restarting
    // near zero.
    size = size > std::numeric_limits<std::uint64_t>::max() - add ? std::numeric_limits<std::uint64_t>::max()
                                                                  : size + add;
  }
  return IntegrityDigest{size, sha.finish_hex()};
}

// One declared integrity file. `registry` and `declared` are the
// manifest's, shared by all its entries.
std::expected<void, AlgorithmPackageError> check_declared_file(platform::TreeCursor& root,
                                                               const ReleaseManifestFile& file,
                                                               const zip::WrittenFiles& written,
                                                               zip::PathAliasRegistry& registry,
                                                               std::set<PathComponents>& declared) {
  if (auto ok = zip::check_contained_relative_path("integrity file", file.path); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  PathComponents components = components_of(file.path);
  // The manifest cannot list itself, as writing its own hash into it would change that hash. Only
  // the root-level name counts: "sub/RELEASE_MANIFEST.json" has two components and is treated like
  // other files.
  const bool is_self = components.size() == 1 && components[0] == kReleaseManifestFileName;
  if (is_self)
    return std::unexpected(invalid_manifest("manifest contains a duplicate or self integrity path"));
  // Two kinds of failure come back here: an error is passed on as it is, while a plain false is
  // reported below as a duplicate path.
  auto unaliased = zip::register_path_aliases(file.path, registry);
  if (!unaliased) return std::unexpected(std::move(unaliased.error()));
  // The insert does two jobs: it detects a path already listed, and it fills the set that
  // validate_release_manifest later compares with the runtime files.
  if (!*unaliased || !declared.insert(components).second) {
    return std::unexpected(invalid_manifest("manifest contains a duplicate or self integrity path"));
  }

  std::expected<IntegrityDigest, AlgorithmPackageError> digest;
  // The lookup uses components below the package root, so the caller must have removed any
  // top-level folder first. With an empty map, as by default, every declared file is read from
  // disk.
  if (const auto made = written.find(components); made != written.end()) {
    // A regular file its extraction just wrote: the bytes were hashed on
    // their way to the disk.
    digest = IntegrityDigest{made->second.size, made->second.sha256};
  } else {
    // Reached from the root's handle, never through a link.
    const std::string name = components.back();
    // What remains is the parent folder: "lib/x/a.so" becomes {"lib", "x"} with "a.so" in name.
    // The set of declared paths already holds its own full copy.
    components.pop_back();
    std::expected<std::optional<platform::EntryKind>, platform::IoError> kind = std::nullopt;
    if (auto at = root.go_to(components); at) {
      kind = root.kind_of(name);
    } else {
      kind = std::unexpected(at.error());
    }
    // A parent that cannot be entered, a failed lookup and an absent entry all end as the same
    // "missing" mismatch. I/O errors are reported as such only from the opening onwards.
    if (!kind || !kind->has_value())
      return std::unexpected(integrity_mismatch("a declared integrity file is missing"));
    // Tested before opening, so links and special files get an integrity error here;
    // hash_integrity then tests the kind again on the handle actually opened.
    if (**kind != platform::EntryKind::File) {
      return std::unexpected(integrity_mismatch("a declared integrity path is not a regular file"));
    }
    auto opened = root.open_file(name);
    if (!opened) return std::unexpected(io_error("read integrity file", opened.error()));
    digest = hash_integrity(*opened);
  }
  if (!digest) return std::unexpected(std::move(digest.error()));
  // A malformed hash in the manifest counts as a mismatch, not as an invalid manifest. The
  // computed digest is lower case, so the final comparison disregards letter case.
  if (digest->size != file.size || !digest::is_sha256_hex(file.sha256, false) ||
      !text::equal_ignoring_ascii_case(file.sha256, digest->sha256)) {
    return std::unexpected(integrity_mismatch("a declared integrity file differs from its manifest"));
  }
  return {};
}

}  // namespace

std::expected<void, AlgorithmPackageError> collect_release_manifests(const fs::path& folder,
                                                                     std::vector<fs::path>& found) {
  auto cursor = platform::TreeCursor::open(folder);
  if (!cursor) return std::unexpected(io_error("scan extracted package", cursor.error()));
  auto walked = platform::walk_tree(
      *cursor, [&](const std::vector<std::string>& folders, const platform::DirectoryEntry& entry) {
        if (entry.kind == platform::EntryKind::File && entry.name == kReleaseManifestFileName)
          found.push_back(joined(folder, folders, entry.name));
        // For a folder, true means descend, so manifests are found at every depth and a second one
        // deep in the tree still counts against the package.
        return true;
      });
  if (!walked) return std::unexpected(io_error("scan extracted package", walked.error()));
  return {};
}

std::expected<VerifiedPackage, AlgorithmPackageError> locate_release_manifest(const fs::path& extraction,
                                                                              zip::WrittenFiles written) {
  std::vector<fs::path> manifests;
  if (auto r = collect_release_manifests(extraction, manifests); !r)
    return std::unexpected(std::move(r.error()));
  // Both none and several are refused before a root is chosen, so the steps below never have to
  // pick between candidates.
  if (manifests.size() != 1) {
    return std::unexpected(invalid_archive("ZIP must contain exactly one package release manifest"));
  }
  // Here the extraction folder is itself the package root, so the paths in written already fit and
  // pass unchanged.
  if (is_regular_file_following_links(extraction / kReleaseManifestFileName)) {
    return validate_release_manifest(extraction, true, written);
  }
  auto entries = platform::list_directory(extraction);
  if (!entries) return std::unexpected(io_error("scan extracted package", entries.error()));
  // The folder must stand alone: "pkg" beside a "notes.txt" is refused at the end of the function.
  // A manifest two levels down, as in "a/b", passes this test but fails the next one.
  if (entries->size() == 1 && entries->front().kind == platform::EntryKind::Directory) {
    const fs::path top = extraction / entries->front().name;
    if (!is_regular_file_following_links(top / kReleaseManifestFileName)) {
      return std::unexpected(invalid_archive("ZIP contains no package release manifest"));
    }
    // The written files by their paths below the package root instead.
    zip::WrittenFiles below_top;
    while (!written.empty()) {
      auto node = written.extract(written.begin());
      // Entries outside the top folder are dropped, and so is a path of one component, which would
      // become empty once its first part is removed.
      if (node.key().size() < 2 || node.key().front() != entries->front().name) continue;
      // The node handle allows the key to be edited in place without copying the digest: {"pkg",
      // "lib", "a.so"} becomes {"lib", "a.so"}. All kept keys lose the same first part, so they
      // stay distinct and no insert collides.
      node.key().erase(node.key().begin());
      below_top.insert(std::move(node));
    }
    return validate_release_manifest(top, true, below_top);
  }
  return std::unexpected(
      invalid_archive("ZIP must contain a manifest at root or one unique top-level package directory"));
}

std::expected<VerifiedPackage, AlgorithmPackageError> validate_release_manifest(
    fs::path root, bool check_compatibility, const zip::WrittenFiles& written) {
  // The manifest, read and parsed.
  auto read = read_release_manifest(root);
  if (!read) return std::unexpected(std::move(read.error()));
  // A reference into read, which must therefore stay alive and unmoved until the record is filled;
  // its document is needed for the digest as well.
  const ReleaseManifestV1& m = read->manifest;

  // Identity.
  if (m.schema_version != 1 || !text::is_ascii_identifier(m.package_id)) {
    return std::unexpected(invalid_manifest("unsupported release manifest identity"));
  }
  if (m.package_id == kPrivateSkeletonPackageId) {
    return std::unexpected(
        invalid_manifest("the SDK-private skeleton package is not accepted by public package management"));
  }

  // The version exactly as SemVer prints it.
  auto version = read_semver(m.package_version);
  if (!version) return std::unexpected(invalid_manifest("invalid package SemVer: " + version.error()));
  // Printing the parsed version and comparing it with the text leaves one spelling per version,
  // which matters because the record stores the string as written.
  if (version->to_string() != m.package_version) {
    return std::unexpected(invalid_manifest("package_version must use canonical SemVer"));
  }

  // The platform layer's pair, the one the algorithms side compares too.
  if (check_compatibility &&
      (m.platform != platform::kPackagePlatform || m.architecture != platform::kPackageArchitecture)) {
    return std::unexpected(incompatible("package platform or architecture is incompatible with this SDK"));
  }

  // ABI.
  if (!text::is_ascii_identifier(m.abi_family)) {
    return std::unexpected(invalid_manifest("manifest ABI family is invalid"));
  }
  // Only family and major decide: with major 2 supported, 2.0 and 2.7 both pass and 3.0 is
  // refused.
  if (check_compatibility &&
      (m.abi_family != kSupportedAbiFamily || m.abi_version.major != kSupportedAbiMajor)) {
    return std::unexpected(incompatible(
        "package ABI " + bounded_escaped(m.abi_family) + " " + std::to_string(m.abi_version.major) + "." +
        std::to_string(m.abi_version.minor) + " is not supported by this SDK"));
  }

  // The runtime roots.
  if (auto ok = zip::check_contained_relative_path("native library", m.native_library); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = zip::check_contained_relative_path("resource root", m.resource_root); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Links are followed here, so this proves presence only. A link standing in the library's place
  // is refused later, when its folder is walked.
  if (!is_regular_file_following_links(root / m.native_library) ||
      !is_directory_following_links(root / m.resource_root)) {
    return std::unexpected(integrity_mismatch("required runtime roots are incomplete"));
  }

  // The declared files, in the order of the document.
  zip::PathAliasRegistry registry;
  std::set<PathComponents> declared;
  auto tree = platform::TreeCursor::open(root);
  if (!tree) return std::unexpected(io_error("read integrity file", tree.error()));
  for (const ReleaseManifestFile& file : m.files) {
    if (auto ok = check_declared_file(*tree, file, written, registry, declared); !ok)
      return std::unexpected(std::move(ok.error()));
  }

  // Every runtime file is declared. The native library's own folder
  // counts one level deep; the resource root at every depth.
  PathComponents native_folder = components_of(m.native_library);
  // Cannot meet an empty list: the path was accepted above and names an existing regular file, so
  // it has at least one component.
  native_folder.pop_back();
  std::string native_parent;
  // Rebuilds the parent as text: "lib/arm/x.so" gives "lib/arm". A library directly in the root
  // gives an empty string, which collect_runtime_files takes as the root itself.
  for (const std::string& c : native_folder) native_parent += (native_parent.empty() ? "" : "/") + c;
  auto runtime = collect_runtime_files(root, native_parent, false);
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  auto resources = collect_runtime_files(root, m.resource_root, true);
  if (!resources) return std::unexpected(std::move(resources.error()));
  // The two sets may overlap, for example when the library lies inside the resource root; a file
  // found twice is kept once.
  runtime->merge(*resources);
  // The reverse of the loop over m.files: that one proved that declared files exist and match,
  // this one that files present in the runtime folders are declared.
  for (const PathComponents& file : *runtime) {
    if (!declared.contains(file)) {
      return std::unexpected(
          integrity_mismatch("manifest does not declare every required runtime integrity file"));
    }
  }

  // The manifest's digest, over the document as parsed, unknown members included.
  auto manifest = manifest_digest(read->document);
  if (!manifest) return std::unexpected(std::move(manifest.error()));

  // The tree's digest, and the catalog record.
  auto object = compute_object_digest(root);
  if (!object) return std::unexpected(std::move(object.error()));
  CatalogRecord record;
  record.package_id = m.package_id;
  record.package_version = m.package_version;
  record.manifest_digest = std::move(*manifest);
  record.object_digest = std::move(*object);
  record.platform = m.platform;
  record.arch = m.architecture;
  record.abi_family = m.abi_family;
  record.abi_version_major = m.abi_version.major;
  record.abi_version_minor = m.abi_version.minor;
  record.installed_at_unix_ms = unix_ms_now();
  // root is moved only now, since the checks and the object digest above still read it.
  return VerifiedPackage{std::move(root), std::move(record)};
}

std::expected<RuntimeFileSet, AlgorithmPackageError> collect_runtime_files(const fs::path& root,
                                                                           std::string_view relative_folder,
                                                                           bool recursive) {
  RuntimeFileSet files;
  const fs::path folder = relative_folder.empty() ? root : root / relative_folder;
  if (auto r = check_runtime_tree(root, folder, recursive, files); !r)
    return std::unexpected(std::move(r.error()));
  return files;
}

std::expected<void, AlgorithmPackageError> check_runtime_tree(const fs::path& root, const fs::path& folder,
                                                              bool recursive, RuntimeFileSet& files) {
  auto cursor = platform::TreeCursor::open(folder);
  if (!cursor) return std::unexpected(io_error("inspect runtime directory", cursor.error()));
  // The prefix that is cut from each file's path. folder must be spelled with the same root in
  // front, as collect_runtime_files does by joining onto it.
  const PathComponents root_parts = disk_components(root);
  // The callback can return only a bool, so a refusal is carried out of the walk through this
  // variable.
  std::optional<AlgorithmPackageError> refused;
  auto walked = platform::walk_tree(
      *cursor, [&](const std::vector<std::string>& folders, const platform::DirectoryEntry& entry) {
        // Returning false skips an entry but does not stop the walk, so the remaining entries are
        // passed over here and the first refusal stands.
        if (refused) return false;
        switch (entry.kind) {
          case platform::EntryKind::Symlink:
            refused = integrity_mismatch("runtime tree contains a symbolic link");
            return false;
          case platform::EntryKind::Other:
            refused = integrity_mismatch("runtime tree contains a special file");
            return false;
          case platform::EntryKind::Directory:
            return recursive;
          case platform::EntryKind::File:
            break;
        }
        PathComponents parts = disk_components(joined(folder, folders, entry.name));
        // The length test comes first because std::equal would otherwise read past a shorter path.
        // With root "/s/pkg", the file "/s/pkg/lib/a.so" has five parts against three, and {"lib",
        // "a.so"} is kept.
        if (parts.size() <= root_parts.size() ||
            !std::equal(root_parts.begin(), root_parts.end(), parts.begin())) {
          refused = integrity_mismatch("runtime file escapes package root");
          return false;
        }
        PathComponents relative(parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()), parts.end());
        // The root manifest can never be declared, so counting it would fail any package whose
        // library lies in the root. The same name in a subfolder is an ordinary runtime file.
        if (relative.size() != 1 || relative[0] != kReleaseManifestFileName)
          files.insert(std::move(relative));
        return false;
      });
  // Tested before the walk's own result, so a forbidden entry is reported even if the walk also
  // ended in an I/O error.
  if (refused) return std::unexpected(std::move(*refused));
  if (!walked) return std::unexpected(io_error("inspect runtime directory", walked.error()));
  return {};
}

std::expected<IntegrityDigest, AlgorithmPackageError> hash_integrity_file(const fs::path& path) {
  auto file = platform::ReadFile::open_no_follow(path);
  if (!file) return std::unexpected(io_error("read integrity file", file.error()));
  return hash_integrity(*file);
}

}  // namespace movra::packages
