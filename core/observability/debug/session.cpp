// Session directory, manifest and summary of a debug trace session.

#include "core/observability/debug/session.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/json/writer.hpp"
#include "core/observability/debug/projector.hpp"
#include "core/observability/debug/recorder.hpp"
#include "platform/clock.hpp"

namespace movra {
namespace {

// Gives a debug trace session its directory and the two JSON documents that frame it. The start
// step creates the directory, keeps its cursor in the runtime, writes the manifest and then sets
// manifest_written. The closing step returns at once unless that flag is set, then gathers
// counters, gaps, the last error and the session items into the summary. Both documents go through
// write_session_json_file, and a failed step is handed to record_debug_write_failure instead of
// being returned to the caller.
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

platform::IoError io_error(const std::error_code& code, std::string_view context) {
  return platform::IoError{code.value(), std::string(context)};
}

std::expected<platform::TreeCursor, platform::IoError> create_session_directory(
    const std::filesystem::path& logs_dir, const std::filesystem::path& directory) {
  std::error_code code;
  // Makes the parents only. The logs folder itself is left to create_new below, because
  // create_directories would give it default permissions instead of owner-only ones.
  if (logs_dir.has_parent_path()) std::filesystem::create_directories(logs_dir.parent_path(), code);
  if (code) return std::unexpected(io_error(code, "create logs folder"));
  // Owner only, like the session folders inside it: the names of the
  // sessions are nobody else's to list. One made by another process first
  // is taken as it is.
  if (auto logs = platform::TreeCursor::create_new(logs_dir, true); !logs && logs.error().code != EEXIST) {
    return std::unexpected(platform::IoError{logs.error().code, "create logs folder"});
  }
  // Exclusive: a directory of the same name belongs to another session.
  auto created = platform::TreeCursor::create_new(directory, true);
  if (!created) return std::unexpected(platform::IoError{created.error().code, "create session directory"});
  return created;
}

}  // namespace

std::string debug_session_dir_name_for(std::int64_t unix_ns, std::uint64_t process_id) {
  // Without the clamp a negative reading would leave a negative remainder and put extra minus
  // signs into the name.
  const std::int64_t clamped = unix_ns < 0 ? 0 : unix_ns;
  char nanos[16];
  // The remainder is below 1'000'000'000, so nine digits and the terminator fit in the 16 bytes.
  // The zero padding keeps the fraction at a fixed width: 5'000'000'042 ns with process 7 gives
  // "session-5-000000042-7".
  std::snprintf(nanos, sizeof nanos, "%09lld", static_cast<long long>(clamped % kNanosPerSecond));
  return "session-" + std::to_string(clamped / kNanosPerSecond) + "-" + nanos + "-" +
         std::to_string(process_id);
}

std::uint64_t debug_process_id() noexcept { return platform::current_process_id(); }

DebugSessionName debug_session_dir_name(const std::filesystem::path& logs_dir) {
  std::string name = debug_session_dir_name_for(platform::wall_clock_unix_ns(), debug_process_id());
  // Joined before `name` is moved into the result, so the directory's last component and the
  // returned name are the same string.
  std::filesystem::path directory = logs_dir / name;
  return DebugSessionName{std::move(name), std::move(directory)};
}

std::uint64_t debug_unix_ns_now() {
  const std::int64_t now = platform::wall_clock_unix_ns();
  // A plain cast of a negative reading would wrap to a huge unsigned time.
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

json::Value DebugTraceSession::manifest(const DebugTraceRuntime& runtime, std::uint64_t started_at_unix_ns) {
  json::Value modules = json::Value::array();
  // The set already iterates in byte order.
  for (const auto& module : runtime.modules) modules.push_back(module);
  json::Value manifest = json::Value::object();
  manifest["schema_version"] = std::uint64_t{1};
  manifest["session_id"] = runtime.session_id;
  manifest["started_at_unix_ns"] = started_at_unix_ns;
  manifest["process_id"] = debug_process_id();
  manifest["detail"] = std::string(to_text(runtime.detail));
  manifest["modules"] = std::move(modules);
  return manifest;
}

void DebugTraceSession::start(const std::filesystem::path& logs_dir, DebugTraceRuntime& runtime) {
  auto created = create_session_directory(logs_dir, runtime.directory);
  if (!created) {
    record_debug_write_failure(runtime.failure_report(), "session_start", created.error());
    return;
  }
  // Stored before the manifest is attempted. If that write then fails, the directory stays on
  // disk, but the clear flag makes finalize leave without a summary.
  runtime.session_folder = std::move(*created);
  const json::Value document = manifest(runtime, debug_unix_ns_now());
  if (auto written = write_session_json_file(runtime.directory, "manifest.json", document); !written) {
    record_debug_write_failure(runtime.failure_report(), "session_start", written.error());
    return;
  }
  // Set last, with release order: a thread that loads true with acquire order also sees the
  // session folder stored above.
  runtime.manifest_written.store(true, std::memory_order_release);
}

void DebugTraceSession::finalize(DebugTraceRuntime& runtime) {
  if (!runtime.manifest_written.load(std::memory_order_acquire)) return;
  if (runtime.session_folder_lost.load(std::memory_order_acquire)) {
    // The loss is recorded already; the summary that says so needs a place.
    std::error_code ignored;
    // Again the parents only, so that the session directory is recreated by create_new. Both
    // results are ignored: if the directory is still missing, the summary write below fails and is
    // recorded there.
    std::filesystem::create_directories(runtime.directory.parent_path(), ignored);
    (void)platform::TreeCursor::create_new(runtime.directory, true);
  }
  // A writer that stopped by a failure may have left its locks marked; the
  // summary is still written from what they hold, as "partial".
  const bool writer_failed = runtime.queue.writer_failed.load(std::memory_order_acquire);
  // Read once, so "status" and "partial" cannot contradict each other. A failure of the summary
  // write itself comes too late to show in the document.
  const bool partial = runtime.write_failed.load(std::memory_order_acquire);
  std::optional<std::string> last_error;
  {
    auto held = runtime.last_error.lock(kDebugTraceLockPoisoned);
    // Copied out, so the lock is held for the copy alone and not while the summary is built.
    last_error = *held;
  }

  json::Value summary = json::Value::object();
  summary["schema_version"] = std::uint64_t{1};
  summary["session_id"] = runtime.session_id;
  summary["closed_at_unix_ns"] = debug_unix_ns_now();
  summary["status"] = partial ? "partial" : "complete";
  summary["partial"] = partial;
  summary["persisted_record_count"] = runtime.persisted_record_count.load(std::memory_order_acquire);
  summary["dropped_record_count"] = runtime.queue.dropped_record_count.load(std::memory_order_acquire);
  {
    json::Value gaps = json::Value::array();
    auto ranges = writer_failed ? runtime.queue.gap_ranges.lock_ignoring_poison()
                                : runtime.queue.gap_ranges.lock(kDebugTraceGapRangeLockPoisoned);
    for (const auto& range : *ranges) gaps.push_back(range.to_value());
    summary["gap_ranges"] = std::move(gaps);
  }
  summary["last_error"] = last_error ? json::Value(*last_error) : json::Value(nullptr);

  std::expected<void, platform::IoError> written;
  {
    // Held while the summary is written, so the items cannot change under it.
    auto items = writer_failed ? runtime.session_items.lock_ignoring_poison()
                               : runtime.session_items.lock(kDebugSessionItemLockPoisoned);
    // Each section becomes a top-level key beside the fixed ones, so a section must not share a
    // name such as "status", whose value it would replace. A section with two keys gives an array
    // of two elements in key order; a section not in the store gives no key.
    for (const auto& [section, entries] : *items) {
      json::Value elements = json::Value::array();
      for (const auto& [key, entry] : entries) elements.push_back(session_item_summary_element(entry));
      summary[section] = std::move(elements);
    }
    written = write_session_json_file(runtime.directory, "summary.json", summary);
  }
  // `written` is declared outside the block above so that the failure is reported after the item
  // lock has been released.
  if (!written) record_debug_write_failure(runtime.failure_report(), "summary_finalization", written.error());
}

std::expected<void, platform::IoError> write_session_json_file(const std::filesystem::path& directory,
                                                               std::string_view file_name,
                                                               const json::Value& document) {
  const std::string text = json::to_pretty(document);
  const std::filesystem::path target = directory / std::string(file_name);
  // Placed in the target's own directory, which keeps the final rename within one file system.
  std::filesystem::path temporary = directory / (std::string(file_name) + ".tmp");
  platform::AtomicReplaceOptions options;
  options.temporary_path = temporary;
  options.flush_directory = false;
  options.owner_only = true;
  auto replaced = platform::atomic_replace_file(target, text, options);
  if (!replaced) {
    // Also a leftover that made the creation fail: it would block every
    // later write of this document.
    std::error_code ignored;
    // Uses its own error code, so a failed removal cannot hide the error of the replacement. A
    // temporary file that does not exist is no error here.
    std::filesystem::remove(temporary, ignored);
    return std::unexpected(std::move(replaced.error()));
  }
  return {};
}

}  // namespace movra
