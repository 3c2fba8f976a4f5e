#pragma once
// Native package integrity: before a native package is loaded, every file its
// release manifest declares must lie inside the package, be a regular file
// and have the declared size and SHA-256, and every file the package needs at
// run time (the native library's folder, everything below the resource root)
// must be declared. One path rule holds on every platform: '/' and '\' both
// separate and a leading letter and colon is a prefix, so no manifest path
// can leave the package root on any system.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "algorithm-packages/package/release_manifest.hpp"
#include "algorithms/native_package/paths/package_path.hpp"

namespace movra::algorithms {

// One integrity entry of the release manifest's "files" (path as written,
// size, SHA-256 in hex of either case): the package store's record and
// reader (packages::read_release_manifest_file).
using ReleaseManifestFile = packages::ReleaseManifestFile;

// Paths of regular files relative to the package root.
using PackagePathSet = std::unordered_set<PackageRelativePath>;

inline constexpr std::string_view kReleaseManifestName = packages::kReleaseManifestFileName;

// Not empty, no drive prefix (a leading letter and colon), no leading
// separator, no "." first and no ".." anywhere; otherwise
// "{label} {path} must be a contained relative path".
[[nodiscard]] std::expected<void, std::string> validate_contained_relative_path(std::string_view path,
                                                                                std::string_view label);

// The canonical path of a package file or folder (links followed), which
// must stay below `root` (canonical): "{label} {path} does not exist: {os}"
// or "{label} {path} escapes the package root".
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_package_path(
    const std::filesystem::path& root, std::string_view path, std::string_view label);

// Adds the regular files of root/`directory` to `files` (entering
// sub-folders when `recursive`), leaving out the top-level release manifest.
// Any symbolic link listed fails, also where folders are passed over.
[[nodiscard]] std::expected<void, std::string> scan_package_directory(const std::filesystem::path& root,
                                                                      const PackageRelativePath& directory,
                                                                      bool recursive, PackagePathSet& files);

// scan_package_directory into a new set.
[[nodiscard]] std::expected<PackagePathSet, std::string> collect_runtime_files(
    const std::filesystem::path& root, const PackageRelativePath& directory, bool recursive);

// The whole check, entries in manifest order, then the required runtime
// files. `root` is the canonical package folder; `native_library` and
// `resource_root` are the manifest's paths, already checked by the caller.
// The undeclared files are all listed, sorted by components.
[[nodiscard]] std::expected<void, std::string> verify_package_integrity(
    const std::filesystem::path& root, std::span<const ReleaseManifestFile> files,
    std::string_view native_library, std::string_view resource_root);

}  // namespace movra::algorithms
