#pragma once

// The inputs of one install: the package ZIPs of a directory, or one ZIP
// path. Inputs are never read in place: each is copied, from a handle opened
// without following a link, into the batch's staging folder, and only the
// copy is extracted and verified. Nothing here touches the catalog or the
// objects, and nothing takes a lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "algorithm-packages/errors/errors.hpp"
#include "algorithm-packages/package/validation.hpp"
#include "platform/foreign_trees.hpp"

namespace movra::packages {

// Per input ZIP; a file of exactly this size is accepted.
inline constexpr std::uint64_t kArchiveSizeLimit = 536'870'912;

// The file name errors name an input by and its staging copy is called:
// the path's last component as valid UTF-8, else "package.zip" (also for
// "", "." and "..", which name no file of their own).
[[nodiscard]] std::string package_source_name(const std::filesystem::path& path);

struct PackageInput {
  std::string source_file_name;
  // Directory input: the ZIP's path, opened when copied. Archive input: the
  // handle open_package_zip gave, kept open until the input is dropped.
  std::variant<std::filesystem::path, platform::ReadFile> source;

  // The direct regular *.zip files of a directory (any case of the
  // extension; links and folders skipped), sorted bytewise by name. Errors:
  // InvalidInputDirectory, NoPackagesFound, InvalidArchive (non-UTF-8 name,
  // aliased names by NFC and case folding, a ZIP over the size limit),
  // io_error "read input directory", "read input entry", "inspect input entry".
  [[nodiscard]] static std::expected<std::vector<PackageInput>, AlgorithmPackageError> from_directory(
      const std::filesystem::path& directory);
  // The one input of a ZIP path, opened now; errors carry its name.
  [[nodiscard]] static std::expected<PackageInput, AlgorithmPackageError> from_archive(
      const std::filesystem::path& zip_path);
};

// A read handle of a direct regular file: the last component is never
// followed and a FIFO never waited on. Errors: InvalidArchive "package ZIP
// must be a direct regular file"; io_error "open package ZIP without
// following links", "inspect opened package ZIP".
[[nodiscard]] std::expected<platform::ReadFile, AlgorithmPackageError> open_package_zip(
    const std::filesystem::path& path);

// Copies from the handle's position to its end into the new file
// `destination`, at most the limit plus one byte, and flushes it. Errors:
// InvalidArchive "ZIP exceeds the archive size limit"; io_error "create
// source-copy directory", "create package ZIP copy", "copy package ZIP",
// "sync package ZIP copy".
[[nodiscard]] std::expected<void, AlgorithmPackageError> copy_package_zip(
    platform::ReadFile& source, const std::filesystem::path& destination);

// <source_copy_dir>/<source_file_name>; copy errors carry the input's name.
[[nodiscard]] std::expected<std::filesystem::path, AlgorithmPackageError> copy_input_to_staging(
    PackageInput& input, const std::filesystem::path& source_copy_dir);

// Extracts the copy into the existing `extraction` folder and validates the
// package found there; errors carry the copy's name.
[[nodiscard]] std::expected<VerifiedPackage, AlgorithmPackageError> extract_and_verify_input(
    const std::filesystem::path& copy, const std::filesystem::path& extraction);

}  // namespace movra::packages
