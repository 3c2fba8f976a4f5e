#pragma once

// Durable file writes: whole-file replacement that readers never see half
// done, also after a crash or power loss.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace movra::platform {

// An operating-system error with the step that failed.
struct IoError {
  int code = 0;         // errno value
  std::string context;  // the step, e.g. "rename temporary file"

  // "<context>: <system message> (os error <code>)".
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

}  // namespace movra::platform
