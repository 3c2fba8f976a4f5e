#pragma once
// The debug trace writer: the one thread per active recorder that turns
// queued records into lines of the session's record files. Each pass
// collects a batch (at most 100 records, within 1 s of its first record, cut
// short by a nudge), projects it, reports the sequence numbers dropped since
// the last pass as one "debug_gap" record, merges session items, appends the
// lines per module and only then counts the records handled, so an idle
// wait that returns means every earlier record is on disk or accounted for.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/errors/debug_trace_gap_range.hpp"

namespace movra {

struct DebugTraceRuntime;

inline constexpr std::size_t kDebugWriterBatchLimit = 100;
// The failure text of a writer thread that stopped by a failure (followed
// by ": " and the failure's own text).
inline constexpr std::string_view kDebugTraceWriterStopped = "debug trace writer stopped";

struct DebugTraceWriter {
  // Under the "debug trace writer lock": when no writer handle is stored and
  // the writer is not closed, sets `writer_running` and starts the writer
  // thread; otherwise does nothing. Stops with "failed to spawn thread" when
  // the thread cannot be made, and with "debug trace writer lock poisoned".
  static void spawn(const std::shared_ptr<DebugTraceRuntime>& runtime);
};

// The thread body: runs passes until close has cleared `writer_running` and
// a pass finds the record channel and the dropped sequences empty. A pass
// that fails (a marked lock) ends the thread too: the failure is recorded
// with the context "writer", and either way `writer_ended` is set and the
// record channel closed on the way out.
void debug_trace_writer_main(const std::shared_ptr<DebugTraceRuntime>& runtime);

// The ranges of `sequences` (any order, repeats allowed): sorted, repeats
// dropped, consecutive numbers joined, inclusive.
[[nodiscard]] std::vector<DebugTraceGapRange> debug_gap_ranges_from(std::vector<std::uint64_t> sequences);

// `ranges` sorted by start and merged: a range starting at most one past the
// previous end (saturating) is folded into it.
[[nodiscard]] std::vector<DebugTraceGapRange> merge_debug_gap_ranges(std::vector<DebugTraceGapRange> ranges);

}  // namespace movra
