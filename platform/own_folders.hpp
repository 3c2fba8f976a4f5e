#pragma once

// Folders the SDK made for itself (a data home's stores, logs): what an entry
// is, listing, creating, removing and renaming folders, canonical paths, and
// whole files written. Stores that keep one folder per record
// (calibrations) build their swaps from these. A tree that others may have
// written into is walked with foreign_trees.hpp instead.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"

namespace movra::platform {

enum class EntryKind { File, Directory, Symlink, Other };

// Whether a call that takes a path treats a symbolic link in its last
// component as what it points to (Follow) or as itself (NoFollow).
enum class LinkRule { Follow, NoFollow };

// What is at `path`, the one way to ask: nullopt when nothing is there
// (ENOENT; with Follow also a link whose target is missing). NoFollow: a link
// is a Symlink; Follow: what it points to. Context "inspect path". Where a
// folder of the tree is already held open, TreeCursor::kind_of asks the same
// of an entry relative to it.
[[nodiscard]] std::expected<std::optional<EntryKind>, IoError> entry_kind_if_present(
    const std::filesystem::path& path, LinkRule links);

struct DirectoryEntry {
  std::string name;
  EntryKind kind;  // of the entry itself: links are not followed
};

// The entries of the folder `path`, without "." and "..", in no particular
// order. An entry removed between reading the folder and reading its kind
// (by another process writing there) is left out. Contexts "open directory",
// "read directory", "read metadata".
std::expected<std::vector<DirectoryEntry>, IoError> list_directory(const std::filesystem::path& path);

// Creates the one folder `path` (its parent must exist; EEXIST when anything
// is there). Context "create directory".
std::expected<void, IoError> create_new_directory(const std::filesystem::path& path);

// Creates `path` and any missing parents; an existing folder is success.
// Context "create directory".
std::expected<void, IoError> create_directory_tree(const std::filesystem::path& path);

// Creates `path` and any missing parents like create_directory_tree, and
// flushes each folder it makes into its parent before it makes the next one
// in it: every folder made here is on the disk, under its name, before
// anything can be saved in it, so a power loss cannot take away a folder
// together with what was reported saved there. Contexts "create directory",
// "open directory", "flush directory".
std::expected<void, IoError> create_durable_directory_tree(const std::filesystem::path& path);

// Removes `path` with everything below it, never following a link (a link is
// removed, not what it points to). Failures are ignored: what could not be
// removed stays.
void remove_tree_quietly(const std::filesystem::path& path) noexcept;

// Renames `from` to `to`, failing with EEXIST when `to` exists, even as an
// empty folder (a plain rename would replace that). Context "rename".
std::expected<void, IoError> rename_no_replace(const std::filesystem::path& from,
                                               const std::filesystem::path& to);

// The absolute path of `path` with every link followed and no "." or ".."
// left; the path must exist. Context "resolve path".
std::expected<std::filesystem::path, IoError> canonical_path(const std::filesystem::path& path);

// Creates or truncates `path`, writes all of `bytes` and forces them to disk
// before returning. Contexts "open file", "write file", "flush file".
std::expected<void, IoError> write_file_synced(const std::filesystem::path& path, std::string_view bytes);

}  // namespace movra::platform
