#pragma once

// The folders of a store root. The store walks, moves, creates and deletes
// in them, so it never reaches them through a link: each is entered from the
// root's handle without following one, and one that is a link or not a
// folder is refused by name. The root itself is the caller's choice and is
// opened as given.

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "algorithm-packages/errors/errors.hpp"
#include "platform/foreign_trees.hpp"

namespace movra::packages {

inline constexpr std::string_view kObjectsFolder = "objects";
inline constexpr std::string_view kStagingFolder = ".staging";
inline constexpr std::string_view kTrashFolder = ".trash";
inline constexpr std::string_view kLocksFolder = "locks";
inline constexpr std::string_view kLeasesFolder = "leases";

// IoError "store folder {folder} is a symbolic link or not a folder; the
// store never follows links in its own folders". `folder`: its name below
// the root, '/' between components.
[[nodiscard]] AlgorithmPackageError linked_store_folder(std::string_view folder);

// A store folder that could not be entered: the error and the folder's name
// below the root ("." for the root itself).
struct StoreFolderFault {
  platform::IoError error;
  std::string folder;
};

// The folders `folders` entered one below the other from the root, each
// made first where `create` and missing. Nothing is followed through a link.
[[nodiscard]] std::expected<platform::TreeCursor, StoreFolderFault> enter_store_folders(
    const std::filesystem::path& root, std::initializer_list<std::string_view> folders, bool create);

// The fault as the store reports it: linked_store_folder for a link or
// something not a folder in the way, else io_error(context).
[[nodiscard]] AlgorithmPackageError store_folder_error(const StoreFolderFault& fault,
                                                       std::string_view context);

// enter_store_folders without creating; nullopt when one is not there.
[[nodiscard]] std::expected<std::optional<platform::TreeCursor>, AlgorithmPackageError> open_store_folder(
    const std::filesystem::path& root, std::initializer_list<std::string_view> folders,
    std::string_view context);

// Refuses the store folders "objects", ".staging", ".trash", "locks" and
// "leases" when one is a link or not a folder (linked_store_folder); a
// missing one is fine. Every step that works in one of them enters it from
// the root's handle as well, so a folder swapped for a link after this check
// is refused there. Errors besides: io_error "inspect store folder".
[[nodiscard]] std::expected<void, AlgorithmPackageError> check_store_folders(
    const std::filesystem::path& root);

}  // namespace movra::packages
