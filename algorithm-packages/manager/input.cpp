/*
 * Turns a directory or a single ZIP path into inputs, then takes an input to a verified package in
 * two steps: copy it into staging, then extract and validate the copy. A directory input holds a
 * path that is opened only when it is copied, while an archive input holds a handle opened at
 * once; both go through open_package_zip and the same size-limited copy. copy_input_to_staging has
 * to run first, since extract_and_verify_input works on the path it returns. Failures come back as
 * error values, and the first one ends the call.
 */
#include "algorithm-packages/manager/input.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <set>
#include <system_error>

#include "algorithm-packages/zip/extract.hpp"
#include "core/text/ascii_case.hpp"
#include "core/text/unicode.hpp"
#include "core/text/utf8.hpp"
#include "platform/foreign_trees.hpp"

namespace movra::packages {
namespace {

namespace fs = std::filesystem;
using platform::EntryKind;

constexpr std::string_view kFallbackName = "package.zip";

AlgorithmPackageError error(AlgorithmPackageErrorKind kind, std::string message) {
  return {kind, std::move(message)};
}

AlgorithmPackageError not_direct_regular() {
  return error(AlgorithmPackageErrorKind::InvalidArchive, "package ZIP must be a direct regular file");
}

AlgorithmPackageError over_limit() {
  return error(AlgorithmPackageErrorKind::InvalidArchive, "ZIP exceeds the archive size limit");
}

// The last dot decides, so "a.tar.ZIP" passes. ".zip" fails because its dot is at position 0,
// "zip" because it has no dot, and "a." because nothing follows the dot.
bool has_zip_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (ext.size() != 3) return false;
  return text::equal_ignoring_ascii_case(ext, "zip");
}

}  // namespace

// "/in/a.zip" gives "a.zip", while "/in/" has an empty last component and gives the fallback. The
// result is later joined to the staging folder, where "." or ".." would name that folder or its
// parent instead of a file in it.
std::string package_source_name(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) {
    return std::string(kFallbackName);
  }
  return name;
}

std::expected<std::vector<PackageInput>, AlgorithmPackageError> PackageInput::from_directory(
    const fs::path& directory) {
  // With NoFollow a link to a directory counts as a link, so it fails the Directory test below.
  const auto kind = platform::entry_kind_if_present(directory, platform::LinkRule::NoFollow);
  if (!kind || !*kind) {
    return std::unexpected(error(AlgorithmPackageErrorKind::InvalidInputDirectory,
                                 "algorithm package input must be a readable directory"));
  }
  if (**kind != EntryKind::Directory) {
    return std::unexpected(error(AlgorithmPackageErrorKind::InvalidInputDirectory,
                                 "algorithm package input must be a directory"));
  }
  auto listed = platform::list_directory(directory);
  if (!listed) {
    // The context string tells a listing that broke off part way from one that could not start,
    // and picks the message accordingly.
    const bool started =
        listed.error().context == "read directory" || listed.error().context == "read metadata";
    return std::unexpected(io_error(started ? "read input entry" : "read input directory", listed.error()));
  }
  std::vector<PackageInput> inputs;
  std::set<std::string> keys;
  for (const auto& entry : *listed) {
    // Other kinds are not skipped: a FIFO named "x.zip" becomes an input without a size check, and
    // open_package_zip refuses it when it is copied.
    if (entry.kind == EntryKind::Directory || entry.kind == EntryKind::Symlink) continue;
    if (!has_zip_extension(entry.name)) continue;
    // Comes after the extension test, so a badly encoded name fails the call only if it ends in
    // ".zip", and before the name is handed to nfc and case_fold.
    if (!text::is_valid_utf8(entry.name)) {
      return std::unexpected(
          error(AlgorithmPackageErrorKind::InvalidArchive, "package ZIP file name must be valid UTF-8"));
    }
    // "A.zip" and "a.zip" give the same key, so the second insert fails. Staging copies keep the
    // input names, and two such names would meet in one file on a file system that ignores case.
    if (!keys.insert(text::case_fold(text::nfc(entry.name))).second) {
      return std::unexpected(error(AlgorithmPackageErrorKind::InvalidArchive,
                                   "input contains case-folded or Unicode-aliased ZIP file names"));
    }
    const fs::path path = directory / entry.name;
    if (entry.kind == EntryKind::File) {
      std::error_code ec;
      const auto size = fs::file_size(path, ec);
      if (ec) return std::unexpected(io_error("inspect input entry", IoFailure::from_os_code(ec.value())));
      // An early refusal before anything is copied. The file can still grow afterwards, so
      // copy_package_zip counts the bytes again.
      if (size > kArchiveSizeLimit)
        return std::unexpected(over_limit().with_source_file(package_source_name(path)));
    }
    inputs.push_back(PackageInput{package_source_name(path), path});
  }
  if (inputs.empty()) {
    return std::unexpected(error(AlgorithmPackageErrorKind::NoPackagesFound,
                                 "input directory contains no direct regular package ZIP files"));
  }
  // Makes the batch independent of the listing order, which matters because
  // select_batch_candidates keeps the first of several equal packages.
  std::sort(inputs.begin(), inputs.end(), [](const PackageInput& a, const PackageInput& b) {
    return a.source_file_name < b.source_file_name;
  });
  return inputs;
}

// The handle opened here is the one copied later, so replacing the file at zip_path in between
// does not change what is installed.
std::expected<PackageInput, AlgorithmPackageError> PackageInput::from_archive(const fs::path& zip_path) {
  std::string name = package_source_name(zip_path);
  auto opened = open_package_zip(zip_path);
  if (!opened) return std::unexpected(std::move(opened.error()).with_source_file(name));
  return PackageInput{std::move(name), std::move(*opened)};
}

std::expected<platform::ReadFile, AlgorithmPackageError> open_package_zip(const fs::path& path) {
  // No link followed (O_NOFOLLOW) and no wait for a FIFO's writer (O_NONBLOCK).
  auto opened = platform::ReadFile::open_no_follow(path);
  if (!opened) {
    // The open has already failed; this second look only chooses the message, so that a folder or
    // a link is reported as the wrong kind of file and not as an I/O error.
    const auto kind = platform::entry_kind_if_present(path, platform::LinkRule::NoFollow);
    if (kind && *kind && (**kind == EntryKind::Directory || **kind == EntryKind::Symlink)) {
      return std::unexpected(not_direct_regular());
    }
    if (opened.error().context == "inspect file") {
      return std::unexpected(io_error("inspect opened package ZIP", opened.error()));
    }
    return std::unexpected(io_error("open package ZIP without following links", opened.error()));
  }
  // Asks the opened handle and not the path, so the answer holds for the very file that will be
  // read. A FIFO that opened without waiting is turned away here.
  if (opened->kind() != EntryKind::File) return std::unexpected(not_direct_regular());
  return std::move(*opened);
}

std::expected<void, AlgorithmPackageError> copy_package_zip(platform::ReadFile& source,
                                                            const fs::path& destination) {
  if (auto made = platform::create_directory_tree(destination.parent_path()); !made) {
    return std::unexpected(io_error("create source-copy directory", made.error()));
  }
  auto folder = platform::TreeCursor::open(destination.parent_path());
  if (!folder) return std::unexpected(io_error("create package ZIP copy", folder.error()));
  auto copy = folder->create_file(destination.filename().native());
  if (!copy) return std::unexpected(io_error("create package ZIP copy", copy.error()));
  std::vector<std::byte> buffer(1 << 20);
  std::uint64_t copied = 0;
  // The one extra byte tells a full-size file from a larger one. At exactly 536,870,912 bytes
  // copied, the next read asks for 1 byte, gets 0 and ends the loop below kMost; a larger file
  // delivers that byte and reaches kMost.
  constexpr std::uint64_t kMost = kArchiveSizeLimit + 1;
  while (copied < kMost) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), kMost - copied));
    auto got = source.read(std::span(buffer.data(), want));
    if (!got) return std::unexpected(io_error("copy package ZIP", got.error()));
    if (*got == 0) break;
    if (auto written = copy->write_all(std::span<const std::byte>(buffer.data(), *got)); !written) {
      return std::unexpected(io_error("copy package ZIP", written.error()));
    }
    copied += *got;
  }
  if (copied == kMost) return std::unexpected(over_limit());
  // Flushed before the close, and the result of the close is checked too, so a late write error
  // fails the copy.
  if (auto synced = copy->sync(); !synced)
    return std::unexpected(io_error("sync package ZIP copy", synced.error()));
  if (auto closed = copy->close(); !closed)
    return std::unexpected(io_error("copy package ZIP", closed.error()));
  return {};
}

// The input is not const because reading an archive input moves its handle to the end; a second
// copy of the same input would start from there.
std::expected<fs::path, AlgorithmPackageError> copy_input_to_staging(PackageInput& input,
                                                                     const fs::path& source_copy_dir) {
  const fs::path destination = source_copy_dir / input.source_file_name;
  std::expected<void, AlgorithmPackageError> copied;
  if (auto* path = std::get_if<fs::path>(&input.source)) {
    auto opened = open_package_zip(*path);
    if (!opened) return std::unexpected(std::move(opened.error()));
    copied = copy_package_zip(*opened, destination);
  } else {
    copied = copy_package_zip(std::get<platform::ReadFile>(input.source), destination);
  }
  if (!copied) return std::unexpected(std::move(copied.error()).with_source_file(input.source_file_name));
  return destination;
}

std::expected<VerifiedPackage, AlgorithmPackageError> extract_and_verify_input(const fs::path& copy,
                                                                               const fs::path& extraction) {
  const std::string name = package_source_name(copy);
  // Extraction fills this record of what it wrote, and locate_release_manifest takes it over to
  // check the extracted folder.
  zip::WrittenFiles written;
  if (auto extracted = zip::extract_package_zip(copy, extraction, {}, &written); !extracted) {
    return std::unexpected(std::move(extracted.error()).with_source_file(name));
  }
  auto verified = locate_release_manifest(extraction, std::move(written));
  if (!verified) return std::unexpected(std::move(verified.error()).with_source_file(name));
  return std::move(*verified);
}

}  // namespace movra::packages
