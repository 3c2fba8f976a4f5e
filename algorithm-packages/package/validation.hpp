#pragma once

// Release manifest validation: whether a package tree on disk is a
// well-formed, complete and untouched release, and the catalog record the
// store keeps it under. The checks run in one fixed order and the first
// failure ends the validation; the tree is only read, never changed. The
// caller keeps the tree unchanged meanwhile (install works in its own
// staging folder, runtime acquisition holds the catalog lock). Runs on the
// caller's thread; no shared state.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "algorithm-packages/catalog/catalog.hpp"
#include "algorithm-packages/errors/errors.hpp"
#include "algorithm-packages/zip/extract.hpp"

namespace movra::packages {

// The one package id public package management refuses: the SDK's own
// skeleton package.
inline constexpr std::string_view kPrivateSkeletonPackageId = "movra_hand.dynamic_openxr_hand";
// The ABI this SDK's packages are built against (its minor is not examined).
inline constexpr std::string_view kSupportedAbiFamily = "movra_hand";
inline constexpr std::uint32_t kSupportedAbiMajor = 2;

// A package root that passed validation, with the record built from its
// manifest (digests, identity, ABI and the validation time).
struct VerifiedPackage {
  std::filesystem::path root;
  CatalogRecord record;
};

// A relative path as its components: repeated separators, a trailing one and
// "." components do not count, and components compare by their bytes, so
// "lib//a.so" and "lib/./a.so" are "lib/a.so". A std::set of them is in the
// store's path order (component by component, unsigned bytes).
using PathComponents = std::vector<std::string>;
using RuntimeFileSet = std::set<PathComponents>;

// Finds the package root in the folder one ZIP was extracted into (the
// folder itself, or its only entry when that is a folder) and validates it
// with every compatibility check on. `written`: the files the extraction
// wrote, with the lengths and digests it took as it wrote them (paths below
// the extraction folder). InvalidArchive when the tree does not hold exactly
// one "RELEASE_MANIFEST.json" (case-sensitive) or the package root cannot be
// told.
[[nodiscard]] std::expected<VerifiedPackage, AlgorithmPackageError> locate_release_manifest(
    const std::filesystem::path& extraction, zip::WrittenFiles written = {});

// The 17 steps: read, parse and convert the manifest; identity, private
// package, canonical SemVer, platform (with `check_compatibility`), ABI
// family, ABI support (with `check_compatibility`), runtime root paths and
// their presence, every declared file's path, uniqueness, kind, size and
// SHA-256; every runtime file declared; the manifest digest over the parsed
// document; the object digest of the root; the record. The package platform
// and architecture are the platform layer's pair. A declared file found in
// `written` (paths below the root) is checked against the length and digest
// its extraction took from the bytes it wrote, the rest by reading them.
[[nodiscard]] std::expected<VerifiedPackage, AlgorithmPackageError> validate_release_manifest(
    std::filesystem::path root, bool check_compatibility, const zip::WrittenFiles& written = {});

// Adds every regular file named exactly "RELEASE_MANIFEST.json" in the tree
// of `folder` to `found`; links are neither followed nor counted. Errors:
// io_error "scan extracted package".
[[nodiscard]] std::expected<void, AlgorithmPackageError> collect_release_manifests(
    const std::filesystem::path& folder, std::vector<std::filesystem::path>& found);

// The relative paths of the runtime files in <root>/<relative_folder> (one
// level, or every level with `recursive`), "RELEASE_MANIFEST.json" at the
// root passed over.
[[nodiscard]] std::expected<RuntimeFileSet, AlgorithmPackageError> collect_runtime_files(
    const std::filesystem::path& root, std::string_view relative_folder, bool recursive);

// Adds the regular files of `folder` (below `root`) to `files`; a link or a
// special file fails IntegrityMismatch; subfolders are descended only with
// `recursive`. Errors: io_error "inspect runtime directory".
[[nodiscard]] std::expected<void, AlgorithmPackageError> check_runtime_tree(
    const std::filesystem::path& root, const std::filesystem::path& folder, bool recursive,
    RuntimeFileSet& files);

struct IntegrityDigest {
  std::uint64_t size = 0;  // saturates at the largest 64-bit value
  std::string sha256;      // 64 lower-case hex digits
};

// Streams the file through one 65,536-byte buffer into a SHA-256. The file
// is opened without following a link and must be a regular file (a FIFO is
// never read). Errors: io_error "read integrity file".
[[nodiscard]] std::expected<IntegrityDigest, AlgorithmPackageError> hash_integrity_file(
    const std::filesystem::path& path);

}  // namespace movra::packages
