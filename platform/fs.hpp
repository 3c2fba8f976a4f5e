#pragma once

// File writes: whole-file replacement that readers never see half done, also
// after a crash or power loss; append-only files in a folder held open.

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
  friend class HeldDirectory;
  static constexpr std::intptr_t kClosed = -1;
  explicit AppendFile(std::intptr_t handle) noexcept : handle_(handle) {}
  void close() noexcept;

  std::intptr_t handle_ = kClosed;
};

// A folder this process created, held open, so that files are made in that
// very folder: when somebody removes it (or puts another one in its place),
// opening fails and still_present() says so, instead of a new folder of the
// same name silently taking the files. Movable, not copyable.
class HeldDirectory {
 public:
  // Creates `path`, which must not exist (EEXIST otherwise), with no parents
  // made, and holds it open. `owner_only`: accessible to its owner only.
  // Contexts "create directory" and "open directory".
  [[nodiscard]] static std::expected<HeldDirectory, IoError> create_new(const std::filesystem::path& path,
                                                                        bool owner_only);

  // Opens (creating when missing) the file `name` of this folder for
  // appending. Fails with ENOENT once the folder was removed. Context
  // "open record file".
  [[nodiscard]] std::expected<AppendFile, IoError> open_append(std::string_view name, bool owner_only) const;

  // Whether the folder is still at its path: not removed, not replaced.
  [[nodiscard]] bool still_present() const noexcept;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

  HeldDirectory(HeldDirectory&& other) noexcept;
  HeldDirectory& operator=(HeldDirectory&& other) noexcept;
  HeldDirectory(const HeldDirectory&) = delete;
  HeldDirectory& operator=(const HeldDirectory&) = delete;
  ~HeldDirectory();

 private:
  HeldDirectory(std::intptr_t handle, std::filesystem::path path, std::uint64_t device, std::uint64_t inode)
      : handle_(handle), path_(std::move(path)), device_(device), inode_(inode) {}
  void close() noexcept;

  std::intptr_t handle_ = -1;
  std::filesystem::path path_;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

// Reads the file at `path` from start to end into `buffer`, handing each
// filled part (at most buffer.size() bytes) to `on_chunk` before the next
// read, so a caller can digest and count the bytes in one pass without
// holding the whole file. A symbolic link as the last component is not
// followed (ELOOP), and anything other than a regular file is refused with
// EINVAL once opened (non-blocking), so a FIFO or device never stalls the
// reader. Contexts "open file" and "read file".
std::expected<void, IoError> read_file_chunks(
    const std::filesystem::path& path, std::span<std::byte> buffer,
    const std::function<void(std::span<const std::byte>)>& on_chunk);

// The whole file, read by read_file_chunks in parts of 65,536 bytes.
std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path);

// Whether `path` exists (without following a last symbolic link); false
// also when its metadata cannot be read.
[[nodiscard]] bool path_exists(const std::filesystem::path& path) noexcept;

}  // namespace movra::platform
