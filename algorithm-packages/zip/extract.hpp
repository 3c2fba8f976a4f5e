#pragma once

// Unpacks a package ZIP into an extraction folder, treating the archive as
// hostile: bounded entry count and unpacked sizes, names that stay inside
// the folder and are portable Windows names of at most 1,024 bytes, 64
// levels and 255 bytes a component (so every later step, on any platform,
// can still reach what was made), no two names that differ only
// by case or Unicode form, only folders and regular files, and never an
// existing file overwritten.
//
// Every folder and file is made by walking from the extraction folder's
// descriptor, one component at a time, never through a link (the handles of
// the folder last written into stay open for the next entry, and a folder is
// made once); files are new
// (mode 0644), folders 0755: the archive's own modes are never applied and
// no link is ever made. A failed extraction leaves what it made so far; the
// caller discards the whole folder.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "algorithm-packages/errors/errors.hpp"

namespace movra::packages::zip {

struct ExtractionLimits {
  std::uint64_t max_entries = 10000;
  std::uint64_t max_file_size = 536'870'912;     // 512 MiB, declared uncompressed size of one file
  std::uint64_t max_total_size = 2'147'483'648;  // 2 GiB, all files together
  // Names that every later step can still reach on any platform: the whole
  // entry name, its folder levels and each component, in bytes.
  std::size_t max_name_bytes = 1024;
  std::size_t max_depth = 64;
  std::size_t max_component_bytes = 255;
};

// What extraction wrote into one file, taken from the bytes as they went
// out: their number and their SHA-256 (64 lower-case hex digits).
struct WrittenFile {
  std::uint64_t size = 0;
  std::string sha256;
};

// The files one extraction wrote, by the components of their paths below the
// extraction folder (compared by their bytes, so a walk of the map is in the
// store's path order).
using WrittenFiles = std::map<std::vector<std::string>, WrittenFile>;

// Extracts the ZIP at `zip_path` into the existing folder `root`. With
// `written`, each file's length and digest go there as it is written, so
// that checking them needs no second read of the file. Errors carry no
// source file (the install adds the input's name).
[[nodiscard]] std::expected<void, AlgorithmPackageError> extract_package_zip(
    const std::filesystem::path& zip_path, const std::filesystem::path& root,
    const ExtractionLimits& limits = {}, WrittenFiles* written = nullptr);

}  // namespace movra::packages::zip
