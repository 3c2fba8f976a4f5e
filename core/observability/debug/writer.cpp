// The debug trace writer thread and its passes.

#include "core/observability/debug/writer.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <system_error>

#include "core/json/writer.hpp"
#include "core/observability/debug/recorder.hpp"
#include "core/observability/debug/record_line.hpp"
#include "core/observability/debug/session_io.hpp"
#include "platform/invariant.hpp"

namespace movra {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWindow = std::chrono::seconds(1);

// Now plus the window, or no deadline when that instant cannot be represented.
std::optional<Clock::time_point> deadline_after_window() {
  const auto now = Clock::now();
  if (now > Clock::time_point::max() - kWindow) return std::nullopt;
  return now + kWindow;
}

// Step 1: wait for the first record (or a nudge, or a quiet second), then
// keep collecting until the batch is full, its window ends or a nudge comes.
void collect(DebugTraceQueue& queue, std::vector<QueuedDebugRecord>& batch) {
  auto first = select_until(queue.records, queue.nudge, deadline_after_window());
  if (first.index() != 1) return;  // a nudge or nothing: an empty pass
  batch.push_back(std::move(std::get<1>(first)));
  const auto batch_deadline = deadline_after_window();
  while (batch.size() < debug_writer_batch_limit) {
    // Whatever is queued now is taken in one go; only an empty queue waits
    // (and only then can a nudge end the batch, as records come first).
    if (queue.records.try_recv_many(batch, debug_writer_batch_limit - batch.size()) > 0) continue;
    if (batch_deadline && Clock::now() >= *batch_deadline) break;
    auto next = select_until(queue.records, queue.nudge, batch_deadline);
    if (next.index() != 1) break;  // nudged, or out of time
    batch.push_back(std::move(std::get<1>(next)));
  }
}

// Step 4: the dropped numbers of this pass as ranges, merged into the
// session's list, and the gap record that reports them.
std::optional<PreparedDebugRecord> take_gaps(DebugTraceRuntime& runtime, std::uint64_t& taken) {
  std::vector<std::uint64_t> dropped = runtime.queue.dropped_sequences.take_all();
  taken = dropped.size();
  if (dropped.empty()) return std::nullopt;
  std::vector<DebugTraceGapRange> ranges = debug_gap_ranges_from(std::move(dropped));
  {
    auto session_ranges = runtime.queue.gap_ranges.lock(debug_trace_gap_range_lock_poisoned);
    std::vector<DebugTraceGapRange> all = *session_ranges;
    all.insert(all.end(), ranges.begin(), ranges.end());
    *session_ranges = merge_debug_gap_ranges(std::move(all));
  }
  PreparedDebugRecord gap;
  gap.module = "diagnostics";
  gap.line = build_debug_gap_record(runtime.session_id, DebugTraceRecorder::next_sequence(runtime), taken, ranges);
  return gap;
}

// Step 5.
void merge_session_items(DebugTraceRuntime& runtime, std::vector<PreparedDebugRecord>& prepared) {
  if (std::none_of(prepared.begin(), prepared.end(), [](const auto& r) { return r.session_item.has_value(); })) {
    return;
  }
  auto store = runtime.session_items.lock(debug_session_item_lock_poisoned);
  for (auto& record : prepared) {
    if (record.session_item) merge_debug_session_item(*store, std::move(*record.session_item));
  }
}

// Step 6: one file per module in byte order of the module names; a module's
// lines count as persisted only once its last line is written. The first
// failure ends the writing of the pass.
void write_lines(DebugTraceRuntime& runtime, const std::vector<PreparedDebugRecord>& prepared) {
  if (prepared.empty()) return;
  std::error_code code;
  std::filesystem::create_directories(runtime.directory, code);
  if (code) {
    record_debug_write_failure(runtime.failure_report(), "flushing",
                               platform::IoError{code.value(), "create session directory"});
    return;
  }
  std::map<std::string_view, std::vector<const json::Value*>> by_module;
  for (const auto& record : prepared) by_module[record.module].push_back(&record.line);

  std::string text;
  for (const auto& [module, lines] : by_module) {
    auto file = DebugAppendFile::open(runtime.directory / (std::string(module) + ".jsonl"));
    if (!file) {
      record_debug_write_failure(runtime.failure_report(), "flushing", file.error());
      return;
    }
    // A module's lines of one pass go out in one write.
    text.clear();
    for (const json::Value* line : lines) {
      json::append_compact(text, *line);
      text.push_back('\n');
    }
    if (auto written = file->write(text); !written) {
      record_debug_write_failure(runtime.failure_report(), "flushing", written.error());
      return;
    }
    runtime.persisted_record_count.fetch_add(lines.size(), std::memory_order_acq_rel);
  }
}

// Step 7: counted only after the lines are written, so an idle wait that
// returns has them on disk.
void account(DebugTraceQueue& queue, std::uint64_t records, std::uint64_t drops) {
  {
    auto held = queue.wait_lock.lock(debug_trace_queue_wait_lock_poisoned);
    queue.handled_records.fetch_add(records, std::memory_order_acq_rel);
    queue.handled_drops.fetch_add(drops, std::memory_order_acq_rel);
  }
  queue.idle.notify_all();
}

void run_pass(DebugTraceRuntime& runtime) {
  DebugTraceQueue& queue = runtime.queue;
  std::vector<QueuedDebugRecord> batch;
  batch.reserve(debug_writer_batch_limit);
  collect(queue, batch);
  // 2. Top up with whatever is there now.
  if (batch.size() < debug_writer_batch_limit) {
    queue.records.try_recv_many(batch, debug_writer_batch_limit - batch.size());
  }
  const std::uint64_t collected = batch.size();

  // 3. Records whose projection fails are left out but still handled.
  std::vector<PreparedDebugRecord> prepared;
  prepared.reserve(batch.size() + 1);
  const DebugWriterContext context = runtime.writer_context();
  for (auto& record : batch) {
    if (auto done = run_debug_projection(context, std::move(record))) prepared.push_back(std::move(*done));
  }
  batch.clear();

  std::uint64_t drops = 0;
  if (auto gap = take_gaps(runtime, drops)) prepared.push_back(std::move(*gap));
  merge_session_items(runtime, prepared);
  write_lines(runtime, prepared);
  account(queue, collected, drops);
}

}  // namespace

std::vector<DebugTraceGapRange> debug_gap_ranges_from(std::vector<std::uint64_t> sequences) {
  std::sort(sequences.begin(), sequences.end());
  sequences.erase(std::unique(sequences.begin(), sequences.end()), sequences.end());
  std::vector<DebugTraceGapRange> ranges;
  for (const std::uint64_t sequence : sequences) {
    if (!ranges.empty() && ranges.back().end_sequence != std::numeric_limits<std::uint64_t>::max() &&
        sequence == ranges.back().end_sequence + 1) {
      ranges.back().end_sequence = sequence;
    } else {
      ranges.push_back(DebugTraceGapRange{sequence, sequence});
    }
  }
  return ranges;
}

std::vector<DebugTraceGapRange> merge_debug_gap_ranges(std::vector<DebugTraceGapRange> ranges) {
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const auto& a, const auto& b) { return a.start_sequence < b.start_sequence; });
  std::vector<DebugTraceGapRange> merged;
  for (const auto& range : ranges) {
    if (!merged.empty()) {
      auto& previous = merged.back();
      const std::uint64_t reach = previous.end_sequence == std::numeric_limits<std::uint64_t>::max()
                                      ? previous.end_sequence
                                      : previous.end_sequence + 1;
      if (range.start_sequence <= reach) {
        previous.end_sequence = std::max(previous.end_sequence, range.end_sequence);
        continue;
      }
    }
    merged.push_back(range);
  }
  return merged;
}

void DebugTraceWriter::spawn(const std::shared_ptr<DebugTraceRuntime>& runtime) {
  auto writer = runtime->writer.lock(debug_trace_writer_lock_poisoned);
  if (writer->has_value() || runtime->queue.writer_closed.load(std::memory_order_acquire)) return;
  runtime->queue.writer_running.store(true, std::memory_order_release);
  auto thread = platform::spawn_thread(platform::ThreadOptions{}, [runtime] { debug_trace_writer_main(runtime); });
  if (!thread) {
    runtime->queue.writer_running.store(false, std::memory_order_release);
    throw InvariantFailure("failed to spawn thread");
  }
  *writer = std::move(*thread);
}

void debug_trace_writer_main(const std::shared_ptr<DebugTraceRuntime>& runtime) {
  DebugTraceQueue& queue = runtime->queue;
  for (;;) {
    run_pass(*runtime);
    // 8. Close has cleared the flag before its last nudge, so the pass that
    // nudge started sees it.
    if (!queue.writer_running.load(std::memory_order_acquire) && queue.records.empty() &&
        queue.dropped_sequences.empty()) {
      return;
    }
  }
}

}  // namespace movra
