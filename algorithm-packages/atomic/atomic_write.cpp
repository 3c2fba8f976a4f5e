/*
 * Swaps new content into a store's metadata file by way of a temporary and a rename. One route
 * takes a path and first creates the parent folder; the other works through an already open folder
 * cursor and creates none. Both build the temporary's name from a fresh id, leave the writing to
 * the platform layer and reword its error contexts for the store. A folder flush that fails after
 * the rename becomes a warning in the outcome, since the new content is already in place.
 */
#include "algorithm-packages/atomic/atomic_write.hpp"

#include <string>

#include "core/ids/uuid.hpp"
#include "core/text/utf8.hpp"
#include "platform/foreign_trees.hpp"
#include "platform/fs.hpp"
#include "platform/own_folders.hpp"

namespace movra::packages {
namespace {

namespace fs = std::filesystem;

// The platform names its steps for any file; the store's messages name
// them for what this file is.
std::string_view phrase_of(std::string_view platform_context) {
  if (platform_context == "create temporary file" || platform_context == "create file")
    return "create atomic temporary";
  if (platform_context == "write temporary file" || platform_context == "write file")
    return "write atomic temporary";
  if (platform_context == "flush temporary file" || platform_context == "flush file" ||
      platform_context == "close file")
    return "sync atomic temporary";
  if (platform_context == "open directory") return "open parent directory for synchronization";
  if (platform_context == "flush directory") return "sync parent directory";
  return "atomically replace file";  // "rename temporary file"
}

}  // namespace

std::string parent_durability_warning(const AlgorithmPackageError& folder_error) {
  return "atomic replacement committed but parent durability synchronization was deferred: " +
         folder_error.message();
}

std::string atomic_temporary_name(const fs::path& target, std::string_view id_hex) {
  const std::string file_name = target.filename().native();
  const bool usable = !file_name.empty() && text::is_valid_utf8(file_name);
  std::string name = ".";
  name += usable ? file_name : std::string("data");
  name += '.';
  name += id_hex;
  name += ".tmp";
  return name;
}

// Carries P1 (docs/stores.md).
std::expected<AtomicWriteOutcome, AlgorithmPackageError> atomic_write(
    const fs::path& target, std::string_view content, const std::function<void()>& before_rename) {
  if (!target.has_relative_path()) {
    return std::unexpected(
        AlgorithmPackageError(AlgorithmPackageErrorKind::IoError, "atomic target has no parent directory"));
  }
  fs::path parent = target.parent_path();
  // A bare file name such as index.json has an empty parent; the dot keeps the tree creation and
  // the temporary in the current folder.
  if (parent.empty()) parent = ".";
  if (auto made = platform::create_directory_tree(parent); !made)
    return std::unexpected(io_error("create atomic-write directory", made.error()));

  const auto id = ids::new_uuid7();
  if (!id) return std::unexpected(io_error("create atomic temporary", id.error()));
  platform::AtomicReplaceOptions options;
  // Same folder as the target, because a rename is atomic only within one filesystem.
  options.temporary_path = parent / atomic_temporary_name(target, id->hex());
  options.flush_directory = true;
  // An empty function would throw when called, so the hook is set only if one was given. It always
  // returns true and so cannot stop the rename; capturing by reference is enough, as the options
  // die with this call.
  if (before_rename) {
    options.check_before_rename = [&before_rename](const fs::path&) {
      before_rename();
      return true;
    };
  }
  auto replaced = platform::atomic_replace_file(target, content, options);
  if (!replaced) return std::unexpected(io_error(phrase_of(replaced.error().context), replaced.error()));
  AtomicWriteOutcome outcome;
  if (replaced->warning) {
    outcome.warning =
        parent_durability_warning(io_error(phrase_of(replaced->warning->context), *replaced->warning));
  }
  return outcome;
}

// Carries P14 (docs/stores.md).
std::expected<AtomicWriteOutcome, AlgorithmPackageError> atomic_write_in(const platform::TreeCursor& folder,
                                                                         std::string_view name,
                                                                         std::string_view content) {
  const fs::path target = folder.path() / std::string(name);
  const auto id = ids::new_uuid7();
  if (!id) return std::unexpected(io_error("create atomic temporary", id.error()));
  auto replaced = folder.replace_file(name, atomic_temporary_name(target, id->hex()),
                                      std::as_bytes(std::span(content.data(), content.size())));
  AtomicWriteOutcome outcome;
  // The cursor reports a failed flush as an error, though the rename is done by then. Only the
  // context text tells it apart, so if that wording changed, a completed replacement would be
  // returned as a failure.
  if (!replaced && replaced.error().context == "flush directory") {
    outcome.warning = parent_durability_warning(io_error("sync parent directory", replaced.error()));
  } else if (!replaced) {
    return std::unexpected(io_error(phrase_of(replaced.error().context), replaced.error()));
  }
  return outcome;
}

}  // namespace movra::packages
