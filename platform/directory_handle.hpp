#pragma once

// Building a tree under a folder held open, one component at a time: every
// folder and file is made relative to its parent's descriptor and nothing is
// ever opened through a symbolic link, so a link planted in the tree (or a
// folder swapped for one while the tree is built) can never send a write
// outside it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "platform/fs.hpp"

namespace movra::platform {

class TreeCursor;

// A file this process just created, open for writing. Movable, not copyable;
// closed when destroyed (without a flush to the device). Creation, writes and
// flushes are file steps like the other file writes: the faults of
// platform/testing/file_faults.hpp strike them too.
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
  friend class DirectoryHandle;
  explicit NewFile(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

// An open folder. Movable, not copyable; closed when destroyed.
class DirectoryHandle {
 public:
  // Opens an existing folder (the root of a tree; a link to a folder is
  // followed here, as the caller chose the path). Context "open directory".
  [[nodiscard]] static std::expected<DirectoryHandle, IoError> open(const std::filesystem::path& path);
  // The folder the cursor is in, through a descriptor of its own (the
  // cursor's handle duplicated, nothing reached by path). Context "open
  // directory".
  [[nodiscard]] static std::expected<DirectoryHandle, IoError> of(const TreeCursor& cursor);

  // The child folder `name` (one component, no '/'), created (mode 0755
  // before the creation mask) when missing. A link, file or anything else
  // in its place fails (ENOTDIR, ELOOP). Context "create directory".
  [[nodiscard]] std::expected<DirectoryHandle, IoError> open_or_create_child(std::string_view name) const;

  // The existing child folder `name` (one component), for a builder that
  // knows it made it already: nothing is created, and a link, file or
  // anything else in its place fails (ENOTDIR, ELOOP). Context "open
  // directory".
  [[nodiscard]] std::expected<DirectoryHandle, IoError> open_child(std::string_view name) const;

  // Creates the new file `name` (mode 0644 before the creation mask): fails
  // with EEXIST when anything, a dangling link included, is already there.
  // Context "create file".
  [[nodiscard]] std::expected<NewFile, IoError> create_file(std::string_view name) const;

  // Replaces the file `name` (one component) with `bytes` in one rename,
  // all relative to this folder: the new file `temporary` is made as
  // create_file makes it, written, flushed and renamed over `name`, and
  // this folder is flushed. A link at `name` is replaced, never followed.
  // Before the rename a failure removes the temporary and leaves `name` as
  // it was. `shown` is the folder's path for the disk event recorder only.
  // Errors: create_file's and NewFile's, "rename temporary file", "flush
  // directory" (the replacement done).
  [[nodiscard]] std::expected<void, IoError> replace_file(std::string_view name, std::string_view temporary,
                                                          std::span<const std::byte> bytes,
                                                          const std::filesystem::path& shown) const;

  DirectoryHandle(DirectoryHandle&& other) noexcept;
  DirectoryHandle& operator=(DirectoryHandle&& other) noexcept;
  DirectoryHandle(const DirectoryHandle&) = delete;
  DirectoryHandle& operator=(const DirectoryHandle&) = delete;
  ~DirectoryHandle();

 private:
  explicit DirectoryHandle(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace movra::platform
