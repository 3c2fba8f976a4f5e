/*
 * Enters the folders of a store one level at a time from the root and turns what goes wrong into
 * the store's errors. enter_store_folders does the walk and reports the raw error with the folder
 * it stopped at; open_store_folder runs it without creating, makes a missing folder nullopt and
 * passes other faults to store_folder_error. check_store_folders goes its own way and inspects
 * each folder by path without entering it.
 */
#include "algorithm-packages/store_folders/store_folders.hpp"

#include <cerrno>

namespace movra::packages {

namespace fs = std::filesystem;

AlgorithmPackageError linked_store_folder(std::string_view folder) {
  return AlgorithmPackageError(
      AlgorithmPackageErrorKind::IoError,
      "store folder " + std::string(folder) +
          " is a symbolic link or not a folder; the store never follows links in its own folders");
}

// Carries L4 and P13 (docs/stores.md).
std::expected<platform::TreeCursor, StoreFolderFault> enter_store_folders(
    const fs::path& root, std::initializer_list<std::string_view> folders, bool create) {
  auto cursor = platform::TreeCursor::open(root);
  if (!cursor) return std::unexpected(StoreFolderFault{cursor.error(), "."});
  std::string below;
  for (const std::string_view folder : folders) {
    // Kept for the fault alone: after "objects" and "ab" it reads "objects/ab", while enter gets
    // one name at a time.
    below += below.empty() ? std::string(folder) : "/" + std::string(folder);
    auto entered = cursor->enter(folder);
    if (!entered && entered.error().code == ENOENT && create) {
      // EEXIST means something appeared under that name since the failed enter. That is no error
      // yet: the second enter decides whether it is a folder.
      if (auto made = cursor->make_directory(folder); !made && made.error().code != EEXIST) {
        return std::unexpected(StoreFolderFault{made.error(), below});
      }
      entered = cursor->enter(folder);
    }
    if (!entered) return std::unexpected(StoreFolderFault{entered.error(), below});
  }
  return std::move(*cursor);
}

AlgorithmPackageError store_folder_error(const StoreFolderFault& fault, std::string_view context) {
  if (fault.error.code == ELOOP || fault.error.code == ENOTDIR) return linked_store_folder(fault.folder);
  return io_error(context, fault.error);
}

// Carries P13 (docs/stores.md).
std::expected<std::optional<platform::TreeCursor>, AlgorithmPackageError> open_store_folder(
    const fs::path& root, std::initializer_list<std::string_view> folders, std::string_view context) {
  auto cursor = enter_store_folders(root, folders, false);
  if (cursor) return std::optional<platform::TreeCursor>(std::move(*cursor));
  // A missing root gives ENOENT as well, so it also comes back as nullopt.
  if (cursor.error().error.code == ENOENT) return std::nullopt;
  return std::unexpected(store_folder_error(cursor.error(), context));
}

// Carries L4 and P13 (docs/stores.md).
std::expected<void, AlgorithmPackageError> check_store_folders(const fs::path& root) {
  for (const std::string_view folder :
       {kObjectsFolder, kStagingFolder, kTrashFolder, kLocksFolder, kLeasesFolder}) {
    auto kind = platform::entry_kind_if_present(root / folder, platform::LinkRule::NoFollow);
    if (!kind) return std::unexpected(io_error("inspect store folder", kind.error()));
    // The outer optional is empty for a missing entry, which passes; the second dereference reads
    // the kind of one that exists.
    if (*kind && **kind != platform::EntryKind::Directory)
      return std::unexpected(linked_store_folder(folder));
  }
  return {};
}

}  // namespace movra::packages
