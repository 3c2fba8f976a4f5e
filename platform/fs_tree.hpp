#pragma once

// Directory trees: what an entry is, listing, creating, removing and renaming
// folders, canonical paths, and whole files read or written. Stores that keep
// one folder per record (calibrations) build their swaps from these.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"

namespace movra::platform {

enum class EntryKind { File, Directory, Symlink, Other };

// What `path` is. `follow_links`: a link counts as what it points to (a
// dangling one fails with ENOENT); otherwise a link is a Symlink. Context
// "read metadata".
std::expected<EntryKind, IoError> entry_kind(const std::filesystem::path& path, bool follow_links);

struct DirectoryEntry {
  std::string name;
  EntryKind kind;  // of the entry itself: links are not followed
};

// The entries of the folder `path`, without "." and "..", in no particular
// order. An entry removed between reading the folder and reading its kind
// (by another process writing there) is left out. Contexts "open directory",
// "read directory", "read metadata".
std::expected<std::vector<DirectoryEntry>, IoError> list_directory(const std::filesystem::path& path);

// For tests: while one lives, list_directory calls `between` with the folder
// and an entry's name after reading the name and before reading the entry's
// kind, where another process may remove it. Not for concurrent use.
class ScopedListingHook {
 public:
  explicit ScopedListingHook(
      std::function<void(const std::filesystem::path& folder, std::string_view name)> between);
  ScopedListingHook(const ScopedListingHook&) = delete;
  ScopedListingHook& operator=(const ScopedListingHook&) = delete;
  ~ScopedListingHook();

 private:
  friend std::expected<std::vector<DirectoryEntry>, IoError> list_directory(
      const std::filesystem::path& path);
  std::function<void(const std::filesystem::path&, std::string_view)> between_;
};

// Creates the one folder `path` (its parent must exist; EEXIST when anything
// is there). Context "create directory".
std::expected<void, IoError> create_new_directory(const std::filesystem::path& path);

// Creates `path` and any missing parents; an existing folder is success.
// Context "create directory".
std::expected<void, IoError> create_directory_tree(const std::filesystem::path& path);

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

// The whole content of the file `path` (links followed, unlike
// read_whole_file of fs.hpp). Only regular files
// are read: a folder fails with EISDIR and a FIFO, socket or device with
// EINVAL, so no read blocks. Contexts "open file", "read file".
std::expected<std::string, IoError> read_regular_file(const std::filesystem::path& path);

// Creates or truncates `path`, writes all of `bytes` and forces them to disk
// before returning. Contexts "open file", "write file", "flush file".
std::expected<void, IoError> write_file_synced(const std::filesystem::path& path, std::string_view bytes);

// For tests: while one lives, rename_no_replace calls for which `fails`
// returns true fail with `code` instead of renaming. Not for concurrent use.
class ScopedRenameFault {
 public:
  ScopedRenameFault(
      std::function<bool(const std::filesystem::path& from, const std::filesystem::path& to)> fails,
      int code);
  ScopedRenameFault(const ScopedRenameFault&) = delete;
  ScopedRenameFault& operator=(const ScopedRenameFault&) = delete;
  ~ScopedRenameFault();
};

// For tests and benchmarks: while one lives, every flush to disk and every
// rename that the file layer makes is recorded in the order it completed:
// "file" for a file's content (write_file_synced, the temporary file of an
// atomic replacement or exclusive write, NewFile::sync, ReadFile::sync; the
// last two know no path and record an empty one), "directory" for
// sync_directory (the folder flush of an atomic replacement included),
// "tree" for sync_file_tree (its root), "rename" for rename_no_replace and
// the rename of an atomic replacement (the target). One recorder at a time;
// read events() once the recorded work has returned.
class ScopedDiskEventRecorder {
 public:
  struct Event {
    std::string kind;            // "file", "directory", "tree", "rename"
    std::filesystem::path path;  // for a rename, its target
  };
  ScopedDiskEventRecorder();
  ScopedDiskEventRecorder(const ScopedDiskEventRecorder&) = delete;
  ScopedDiskEventRecorder& operator=(const ScopedDiskEventRecorder&) = delete;
  ~ScopedDiskEventRecorder();
  [[nodiscard]] const std::vector<Event>& events() const noexcept { return events_; }

 private:
  friend void record_disk_event(std::string_view kind, const std::filesystem::path& path);
  std::vector<Event> events_;
};

// Records into the live ScopedDiskEventRecorder, when there is one.
void record_disk_event(std::string_view kind, const std::filesystem::path& path);

}  // namespace movra::platform
