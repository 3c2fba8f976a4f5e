#pragma once

// File writes: whole-file replacement that readers never see half done, also
// after a crash or power loss; append-only files (TreeCursor::open_append
// makes them in a folder held open); and
// whole files read, never from anything but a regular file.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace movra::platform {

class TreeCursor;

// An operating-system error with the step that failed.
struct IoError {
  IoError() = default;
  IoError(int code, std::string context, std::string detail = {})
      : code(code), context(std::move(context)), detail(std::move(detail)) {}

  int code = 0;         // errno value
  std::string context;  // the step, e.g. "rename temporary file"
  // What the code alone would not tell (e.g. "{path} is a symbolic link
  // whose target is missing"); empty for most errors.
  std::string detail;

  // `detail` when there is one, else os_error_text(code): the failure's own
  // words, which every store's message carries after its step.
  // Carries L8 (docs/stores.md).
  std::string text() const;
  // "<context>: <text()>".
  std::string message() const;
};

// "<system message> (os error <code>)", the display text of an OS error code.
std::string os_error_text(int code);

struct AtomicReplaceResult {
  // Set when the replacement happened but the folder could not be flushed
  // afterwards: the new content is in place, only its durability across a
  // power loss is uncertain. Contexts "open directory" or "flush directory".
  std::optional<IoError> warning;
};

struct AtomicReplaceOptions {
  // Where to stage the bytes; must be in the target's folder for the rename
  // to be atomic. When absent, a fresh ".<name>.tmp-<pid>-<counter>" there.
  // A given path that already exists fails with EEXIST and is left alone.
  std::optional<std::filesystem::path> temporary_path;
  // Flush the folder after the rename so the new directory entry survives
  // a power loss.
  bool flush_directory = true;
  // Create the file readable and writable by its owner only (it holds
  // private data), whatever the process's creation mask allows.
  bool owner_only = false;
  // Run on the written and flushed temporary file, by its path, before the
  // rename: false refuses the replacement (context "check temporary file",
  // ECANCELED), the temporary file is removed and the target left alone.
  std::function<bool(const std::filesystem::path& temporary)> check_before_rename{};
};

// Replaces `target` with exactly `bytes`: writes a new temporary file in the
// target's folder, forces it to disk, renames it over the target and flushes
// the folder. A failure before the rename leaves the target as it was,
// removes the temporary file and returns the error, with context
// "create temporary file", "write temporary file", "flush temporary file" or
// "rename temporary file". A failed folder flush after the rename is not an
// error but the result's warning. Thread-safe; concurrent replacements of one
// target end with one of the contents.
std::expected<AtomicReplaceResult, IoError> atomic_replace_file(const std::filesystem::path& target,
                                                                std::string_view bytes);
std::expected<AtomicReplaceResult, IoError> atomic_replace_file(const std::filesystem::path& target,
                                                                std::string_view bytes,
                                                                const AtomicReplaceOptions& options);

// Creates `path`, which must not exist, writes `bytes` and forces them to
// disk. Fails with EEXIST ("create file") when the path exists, leaving it
// alone. When writing ("write file") or flushing ("flush file") fails, the
// incomplete new file is removed. The folder itself is not flushed.
std::expected<void, IoError> write_new_file_exclusive(const std::filesystem::path& path,
                                                      std::string_view bytes);

// Forces the entries of folder `path` to disk (after creating, renaming or
// removing files in it). Contexts "open directory" and "flush directory".
std::expected<void, IoError> sync_directory(const std::filesystem::path& path);

// The decimal identifier of this process, as file names and manifests show it.
[[nodiscard]] std::uint64_t current_process_id() noexcept;

// A failed append: the error and how many bytes of the write did reach the
// file before it, so the caller can take a torn line back.
struct AppendError {
  IoError error;
  std::size_t written = 0;
};

// A file opened for appending only. Writes go straight to the OS (no
// user-space buffering) and are never flushed to the device. Movable, not
// copyable; closed when destroyed. Not for use by two threads at once.
class AppendFile {
 public:
  // Opens `path` for appending, creating it when missing. Context
  // "open record file" on failure.
  [[nodiscard]] static std::expected<AppendFile, IoError> open(const std::filesystem::path& path,
                                                               bool owner_only = false);

  // Writes all of `bytes` (EINTR retried); context "write record file".
  std::expected<void, AppendError> write(std::string_view bytes);

  // The file's length now; context "read record file size".
  [[nodiscard]] std::expected<std::uint64_t, IoError> size() const;

  // Cuts the file back to `length` bytes; context "truncate record file".
  std::expected<void, IoError> truncate(std::uint64_t length);

  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

 private:
  friend class TreeCursor;
  static constexpr std::intptr_t kClosed = -1;
  explicit AppendFile(std::intptr_t handle) noexcept : handle_(handle) {}
  void close() noexcept;

  std::intptr_t handle_ = kClosed;
};

// Reads the file at `path` from start to end into `buffer`, handing each
// filled part (at most buffer.size() bytes) to `on_chunk` before the next
// read, so a caller can digest and count the bytes in one pass without
// holding the whole file. A symbolic link as the last component is not
// followed (ELOOP). Only a regular file is read: opening never waits
// (O_NONBLOCK), and a folder is refused with EISDIR and a FIFO, socket or
// device with EINVAL once opened, so none stalls the reader. Contexts "open
// file", "inspect file" and "read file".
std::expected<void, IoError> read_file_chunks_no_follow(
    const std::filesystem::path& path, std::span<std::byte> buffer,
    const std::function<void(std::span<const std::byte>)>& on_chunk);

// The whole file, read as read_file_chunks_no_follow reads it: a link as
// the last component is refused (ELOOP).
std::expected<std::string, IoError> read_whole_file_no_follow(const std::filesystem::path& path);
// The same with a link as the last component followed, for a file whose
// path may name it through a link the user made (a record folder made by
// hand), or a path already resolved.
std::expected<std::string, IoError> read_whole_file_following_links(const std::filesystem::path& path);

}  // namespace movra::platform
