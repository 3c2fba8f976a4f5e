#pragma once

// Working in file trees that other people may have planted things in: a
// package store's objects, staging folders and trash, an archive extracted
// into a staging folder. A TreeCursor, the platform's one folder handle,
// holds one folder of such a tree open and reaches every entry relative to
// it: it lists, inspects and reads entries, makes folders and files, renames
// entries from one folder to another and removes them. Beside it: a walk over
// a whole tree and a flush that makes a tree durable. Nothing here follows a
// symbolic link below the root or blocks on a FIFO. Folders the SDK made for
// itself are listed, renamed and resolved through own_folders.hpp.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"
#include "platform/own_folders.hpp"

namespace movra::platform {

// A file opened for reading without following a link in its last component
// (ELOOP) and without waiting for a FIFO's writer; callers check kind() before
// reading. Movable, not copyable; closed when destroyed.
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
  // A path that opens this very file again for as long as this object lives,
  // even once its name was renamed, replaced or removed (here
  // "/proc/self/fd/<n>", checked to name the open file); none where the
  // system offers no such path (no /proc mounted).
  [[nodiscard]] std::optional<std::filesystem::path> reopening_path() const;

  ReadFile(ReadFile&& other) noexcept;
  ReadFile& operator=(ReadFile&& other) noexcept;
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  ~ReadFile();

 private:
  friend class TreeCursor;
  // `name` relative to the open folder `folder` (or the working folder).
  static std::expected<ReadFile, IoError> open_at(std::intptr_t folder, const char* name);
  ReadFile(std::intptr_t handle, EntryKind kind, std::uint64_t size) noexcept
      : handle_(handle), kind_(kind), size_(size) {}
  void close() noexcept;
  std::intptr_t handle_ = -1;
  EntryKind kind_ = EntryKind::File;
  std::uint64_t size_ = 0;
};

// A file this process just created in a TreeCursor's folder, open for
// writing. Movable, not copyable; closed when destroyed (without a flush to
// the device). Creation, writes and flushes are file steps like the other
// file writes: the faults of platform/testing/file_faults.hpp strike them
// too.
class NewFile {
 public:
  // Writes all of `bytes` (short writes continued, EINTR retried). Context
  // "write file".
  [[nodiscard]] std::expected<void, IoError> write_all(std::span<const std::byte> bytes);
  // Forces the content to disk. Context "flush file".
  [[nodiscard]] std::expected<void, IoError> sync();
  // Closes now. Context "close file".
  [[nodiscard]] std::expected<void, IoError> close();

  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

 private:
  friend class TreeCursor;
  explicit NewFile(std::intptr_t handle) noexcept : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

struct TreeSyncResult;

// The platform's one folder handle, every folder of the file layer reached
// through it (a store's trees, an archive extracted into one, a trace
// session's folder): one folder of a tree is open at a time and every entry
// is reached relative to it, never by a path from the root, so a tree of any
// depth and path length can be read, built and removed (a whole path stops at
// PATH_MAX, 4,096 bytes on Linux, and holding a handle per level would run
// out of descriptors). Nothing is followed through a link: entering one fails
// (ELOOP or ENOTDIR). Going up reopens the parent and checks that it is the
// folder the walk came down through, so a folder moved meanwhile ends the
// walk with ESTALE instead of leading it elsewhere. Movable, not copyable;
// not for concurrent use.
class TreeCursor {
 public:
  // Opens the tree's root folder (a link there is followed: the caller chose
  // the path). Context "open directory".
  [[nodiscard]] static std::expected<TreeCursor, IoError> open(const std::filesystem::path& root);
  // Creates the folder `path`, which must not exist (EEXIST otherwise), with
  // no parents made, and holds it open as the root, so that files are made
  // in that very folder: once somebody removes it (or puts another one in
  // its place), making one fails and still_present() says so, instead of a
  // new folder of the same name silently taking the files. `owner_only`:
  // accessible to its owner only, else mode 0777 before the creation mask.
  // Contexts "create directory" and "open directory".
  [[nodiscard]] static std::expected<TreeCursor, IoError> create_new(const std::filesystem::path& path,
                                                                     bool owner_only);

  // The folders entered from the root down to the current one; empty at the root.
  [[nodiscard]] const std::vector<std::string>& trail() const noexcept { return trail_; }
  // Into the child folder `name` (one component). Context "open directory".
  [[nodiscard]] std::expected<void, IoError> enter(std::string_view name);
  // The same, the folder made first where nothing is there (as
  // make_directory); a link, file or anything else in its place fails
  // (ELOOP, ENOTDIR). Context "create directory".
  // Carries F7 (docs/stores.md).
  [[nodiscard]] std::expected<void, IoError> enter_or_make(std::string_view name);
  // Back to the parent folder; EINVAL at the root. Context "open directory".
  [[nodiscard]] std::expected<void, IoError> leave();
  // Up and down until the trail equals `folders`. Context "open directory".
  [[nodiscard]] std::expected<void, IoError> go_to(std::span<const std::string> folders);

  // The entries of the current folder, kinds without following links; an
  // entry removed between reading the folder and reading its kind is left
  // out. `before_kind`, where given, runs between the two reads of each
  // entry (where tests remove one). Contexts "open directory", "read
  // directory", "read metadata".
  [[nodiscard]] std::expected<std::vector<DirectoryEntry>, IoError> list(
      const std::function<void(std::string_view name)>& before_kind = {}) const;
  // The same entries read through the cursor's own handle, each kind taken
  // from the folder's record of the entry where the file system keeps one
  // there (a link is still a link), else read per entry as list() does: no
  // open and no read per entry, which a walk over thousands of files would
  // pay on every pass. Contexts "read directory", "read metadata".
  [[nodiscard]] std::expected<std::vector<DirectoryEntry>, IoError> list_recorded() const;
  // The kind of the entry `name` here; nullopt when nothing is there.
  // Context "inspect path".
  [[nodiscard]] std::expected<std::optional<EntryKind>, IoError> kind_of(std::string_view name) const;
  // The file `name` here, opened like ReadFile::open_no_follow.
  [[nodiscard]] std::expected<ReadFile, IoError> open_file(std::string_view name) const;
  // Creates the new file `name` here (mode 0666 before the creation mask, as
  // every file a store makes), open for writing: EEXIST when anything, a
  // dangling link included, is already there. Context "create file".
  // Carries F7 (docs/stores.md).
  [[nodiscard]] std::expected<NewFile, IoError> create_file(std::string_view name) const;
  // Replaces the file `name` here with `bytes` in one rename, every step
  // relative to this folder: the new file `temporary` is made as
  // create_file makes it, written, flushed and renamed over `name`, and this
  // folder is flushed. A link at `name` is replaced, never followed. Before
  // the rename a failure removes the temporary and leaves `name` as it was.
  // Errors: create_file's and NewFile's, "rename temporary file", "flush
  // directory" (the replacement done).
  [[nodiscard]] std::expected<void, IoError> replace_file(std::string_view name, std::string_view temporary,
                                                          std::span<const std::byte> bytes) const;
  // Removes the file or link `name` here. Context "remove file".
  [[nodiscard]] std::expected<void, IoError> remove_file(std::string_view name) const;
  // Removes the empty folder `name` here. Context "remove directory".
  [[nodiscard]] std::expected<void, IoError> remove_empty_directory(std::string_view name) const;

  // Opens (creating when missing) the file `name` here for appending
  // (owner_only: its owner's alone, else mode 0666 before the creation
  // mask). Fails with ENOENT once this folder was removed, so no file lands
  // in a folder nobody can reach. Context "open record file".
  [[nodiscard]] std::expected<AppendFile, IoError> open_append(std::string_view name, bool owner_only) const;
  // Whether the folder the cursor is in is still at path(): not removed, not
  // replaced.
  [[nodiscard]] bool still_present() const;

  // The folder the cursor is in, as the root's path and the trail.
  [[nodiscard]] std::filesystem::path path() const;
  // Creates the folder `name` here (mode 0777 before the creation mask, as
  // every folder a store makes: a data home shared by a group stays so);
  // EEXIST when anything is there, ENOENT when this folder was removed.
  // Context "create directory".
  [[nodiscard]] std::expected<void, IoError> make_directory(std::string_view name) const;
  // Moves the entry `name` here (a link itself, never its target) to
  // `new_name` in the folder `to` is in, by the two folders' handles: a
  // folder on either side swapped for a link meanwhile cannot redirect it.
  // EEXIST when anything is at the target; ENOENT when `name` is gone or
  // the target folder was removed. Context "rename".
  [[nodiscard]] std::expected<void, IoError> rename_no_replace(std::string_view name, const TreeCursor& to,
                                                               std::string_view new_name) const;

  TreeCursor(TreeCursor&& other) noexcept;
  TreeCursor& operator=(TreeCursor&& other) noexcept;
  TreeCursor(const TreeCursor&) = delete;
  TreeCursor& operator=(const TreeCursor&) = delete;
  ~TreeCursor();

 private:
  // Flushes through the walk's own handle.
  friend std::expected<TreeSyncResult, IoError> sync_file_tree(TreeCursor& cursor);
  // Opens lock files through the handle of the current folder.
  friend class FileLock;
  struct FolderId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FolderId&) const = default;
  };
  TreeCursor(std::intptr_t handle, FolderId id, std::filesystem::path root) noexcept
      : handle_(handle), ids_{id}, root_(std::move(root)) {}
  std::intptr_t handle_ = -1;  // the open folder
  std::vector<std::string> trail_;
  std::vector<FolderId> ids_;  // the root's, then each folder's of the trail
  std::filesystem::path root_;
};

// Called for each entry of a walk with the folders entered below the walk's
// start and the entry; for a folder, whether to descend into it.
using TreeVisitor = std::function<bool(const std::vector<std::string>& folders, const DirectoryEntry& entry)>;

// Visits every entry below the cursor's folder depth first, each folder's
// entries in listing order (TreeCursor::list_recorded). The entries still to visit are kept per level,
// not on the call stack, so only memory bounds the depth of a tree it can
// walk. Back where it started when it succeeds. Errors: the cursor's.
[[nodiscard]] std::expected<void, IoError> walk_tree(TreeCursor& cursor, const TreeVisitor& visit);

// How many files and folders a tree may hold to be flushed one by one
// (sync_file_tree); the reason for the number is beside the flush.
inline constexpr std::size_t kTreeFlushedOneByOneUpTo = 64;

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
// A tree of at most kTreeFlushedOneByOneUpTo files and folders (the root
// counted) is flushed file by file, then folder by folder, root included, so
// its names are durable as well as its data; each flush costs a disk round
// trip. A larger one is made durable by one flush of the file system that
// holds it (syncfs on the root's handle) after the walk, which also writes
// every other program's dirty data there but spares the tree thousands of
// round trips; a backend without such a call (Windows) flushes it one by one
// too.
//
// Contexts: "open directory" (the root or a folder below it cannot be
// opened or listed), "read directory" (an entry cannot be read), "read
// metadata" (an entry cannot be classified), "open file", "flush file" and
// "flush directory" (one file's or folder's flush), "flush file system".
// The file fault of step Sync (testing::ScopedFileFault) strikes each flush,
// and a testing::ScopedDiskEventRecorder sees them as one "file" event per
// file and one "directory" event per folder, or as one "tree" event.
[[nodiscard]] std::expected<TreeSyncResult, IoError> sync_file_tree(const std::filesystem::path& root);
// The same for the tree below the folder the cursor is in, which the walk
// reaches through the cursor alone: the cursor ends where it started.
// `refused` is relative to that folder; the recorded event names its path().
[[nodiscard]] std::expected<TreeSyncResult, IoError> sync_file_tree(TreeCursor& cursor);

// Removes a file or a link itself (never its target). Context "remove file".
[[nodiscard]] std::expected<void, IoError> remove_file(const std::filesystem::path& path);
// Removes an empty folder. Context "remove directory".
[[nodiscard]] std::expected<void, IoError> remove_empty_directory(const std::filesystem::path& path);

}  // namespace movra::platform
