#pragma once

// The object digest: one SHA-256 over every folder and file of a package
// tree, their paths relative to the tree root and the files' bytes. It names
// the installed object ("objects/<digest>") and proves that a tree is still
// the one that was installed. Links and special files (FIFOs, sockets,
// devices) are refused, never followed or read: reading a FIFO would block.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "algorithm-packages/errors/errors.hpp"
#include "platform/foreign_trees.hpp"

namespace movra::packages {

struct ObjectTreeEntry {
  std::string path;  // relative to the tree root, raw name bytes joined by '/'
  bool is_directory = false;
};

// Appends the entries below `folder` (recursively) to `entries`, in listing
// order. Errors: io_error "hash object tree"; IntegrityMismatch "package
// object contains a symbolic link" or "package object contains a special file".
[[nodiscard]] std::expected<void, AlgorithmPackageError> collect_object_entries(
    const std::filesystem::path& root, const std::filesystem::path& folder,
    std::vector<ObjectTreeEntry>& entries);

// Path order: component by component, bytes unsigned, a prefix first
// (a, a/b, a-b, a.txt).
[[nodiscard]] bool object_path_less(const std::string& a, const std::string& b);

// The digest of the tree at `root` as 64 lower-case hex digits. Each file is
// streamed through a fixed buffer, so memory stays flat whatever its size;
// the tree is walked from folder handles, so neither its depth nor the
// length of its whole paths limits what can be hashed.
// Errors: those of collect_object_entries; io_error "hash object file".
[[nodiscard]] std::expected<std::string, AlgorithmPackageError> compute_object_digest(
    const std::filesystem::path& root);
// The same for the tree below the folder the cursor is in, reached through
// the cursor alone (so no link on the way there is followed either); the
// cursor ends there again unless an error stopped the walk.
[[nodiscard]] std::expected<std::string, AlgorithmPackageError> compute_object_digest(
    platform::TreeCursor& tree);

// Makes every file and folder of the tree durable before promotion renames it into place
// (platform::sync_file_tree: a flush per file and then per folder for a tree of a few entries, one flush of
// the file system for a larger one where the platform has one). Errors: io_error "sync object tree" (a
// folder cannot be listed or flushed, or the file system's flush failed), "sync object entry", "sync object
// path" or "sync object file" (a file cannot be opened or flushed); IntegrityMismatch "package object
// contains a special file" for anything that is neither a folder nor a regular file, links included.
// Carries P2 (docs/stores.md).
[[nodiscard]] std::expected<void, AlgorithmPackageError> sync_object_tree(
    const std::filesystem::path& folder);
// The same for the tree below the folder the cursor is in (platform::sync_file_tree of the cursor).
[[nodiscard]] std::expected<void, AlgorithmPackageError> sync_object_tree(platform::TreeCursor& tree);

}  // namespace movra::packages
