#pragma once
// Debug trace session files. An active recorder fills one directory under the
// data home's "logs" folder: "manifest.json" when it starts, one
// "{module}.jsonl" per module while it runs (the writer's), and
// "summary.json" when it closes. Both documents are pretty-printed with keys
// in byte order and reach the disk through a temporary file that is created
// new, flushed and renamed over the target, so a reader never sees half a
// document.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "platform/fs.hpp"

namespace movra {

struct DebugTraceRuntime;

struct DebugSessionName {
  std::string name;                 // "session-{secs}-{nanos:09}-{pid}"
  std::filesystem::path directory;  // the logs folder joined with the name
};

// The name for a wall-clock reading (nanoseconds since the Unix epoch; a
// reading before the epoch counts as 0) and a process identifier.
[[nodiscard]] std::string debug_session_dir_name_for(std::int64_t unix_ns, std::uint64_t process_id);

// The name from the wall clock now and this process, joined to `logs_dir`.
[[nodiscard]] DebugSessionName debug_session_dir_name(const std::filesystem::path& logs_dir);

// The identifier of this process in session names and manifests.
[[nodiscard]] std::uint64_t debug_process_id() noexcept;

// Wall-clock nanoseconds since the epoch, 0 before it.
[[nodiscard]] std::uint64_t debug_unix_ns_now();

struct DebugTraceSession {
  // Creates the logs folder (with parents), then the session directory
  // itself (which must not exist yet; owner-only, as its files hold the
  // user's configuration) and holds it open, then writes "manifest.json"
  // and sets `manifest_written`. A failure is recorded with the context
  // "session_start" and leaves the flag clear. Runs before the writer exists.
  static void start(const std::filesystem::path& logs_dir, DebugTraceRuntime& runtime);

  // Writes "summary.json" when the manifest was written; a failure is
  // recorded with the context "summary_finalization". A session directory
  // that was removed meanwhile is made again for it, so the session still
  // ends with its "partial" summary. Runs once, after the writer thread has
  // ended.
  static void finalize(DebugTraceRuntime& runtime);

  // The manifest document of `runtime`, started at `started_at_unix_ns`.
  [[nodiscard]] static json::Value manifest(const DebugTraceRuntime& runtime,
                                            std::uint64_t started_at_unix_ns);
};

// Replaces `directory`/`file_name` with `document` in two-space pretty form
// (no trailing line feed, owner-only) through "{file_name}.tmp", created new, flushed and
// renamed over the target; the directory is not flushed. On failure the
// temporary file is deleted (also a leftover one that made the creation
// fail) and the failing step's error returned.
std::expected<void, platform::IoError> write_session_json_file(const std::filesystem::path& directory,
                                                               std::string_view file_name,
                                                               const json::Value& document);

}  // namespace movra
