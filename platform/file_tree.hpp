#pragma once

// Reading and removing in file trees that other people may have planted
// things in: a package store's objects, staging folders and trash. Nothing
// here follows a symbolic link or blocks on a FIFO. Listing, renaming and
// canonical paths are fs_tree.hpp's.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/fs_tree.hpp"

namespace movra::platform {

// The kind of `path` itself (a link is a Symlink); nullopt when nothing is
// there. Context "inspect path".
[[nodiscard]] std::expected<std::optional<EntryKind>, IoError> entry_kind(const std::filesystem::path& path);

// A file opened for reading without following a link in its last component
// (ELOOP) and without waiting for a FIFO's writer; callers check kind() before
// reading. Movable, not copyable.
class ReadFile {
 public:
  // Contexts "open file" and "inspect file".
  [[nodiscard]] static std::expected<ReadFile, IoError> open_no_follow(const std::filesystem::path& path);

  [[nodiscard]] EntryKind kind() const noexcept { return kind_; }
  // The length when opened.
  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }
  // Up to out.size() bytes; 0 at the end. Context "read file".
  [[nodiscard]] std::expected<std::size_t, IoError> read(std::span<std::byte> out);
  // Everything from the current offset to the end. Context "read file".
  [[nodiscard]] std::expected<std::string, IoError> read_to_end();
  // Forces the file's content to disk. Context "sync file".
  [[nodiscard]] std::expected<void, IoError> sync();

  ReadFile(ReadFile&& other) noexcept;
  ReadFile& operator=(ReadFile&& other) noexcept;
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  ~ReadFile();

 private:
  ReadFile(std::intptr_t handle, EntryKind kind, std::uint64_t size) noexcept
      : handle_(handle), kind_(kind), size_(size) {}
  void close() noexcept;
  std::intptr_t handle_ = -1;
  EntryKind kind_ = EntryKind::File;
  std::uint64_t size_ = 0;
};

// What sync_file_tree found.
struct TreeSyncResult {
  // The first entry, relative to the root with '/' between names, that is
  // neither a folder nor a regular file (a link, a FIFO, a device...). The
  // walk stopped there and the tree was not made durable.
  std::optional<std::string> refused;
};

// Makes a tree durable before a rename publishes it: once this returns, the
// content and the name of every file and folder below `root` are on the
// disk, so a power loss after the rename cannot leave the published tree
// with empty or missing files. The tree is walked from folder handles, depth
// first in listing order, and no link is followed. The caller keeps the tree
// unchanged meanwhile; the call changes nothing in it.
//
// The POSIX backend flushes the file system that holds the tree once
// (syncfs on the root's handle) after the walk, instead of one flush per
// file, which costs a disk round trip each; a backend without such a call
// (Windows) flushes each file as the walk meets it.
//
// Contexts: "open directory" (the root or a folder below it cannot be
// opened or listed), "read directory" (an entry cannot be read), "read
// metadata" (an entry cannot be classified), "open file" and "flush file"
// (one file's flush, on a backend that flushes file by file), "flush file
// system". The file fault of step Sync (ScopedFileFault) strikes the flush,
// and a ScopedDiskEventRecorder sees it as one "tree" event.
[[nodiscard]] std::expected<TreeSyncResult, IoError> sync_file_tree(const std::filesystem::path& root);

// Removes a file or a link itself (never its target). Context "remove file".
[[nodiscard]] std::expected<void, IoError> remove_file(const std::filesystem::path& path);
// Removes an empty folder. Context "remove directory".
[[nodiscard]] std::expected<void, IoError> remove_empty_directory(const std::filesystem::path& path);

}  // namespace movra::platform
