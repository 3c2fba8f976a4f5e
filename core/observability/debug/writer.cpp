// The debug trace writer thread and its passes.

#include "core/observability/debug/writer.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/json/writer.hpp"
#include "core/observability/debug/record_line.hpp"
#include "core/observability/debug/recorder.hpp"
#include "platform/fs.hpp"
#include "platform/invariant.hpp"

namespace movra {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWindow = std::chrono::seconds(1);
// In the middle of a batch the writer sleeps until this many records wait
// (or the batch's last one, or a nudge), not for each record: a wake-up
// costs the producer a system call and the writer a trip through the
// scheduler, and 8 of the channel's 64 places still leave 56 to ride out the
// wake-up's latency.
constexpr std::size_t kWakeAfterRecords = 8;

// While records flow, the next one is microseconds away: the writer looks
// for it this long before it sleeps, since waking a sleeping writer can take
// far longer (on a virtual machine, milliseconds) than the channel's room
// lasts at a high rate.
constexpr auto kPollBeforeSleep = std::chrono::microseconds(50);

// Whether a record came within the poll; a nudge ends it at once, for the
// sleep's select to take.
bool poll_briefly(const DebugTraceQueue& queue) {
  const auto until = Clock::now() + kPollBeforeSleep;
  while (queue.nudge.empty() && Clock::now() < until) {
    if (!queue.records.empty()) return true;
  }
  return false;
}

// Now plus the window, or no deadline when that instant cannot be represented.
std::optional<Clock::time_point> deadline_after_window() {
  const auto now = Clock::now();
  if (now > Clock::time_point::max() - kWindow) return std::nullopt;
  return now + kWindow;
}

// The lines of one module's file in the current pass, in record order.
struct ModuleLines {
  std::string module;
  std::string text;
  std::uint64_t count = 0;
};

// What the writer keeps from one pass to the next: its buffers, reused so a
// pass allocates nothing for them once they have grown (records are
// formatted straight into their module's text, never built as objects),
// and the record files whose last write failed part way.
struct WriterState {
  // Records taken from the channel and not yet projected.
  std::vector<QueuedDebugRecord> taken;
  // Records of the current pass taken so far (projected or left out).
  std::uint64_t collected = 0;
  std::vector<DebugSessionItem> session_items;
  // Every module met in this session, in byte order of the names, which is
  // the order their files are written in.
  std::vector<ModuleLines> modules;
  std::string file_name;
  // Module -> the length its file is cut back to before its next append,
  // or nothing when that length is unknown (a line feed then ends the
  // fragment). A torn line would otherwise run into the next pass's first
  // line and spoil both records.
  std::map<std::string, std::optional<std::uint64_t>, std::less<>> torn;

  ModuleLines& lines_of(std::string_view module) {
    const auto at =
        std::lower_bound(modules.begin(), modules.end(), module,
                         [](const ModuleLines& lines, std::string_view name) { return lines.module < name; });
    if (at != modules.end() && at->module == module) return *at;
    return *modules.insert(at, ModuleLines{std::string(module), {}, 0});
  }

  // Empties every module's text, keeping its room for the next pass.
  void clear_lines() noexcept {
    for (auto& lines : modules) {
      lines.text.clear();
      lines.count = 0;
    }
  }
};

// One collected record: its line goes into its module's text, its session
// item (if any) is kept for the pass's merge; a record whose projection fails is left
// out (and recorded) but still counts as collected.
void project(const DebugWriterContext& context, WriterState& state, QueuedDebugRecord record) {
  ++state.collected;
  ModuleLines& lines = state.lines_of(record.projector->module());
  auto done = run_debug_projection(context, std::move(record), lines.text);
  if (!done) return;
  ++lines.count;
  if (done->session_item) state.session_items.push_back(std::move(*done->session_item));
}

// Takes what is queued now, up to the room left in the batch, and projects
// it; how many records were taken.
std::size_t take_queued(DebugTraceQueue& queue, const DebugWriterContext& context, WriterState& state) {
  if (state.collected >= kDebugWriterBatchLimit) return 0;
  const std::size_t count =
      queue.records.try_recv_many(state.taken, kDebugWriterBatchLimit - state.collected);
  for (auto& record : state.taken) project(context, state, std::move(record));
  state.taken.clear();
  return count;
}

// The collecting part of a pass: wait for the first record (or a nudge, or a quiet second),
// keep collecting until the batch is full, its window ends or a nudge comes,
// then top up with whatever is queued. Each record is projected as soon as
// it is taken, in batch order: the projections of a pass overlap the wait
// for its later records instead of holding up the drain once the batch is
// complete, so the 64-record channel has all of the pass's file output, and
// nothing else, to ride out.
void collect(DebugTraceQueue& queue, const DebugWriterContext& context, WriterState& state) {
  poll_briefly(queue);
  auto first = select_until(queue.records, queue.nudge, deadline_after_window());
  if (first.index() == 1) {
    const auto batch_deadline = deadline_after_window();
    project(context, state, std::move(std::get<1>(first)));
    while (state.collected < kDebugWriterBatchLimit) {
      // Whatever is queued now is taken in one go; only an empty queue waits
      // (and only then can a nudge end the batch, as records come first).
      if (take_queued(queue, context, state) > 0) continue;
      if (batch_deadline && Clock::now() >= *batch_deadline) break;
      if (poll_briefly(queue)) continue;
      const std::size_t room = kDebugWriterBatchLimit - state.collected;
      auto next = select_until_at_least(queue.records, std::min(room, kWakeAfterRecords), queue.nudge,
                                        batch_deadline);
      if (next.index() != 1) break;  // nudged, or out of time
      project(context, state, std::move(std::get<1>(next)));
    }
  }
  // Then top up with whatever is there now (after a nudge or a quiet second too).
  take_queued(queue, context, state);
}

// The dropped numbers of this pass as ranges, merged into the
// session's list, and the gap record line that reports them.
std::optional<json::Value> take_gaps(DebugTraceRuntime& runtime, std::uint64_t& taken) {
  std::vector<std::uint64_t> dropped = runtime.queue.dropped_sequences.take_all();
  taken = dropped.size();
  if (dropped.empty()) return std::nullopt;
  std::vector<DebugTraceGapRange> ranges = debug_gap_ranges_from(std::move(dropped));
  {
    auto session_ranges = runtime.queue.gap_ranges.lock(kDebugTraceGapRangeLockPoisoned);
    std::vector<DebugTraceGapRange> all = *session_ranges;
    all.insert(all.end(), ranges.begin(), ranges.end());
    *session_ranges = merge_debug_gap_ranges(std::move(all));
  }
  return build_debug_gap_record(runtime.session_id, DebugTraceRecorder::next_sequence(runtime), taken,
                                ranges);
}

// The session items of the pass merged into the session's, in record order.
void merge_session_items(DebugTraceRuntime& runtime, std::vector<DebugSessionItem>& items) {
  if (items.empty()) return;
  auto store = runtime.session_items.lock(kDebugSessionItemLockPoisoned);
  for (auto& item : items) merge_debug_session_item(*store, std::move(item));
}

// A write that failed after `written` bytes of `text` left a torn line at
// the end of `file`: cut the file back to the last whole line now, or leave
// a note for the next append when that cannot be done.
void take_back_torn_line(WriterState& state, std::string_view module, platform::AppendFile& file,
                         std::string_view text, std::size_t written) {
  const std::size_t whole = written == 0 ? 0 : text.substr(0, written).rfind('\n') + 1;  // npos + 1 == 0
  if (whole == written) return;  // ended on a line boundary: nothing torn
  std::optional<std::uint64_t> keep;
  if (auto length = file.size(); length && *length >= written - whole) keep = *length - (written - whole);
  if (keep && file.truncate(*keep)) return;
  state.torn.insert_or_assign(std::string(module), keep);
}

// Before appending `text` to a file with a torn line: cut it back, or end
// the fragment with a line feed put in front of `text`.
void mend_torn_line(WriterState& state, std::string_view module, platform::AppendFile& file,
                    std::string& text) {
  const auto found = state.torn.find(module);
  if (found == state.torn.end()) return;
  if (!found->second || !file.truncate(*found->second)) text.insert(text.begin(), '\n');
  state.torn.erase(found);
}

// Whether the session directory is there to write to; a directory that is
// gone is recorded once as a write failure, and the session writes no more.
bool session_folder_usable(DebugTraceRuntime& runtime) {
  if (runtime.session_folder_lost.load(std::memory_order_acquire)) return false;
  if (runtime.session_folder && runtime.session_folder->still_present()) return true;
  runtime.session_folder_lost.store(true, std::memory_order_release);
  record_debug_write_failure(
      runtime.failure_report(), "flushing",
      platform::IoError{static_cast<int>(std::errc::no_such_file_or_directory), "session directory gone"});
  return false;
}

// One file per module in byte order of the module names, each
// module's lines of the pass in one write; a module's lines count as
// persisted only once its last line is written. The first failure ends the
// writing of the pass. Files go into the directory that start created and
// holds open: a removed directory is never silently made again.
void write_lines(DebugTraceRuntime& runtime, WriterState& state) {
  if (std::none_of(state.modules.begin(), state.modules.end(),
                   [](const ModuleLines& lines) { return lines.count > 0; })) {
    return;
  }
  if (!session_folder_usable(runtime)) return;
  for (ModuleLines& lines : state.modules) {
    if (lines.count == 0) continue;
    state.file_name.assign(lines.module).append(".jsonl");
    auto file = runtime.session_folder->open_append(state.file_name, true);
    if (!file) {
      record_debug_write_failure(runtime.failure_report(), "flushing", file.error());
      return;
    }
    mend_torn_line(state, lines.module, *file, lines.text);
    if (auto written = file->write(lines.text); !written) {
      take_back_torn_line(state, lines.module, *file, lines.text, written.error().written);
      record_debug_write_failure(runtime.failure_report(), "flushing", written.error().error);
      return;
    }
    runtime.persisted_record_count.fetch_add(lines.count, std::memory_order_acq_rel);
  }
}

// The pass's records and drops counted as handled only after the lines are
// written, so an idle wait that returns has them on disk.
void account(DebugTraceQueue& queue, std::uint64_t records, std::uint64_t drops) {
  {
    auto held = queue.wait_lock.lock(kDebugTraceQueueWaitLockPoisoned);
    queue.handled_records.fetch_add(records, std::memory_order_acq_rel);
    queue.handled_drops.fetch_add(drops, std::memory_order_acq_rel);
  }
  queue.idle.notify_all();
}

// One pass: collect and project a batch, report the drops since the last
// pass as a gap record, merge the session items, write the lines, and count
// what the pass handled.
void run_pass(DebugTraceRuntime& runtime, WriterState& state) {
  DebugTraceQueue& queue = runtime.queue;
  state.collected = 0;
  state.clear_lines();
  state.session_items.clear();
  collect(queue, runtime.writer_context(), state);
  // Counted before projection left any record out.
  const std::uint64_t collected = state.collected;

  std::uint64_t drops = 0;
  if (auto gap = take_gaps(runtime, drops)) {
    ModuleLines& lines = state.lines_of("diagnostics");
    json::append_compact(lines.text, *gap);
    lines.text.push_back('\n');
    ++lines.count;
  }
  merge_session_items(runtime, state.session_items);
  write_lines(runtime, state);
  state.clear_lines();
  state.session_items.clear();
  account(queue, collected, drops);
}

// Marks the writer's end on every way out of its thread (return, failure,
// unwinding), so that nobody waits for it any more.
class WriterEnd {
 public:
  explicit WriterEnd(DebugTraceQueue& queue) : queue_(queue) {}
  WriterEnd(const WriterEnd&) = delete;
  WriterEnd& operator=(const WriterEnd&) = delete;
  ~WriterEnd() {
    // The channel closes first: a producer that learns of the end from an
    // idle wait must find its next record refused, not queued for nobody.
    queue_.records.close();
    {
      auto held = queue_.wait_lock.lock_ignoring_poison();
      queue_.writer_ended.store(true, std::memory_order_release);
    }
    queue_.idle.notify_all();
  }

 private:
  DebugTraceQueue& queue_;
};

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
  auto writer = runtime->writer.lock(kDebugTraceWriterLockPoisoned);
  if (writer->has_value() || runtime->queue.writer_closed.load(std::memory_order_acquire)) return;
  runtime->queue.writer_running.store(true, std::memory_order_release);
  auto thread =
      platform::spawn_thread(platform::ThreadOptions{}, [runtime] { debug_trace_writer_main(runtime); });
  if (!thread) {
    runtime->queue.writer_running.store(false, std::memory_order_release);
    throw InvariantFailure("failed to spawn thread");
  }
  *writer = std::move(*thread);
}

void debug_trace_writer_main(const std::shared_ptr<DebugTraceRuntime>& runtime) {
  DebugTraceQueue& queue = runtime->queue;
  WriterEnd end(queue);
  try {
    WriterState state;
    state.taken.reserve(kDebugWriterBatchLimit);
    for (;;) {
      run_pass(*runtime, state);
      // Ends after a pass that finds the running flag cleared and nothing
      // queued: close has cleared the flag before its last nudge, so the
      // pass that nudge started sees it.
      if (!queue.writer_running.load(std::memory_order_acquire) && queue.records.empty() &&
          queue.dropped_sequences.empty()) {
        return;
      }
    }
  } catch (const std::exception& failure) {
    // Nothing more is written: later records are dropped, the summary says
    // "partial" and names why.
    queue.writer_failed.store(true, std::memory_order_release);
    try {
      record_debug_write_failure_text(runtime->failure_report(), "writer",
                                      std::string(kDebugTraceWriterStopped) + ": " + failure.what());
    } catch (const std::exception&) {
      runtime->write_failed.store(true, std::memory_order_release);
    }
  }
}

}  // namespace movra
