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
#include <vector>

#include "algorithm-packages/zip/archive.hpp"
#include "algorithm-packages/zip/path_rules.hpp"
#include "core/digest/sha256.hpp"
#include "platform/directory_handle.hpp"

namespace movra::packages::zip {
namespace {

std::unexpected<AlgorithmPackageError> invalid(const char* message) {
  return std::unexpected(AlgorithmPackageError(AlgorithmPackageErrorKind::InvalidArchive, message));
}

constexpr const char* kDuplicate = "ZIP contains duplicate, case-folded, or Unicode-aliased paths";
constexpr const char* kBothKinds = "ZIP path is both a file and directory";

// The path as the file and directory sets compare it: its components
// joined, so repeated separators and later "." components do not count.
std::string path_key(const std::vector<std::string_view>& components, std::size_t count) {
  std::string key;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) {
      key += '/';
    }
    key += components[i];
  }
  return key;
}

// The folders an extraction stands in: the root's handle and those of the
// folders down to the one it reached last, so that the entries of one folder
// reach it through handles already open, and the folders it made, which it
// opens again without trying to make them. Only the first kHeldLevels levels
// and the last folder reached stay open, so that however deep the archive's
// limits let names go, an extraction holds a few descriptors at most.
class FolderChain {
 public:
  static std::expected<FolderChain, platform::IoError> open(const std::filesystem::path& root) {
    auto handle = platform::DirectoryHandle::open(root);
    if (!handle) {
      return std::unexpected(std::move(handle.error()));
    }
    FolderChain chain;
    chain.handles_.push_back(std::move(*handle));
    return chain;
  }

  // The folder made of the first `count` components, made where missing.
  std::expected<const platform::DirectoryHandle*, platform::IoError> reach(
      const std::vector<std::string_view>& components, std::size_t count) {
    std::size_t common = 0;
    while (common < trail_.size() && common < count && trail_[common] == components[common]) {
      ++common;
    }
    if (common == count && common == trail_.size()) {
      return &handles_.back();
    }
    const std::size_t keep = std::min(common, kHeldLevels);
    trail_.resize(keep);
    handles_.erase(handles_.begin() + static_cast<std::ptrdiff_t>(keep) + 1, handles_.end());
    for (std::size_t i = keep; i < count; ++i) {
      std::string key = path_key(components, i + 1);
      const bool known = made_.contains(key);
      auto child = known ? handles_.back().open_child(components[i])
                         : handles_.back().open_or_create_child(components[i]);
      if (!child) {
        return std::unexpected(std::move(child.error()));
      }
      if (!known) {
        made_.insert(std::move(key));
      }
      if (handles_.size() > kHeldLevels + 1) {
        handles_.back() = std::move(*child);  // below the held levels only the deepest stays
      } else {
        handles_.push_back(std::move(*child));
      }
      trail_.emplace_back(components[i]);
    }
    return &handles_.back();
  }

 private:
  static constexpr std::size_t kHeldLevels = 16;
  FolderChain() = default;
  // The root's, then one for each of the first kHeldLevels folders of
  // trail_, then the last folder's when trail_ is deeper.
  std::vector<platform::DirectoryHandle> handles_;
  std::vector<std::string> trail_;
  std::unordered_set<std::string> made_;  // path keys
};

std::expected<void, AlgorithmPackageError> copy_data(ZipEntryReader& reader, platform::NewFile& file,
                                                     std::uint64_t declared, digest::Sha256* hash) {
  std::array<std::uint8_t, 8192> buffer{};
  // One byte past the declared size is enough to tell a liar.
  const std::uint64_t bound = declared == std::numeric_limits<std::uint64_t>::max() ? declared : declared + 1;
  std::uint64_t copied = 0;
  while (copied < bound) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bound - copied));
    auto got = reader.read(std::span(buffer).first(want));
    if (!got) {
      return std::unexpected(io_error("extract ZIP file", got.error()));
    }
    if (*got == 0) {
      break;
    }
    const auto bytes = std::as_bytes(std::span(buffer).first(*got));
    if (auto written = file.write_all(bytes); !written) {
      return std::unexpected(io_error("extract ZIP file", written.error()));
    }
    if (hash != nullptr) {
      hash->update(bytes);
    }
    copied += *got;
  }
  if (copied != declared) {
    return invalid("ZIP entry expanded size is inconsistent");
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
    return std::unexpected(io_error("open ZIP", source.error()));
  }
  auto archive = ZipArchive::open(std::move(*source));
  if (!archive) {
    return std::unexpected(std::move(archive.error()));
  }
  if (archive->entries().size() > limits.max_entries) {
    return invalid("ZIP has too many entries");
  }
  std::unordered_set<std::string> exact_names;
  PathAliasRegistry aliases;
  std::set<std::string> files;
  std::set<std::string> directories;
  std::uint64_t total = 0;
  auto folders = FolderChain::open(root);
  if (!folders) {
    return std::unexpected(io_error("create ZIP directory", folders.error()));
  }
  std::optional<digest::Sha256> hash;
  if (written != nullptr) {
    hash.emplace();
  }
  for (std::size_t index = 0; index < archive->entries().size(); ++index) {
    auto reader = archive->open_entry(index);
    if (!reader) {
      return std::unexpected(std::move(reader.error()));
    }
    const ZipEntry& entry = archive->entries()[index];
    std::string_view name = entry.name;
    if (name.empty() || name.find('\0') != std::string_view::npos ||
        name.find('\\') != std::string_view::npos || name.front() == '/' ||
        (name.size() > 1 && (name.starts_with("//") || name[1] == ':'))) {
      return invalid("ZIP entry is not a contained relative path");
    }
    const bool is_directory = name.back() == '/';
    const std::string_view relative = is_directory ? name.substr(0, name.size() - 1) : name;
    const auto components = path_components(relative);
    for (const auto component : components) {
      if (!is_plain_name(component)) {
        return invalid("ZIP entry escapes the extraction root");
      }
    }
    if (components.empty()) {
      return invalid("ZIP entry is not a contained relative path");
    }
    if (components.size() > limits.max_depth) {
      return invalid("ZIP entry is nested too deeply");
    }
    for (const auto component : components) {
      if (component.size() > limits.max_component_bytes) {
        return invalid("ZIP entry has a path component that is too long");
      }
    }
    if (name.size() > limits.max_name_bytes) {
      return invalid("ZIP entry name is too long");
    }
    if (has_non_portable_component(relative)) {
      return invalid("ZIP entry contains a non-portable Windows path component");
    }
    if (!exact_names.insert(nfc_form(relative)).second) {
      return invalid(kDuplicate);
    }
    auto registered = register_path_aliases(relative, aliases);
    if (!registered) {
      return std::unexpected(std::move(registered.error()));
    }
    if (!*registered) {
      return invalid(kDuplicate);
    }
    for (std::size_t count = components.size() - 1; count > 0; --count) {
      std::string folder = path_key(components, count);
      if (files.contains(folder)) {
        return invalid("ZIP path descends through a file entry");
      }
      directories.insert(std::move(folder));
    }
    if (const auto type = entry.unix_file_type(); type && *type != 0) {
      if (*type != 0x8000 && *type != 0x4000) {
        return invalid("ZIP symlink or special entry is forbidden");
      }
      if ((*type == 0x4000) != is_directory) {
        return invalid("ZIP entry name and Unix file type are inconsistent");
      }
    }
    std::string key = path_key(components, components.size());
    if (is_directory) {
      if (files.contains(key)) {
        return invalid(kBothKinds);
      }
      directories.insert(std::move(key));
      if (auto made = folders->reach(components, components.size()); !made) {
        return std::unexpected(io_error("create ZIP directory", made.error()));
      }
      continue;
    }
    if (directories.contains(key)) {
      return invalid(kBothKinds);
    }
    files.insert(std::move(key));
    if (entry.uncompressed_size > limits.max_file_size) {
      return invalid("ZIP entry exceeds the single-file size limit");
    }
    if (entry.uncompressed_size > std::numeric_limits<std::uint64_t>::max() - total ||
        total + entry.uncompressed_size > limits.max_total_size) {
      return invalid("ZIP exceeds the expanded-size limit");
    }
    total += entry.uncompressed_size;
    auto parent = folders->reach(components, components.size() - 1);
    if (!parent) {
      return std::unexpected(io_error("create ZIP parent", parent.error()));
    }
    auto file = (*parent)->create_file(components.back());
    if (!file) {
      return std::unexpected(io_error("create extracted file", file.error()));
    }
    if (auto copied = copy_data(*reader, *file, entry.uncompressed_size, hash ? &*hash : nullptr); !copied) {
      return std::unexpected(std::move(copied.error()));
    }
    if (auto closed = file->close(); !closed) {
      return std::unexpected(io_error("extract ZIP file", closed.error()));
    }
    if (written != nullptr) {
      std::vector<std::string> path(components.begin(), components.end());
      (*written)[std::move(path)] = WrittenFile{entry.uncompressed_size, hash->finish_hex()};
    }
  }
  return {};
}

}  // namespace movra::packages::zip
