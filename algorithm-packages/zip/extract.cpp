// The per-entry checks of extraction, in their fixed order, and the copy of
// each file's data through one 8 KiB buffer (hashed on its way out when the
// caller wants the digests).

#include "algorithm-packages/zip/extract.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "algorithm-packages/zip/archive.hpp"
#include "algorithm-packages/zip/failure_texts.hpp"
#include "algorithm-packages/zip/path_rules.hpp"
#include "core/digest/sha256.hpp"
#include "platform/foreign_trees.hpp"

namespace movra::packages::zip {
namespace {

// Opens the archive and takes its entries in stored order, putting each one through its name,
// duplicate, type and size checks before anything is made for it on disk. An entry that passes
// becomes a folder reached through FolderChain, or a new file filled by copy_data. The name sets,
// the running total and the folder handle live across the whole loop, so an entry is judged
// against those before it. The first failure ends the run and leaves earlier entries on disk.
std::unexpected<AlgorithmPackageError> invalid(std::string_view message) {
  return std::unexpected(
      AlgorithmPackageError(AlgorithmPackageErrorKind::InvalidArchive, std::string(message)));
}

// The path as the file and directory sets compare it: its components
// joined, so repeated separators and later "." components do not count.
std::string path_key(const std::vector<std::string_view>& components, std::size_t count) {
  // With components a, b, c and a count of 2 the key is "a/b"; a count of 0 gives an empty key.
  std::string key;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) {
      key += '/';
    }
    key += components[i];
  }
  return key;
}

// The folder an extraction stands in: one handle of the folder it reached
// last, which goes up and down the tree from entry to entry (so the entries of
// one folder reach it through the handle already open, and however deep the
// archive's limits let names go, an extraction holds one descriptor), and
// the folders it made, which it enters again without trying to make them.
// The root is opened when the first entry needs it.
class FolderChain {
 public:
  explicit FolderChain(std::filesystem::path root) : root_(std::move(root)) {}

  // The folder made of the first `count` components, made where missing.
  std::expected<const platform::TreeCursor*, platform::IoError> reach(
      const std::vector<std::string_view>& components, std::size_t count) {
    if (!cursor_) {
      auto opened = platform::TreeCursor::open(root_);
      if (!opened) {
        return std::unexpected(std::move(opened.error()));
      }
      cursor_.emplace(std::move(*opened));
    }
    // A reference, not a copy: the loop that climbs relies on the trail getting shorter with each
    // leave(). Standing in a/b/c and asked for a/d, the common part is 1, so it leaves twice and
    // then enters d.
    const std::vector<std::string>& trail = cursor_->trail();
    std::size_t common = 0;
    while (common < trail.size() && common < count && trail[common] == components[common]) {
      ++common;
    }
    while (trail.size() > common) {
      if (auto left = cursor_->leave(); !left) {
        return std::unexpected(std::move(left.error()));
      }
    }
    for (std::size_t i = common; i < count; ++i) {
      // The key is the whole path from the root, so a/x and b/x are remembered as different
      // folders.
      std::string key = path_key(components, i + 1);
      const bool known = made_.contains(key);
      auto entered = known ? cursor_->enter(components[i]) : cursor_->enter_or_make(components[i]);
      if (!entered) {
        return std::unexpected(std::move(entered.error()));
      }
      // Remembered only once entering has succeeded.
      if (!known) {
        made_.insert(std::move(key));
      }
    }
    // Points at the one shared cursor, so the result stands for the requested folder only until
    // the next call of reach.
    return &*cursor_;
  }

 private:
  std::filesystem::path root_;
  std::optional<platform::TreeCursor> cursor_;
  std::unordered_set<std::string> made_;  // path keys
};

// Streams one entry into its file and demands exactly the declared number of bytes. A null `hash`
// skips the digest.
std::expected<void, AlgorithmPackageError> copy_data(ZipEntryReader& reader, platform::NewFile& file,
                                                     std::uint64_t declared, digest::Sha256* hash) {
  std::array<std::uint8_t, 8192> buffer{};
  // One byte past the declared size is enough to tell a liar.
  const std::uint64_t bound = declared == std::numeric_limits<std::uint64_t>::max() ? declared : declared + 1;
  std::uint64_t copied = 0;
  // For a declared size of 10000 the bound is 10001, so the first read asks for at most 8192
  // bytes. Once 10000 have arrived, a last read asks for 1 more and should get none. A declared
  // maximum value gets no extra byte, since adding one would wrap the bound to 0 and copy nothing.
  while (copied < bound) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bound - copied));
    auto got = reader.read(std::span(buffer).first(want));
    if (!got) {
      return std::unexpected(io_error(failure_text::kExtractFile, got.error()));
    }
    // The end of the data; if it came early, the comparison after the loop rejects the entry.
    if (*got == 0) {
      break;
    }
    const auto bytes = std::as_bytes(std::span(buffer).first(*got));
    if (auto written = file.write_all(bytes); !written) {
      return std::unexpected(io_error(failure_text::kExtractFile, written.error()));
    }
    if (hash != nullptr) {
      hash->update(bytes);
    }
    copied += *got;
  }
  // Catches both directions: too few bytes, or the one extra byte, which by then has already been
  // written to the file.
  if (copied != declared) {
    return invalid(failure_text::kSizeInconsistent);
  }
  return {};
}

}  // namespace

std::expected<void, AlgorithmPackageError> extract_package_zip(const std::filesystem::path& zip_path,
                                                               const std::filesystem::path& root,
                                                               const ExtractionLimits& limits,
                                                               WrittenFiles* written) {
  auto source = ZipSource::open_file(zip_path);
  if (!source) {
    return std::unexpected(io_error(failure_text::kOpenZip, source.error()));
  }
  auto archive = ZipArchive::open(std::move(*source));
  if (!archive) {
    return std::unexpected(std::move(archive.error()));
  }
  if (archive->entries().size() > limits.max_entries) {
    return invalid(failure_text::kTooManyEntries);
  }
  std::unordered_set<std::string> exact_names;
  PathAliasRegistry aliases;
  std::set<std::string> files;
  std::set<std::string> directories;
  std::uint64_t total = 0;
  FolderChain folders(root);
  std::optional<digest::Sha256> hash;
  if (written != nullptr) {
    hash.emplace();
  }
  for (std::size_t index = 0; index < archive->entries().size(); ++index) {
    // Opened before the name is looked at, so an entry that cannot be opened reports the reader's
    // error rather than a name error.
    auto reader = archive->open_entry(index);
    if (!reader) {
      return std::unexpected(std::move(reader.error()));
    }
    const ZipEntry& entry = archive->entries()[index];
    std::string_view name = entry.name;
    // Tests the raw name, before it is split: an absolute path, a backslash, a NUL or a drive
    // prefix such as "C:" is refused here.
    if (name.empty() || name.find('\0') != std::string_view::npos ||
        name.find('\\') != std::string_view::npos || name.front() == '/' ||
        (name.size() > 1 && (name.starts_with("//") || name[1] == ':'))) {
      return invalid(failure_text::kNotContained);
    }
    const bool is_directory = name.back() == '/';
    const std::string_view relative = is_directory ? name.substr(0, name.size() - 1) : name;
    const auto components = path_components(relative);
    for (const auto component : components) {
      if (!is_plain_name(component)) {
        return invalid(failure_text::kEscapesRoot);
      }
    }
    // Later code subtracts one from the component count and takes the last component, so an empty
    // list must not get past this point.
    if (components.empty()) {
      return invalid(failure_text::kNotContained);
    }
    if (components.size() > limits.max_depth) {
      return invalid(failure_text::kNestedTooDeeply);
    }
    for (const auto component : components) {
      if (component.size() > limits.max_component_bytes) {
        return invalid(failure_text::kComponentTooLong);
      }
    }
    // Counts the whole name, including a folder's trailing slash.
    if (name.size() > limits.max_name_bytes) {
      return invalid(failure_text::kNameTooLong);
    }
    if (has_non_portable_component(relative)) {
      return invalid(failure_text::kNonPortable);
    }
    // The trailing slash is already gone, so "a" and "a/" collide here as duplicates.
    if (!exact_names.insert(nfc_form(relative)).second) {
      return invalid(failure_text::kDuplicate);
    }
    auto registered = register_path_aliases(relative, aliases);
    if (!registered) {
      return std::unexpected(std::move(registered.error()));
    }
    // A false result is a collision with an earlier name, as opposed to the registration itself
    // failing above.
    if (!*registered) {
      return invalid(failure_text::kDuplicate);
    }
    // Walks from the direct parent up to the top: a/b/c checks "a/b", then "a". This catches a
    // file "a" followed by something below it; the reverse order is caught when the file's own key
    // is looked up in the directories.
    for (std::size_t count = components.size() - 1; count > 0; --count) {
      std::string folder = path_key(components, count);
      if (files.contains(folder)) {
        return invalid(failure_text::kThroughFile);
      }
      directories.insert(std::move(folder));
    }
    // 0x8000 is a regular file and 0x4000 a directory in Unix modes; others, such as symbolic
    // links, are refused. With no type recorded, or a zero one, the trailing slash alone decides.
    if (const auto type = entry.unix_file_type(); type && *type != 0) {
      if (*type != 0x8000 && *type != 0x4000) {
        return invalid(failure_text::kSpecialEntry);
      }
      if ((*type == 0x4000) != is_directory) {
        return invalid(failure_text::kTypeMismatch);
      }
    }
    std::string key = path_key(components, components.size());
    if (is_directory) {
      if (files.contains(key)) {
        return invalid(failure_text::kBothKinds);
      }
      directories.insert(std::move(key));
      if (auto made = folders.reach(components, components.size()); !made) {
        return std::unexpected(io_error(failure_text::kCreateDirectory, made.error()));
      }
      continue;
    }
    if (directories.contains(key)) {
      return invalid(failure_text::kBothKinds);
    }
    files.insert(std::move(key));
    if (entry.uncompressed_size > limits.max_file_size) {
      return invalid(failure_text::kFileTooLarge);
    }
    // The subtraction comes first so that the sum in the second test cannot wrap round to a small
    // number. These are declared sizes; copy_data then holds the data to them.
    if (entry.uncompressed_size > std::numeric_limits<std::uint64_t>::max() - total ||
        total + entry.uncompressed_size > limits.max_total_size) {
      return invalid(failure_text::kTotalTooLarge);
    }
    total += entry.uncompressed_size;
    // For a file at the top level the count is 0, which yields the root folder itself.
    auto parent = folders.reach(components, components.size() - 1);
    if (!parent) {
      return std::unexpected(io_error(failure_text::kCreateParent, parent.error()));
    }
    auto file = (*parent)->create_file(components.back());
    if (!file) {
      return std::unexpected(io_error(failure_text::kCreateFile, file.error()));
    }
    if (auto copied = copy_data(*reader, *file, entry.uncompressed_size, hash ? &*hash : nullptr); !copied) {
      return std::unexpected(std::move(copied.error()));
    }
    // Closed explicitly so that an error reported only at close still fails the extraction.
    if (auto closed = file->close(); !closed) {
      return std::unexpected(io_error(failure_text::kExtractFile, closed.error()));
    }
    // The hasher exists exactly when `written` is given, so it can be used here. The declared size
    // is also the written size, since copy_data has compared them.
    if (written != nullptr) {
      std::vector<std::string> path(components.begin(), components.end());
      (*written)[std::move(path)] = WrittenFile{entry.uncompressed_size, hash->finish_hex()};
    }
  }
  return {};
}

}  // namespace movra::packages::zip
