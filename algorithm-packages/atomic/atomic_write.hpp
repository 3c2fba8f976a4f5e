#pragma once

// Replaces a store metadata file in one rename, never in place: a fresh
// temporary ".{name}.{uuid7 hex}.tmp" beside the target is written, forced
// to disk, renamed over the target and the folder flushed. A failed folder
// flush comes back as a warning: the replacement has already happened.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "algorithm-packages/errors/errors.hpp"

namespace movra::platform {
class TreeCursor;
}

namespace movra::packages {

struct AtomicWriteOutcome {
  // Set when the content is in place but the folder flush was not done.
  std::optional<std::string> warning;
};

// Errors: IoError "atomic target has no parent directory" (a bare root);
// io_error "create atomic-write directory", "create atomic temporary",
// "write atomic temporary", "sync atomic temporary" or "atomically replace
// file". On every error the target is unchanged and the temporary removed.
// `before_rename` runs once the temporary is on disk. Takes no lock: callers hold the catalog lock or own the
// staging folder.
[[nodiscard]] std::expected<AtomicWriteOutcome, AlgorithmPackageError> atomic_write(
    const std::filesystem::path& target, std::string_view content,
    const std::function<void()>& before_rename = {});

// The same for the entry `name` of the folder the cursor is in, every step
// relative to the cursor's handle: the temporary is created anew (never
// through a link), written, flushed and renamed over `name`, and the folder
// flushed, so a folder on the way swapped for a link cannot lead the write
// elsewhere. Errors as atomic_write's, but nothing is created on the way.
[[nodiscard]] std::expected<AtomicWriteOutcome, AlgorithmPackageError> atomic_write_in(
    const platform::TreeCursor& folder, std::string_view name, std::string_view content);

// "atomic replacement committed but parent durability synchronization was
// deferred: " + the folder error's message.
[[nodiscard]] std::string parent_durability_warning(const AlgorithmPackageError& folder_error);

// The temporary name for `target` with the given 32-hex id: ".{file
// name}.{id}.tmp", "data" for a missing or non-UTF-8 file name.
[[nodiscard]] std::string atomic_temporary_name(const std::filesystem::path& target, std::string_view id_hex);

}  // namespace movra::packages
