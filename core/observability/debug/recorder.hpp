#pragma once
// The debug trace recorder: the entry point of debug tracing. One per SDK
// instance, built from the configuration's optional debug section; without
// that section the recorder is empty and every operation does nothing.
// Otherwise it owns the session (its directory, manifest and summary), the
// record numbering, the bounded queue to the writer thread with its drop
// accounting, the sample counters, the session's failure record and the close
// sequence that drains the queue, stops the writer and writes the summary.
//
// Producers never format JSON. For one value they acquire a submission, apply
// the sample rule, take a sequence number, queue a QueuedDebugRecord (lossy
// probes with try_submit, which never waits; the others with submit, which
// waits for room) and release the submission.

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel/channel.hpp"
#include "core/config/records.hpp"
#include "core/errors/debug_trace_gap_range.hpp"
#include "core/observability/debug/dropped_sequences.hpp"
#include "core/observability/debug/failure.hpp"
#include "core/observability/debug/probe.hpp"
#include "core/observability/debug/probe_table.hpp"
#include "core/observability/debug/projector.hpp"
#include "core/observability/debug/session_items.hpp"
#include "core/observability/debug/terminal_sink.hpp"
#include "platform/foreign_trees.hpp"
#include "platform/fs.hpp"
#include "platform/mutex.hpp"
#include "platform/thread.hpp"

namespace movra {

inline constexpr std::string_view kDebugTraceLifecycleLockPoisoned = "debug trace lifecycle lock poisoned";
inline constexpr std::string_view kDebugTraceWriterLockPoisoned = "debug trace writer lock poisoned";
inline constexpr std::string_view kDebugTraceQueueWaitLockPoisoned = "debug trace queue wait lock poisoned";
inline constexpr std::string_view kDebugTraceGapRangeLockPoisoned = "debug trace gap-range lock poisoned";
inline constexpr std::string_view kDebugTraceSampleLockPoisoned = "debug trace sample lock poisoned";
inline constexpr std::string_view kDebugTraceSlotObserverLockPoisoned =
    "debug trace slot observer lock poisoned";

template <class P>
class DebugObserver;

// The empty messages of the nudge and completion channels.
struct DebugNudge {};
struct DebugCompletion {};

// The channels and counters shared by the producers, the writer thread and
// close. Every sequence number taken for a submission ends in exactly one of
// submitted_record_count or dropped_record_count; the writer's handled
// counters never pass them.
struct DebugTraceQueue {
  static constexpr std::size_t kRecordCapacity = 64;

  DebugTraceQueue() = default;
  DebugTraceQueue(const DebugTraceQueue&) = delete;
  DebugTraceQueue& operator=(const DebugTraceQueue&) = delete;

  // Sequence numbers of records the record channel refused.
  DroppedSequenceQueue dropped_sequences;
  // Sorted by start and merged; kept by the writer, read by the summary.
  platform::Mutex<std::vector<DebugTraceGapRange>> gap_ranges;

  // The writer waits on the records and the nudge together.
  ChannelGroup writer_wakeup;
  BoundedChannel<QueuedDebugRecord> records{writer_wakeup, kRecordCapacity};
  // Asks the writer to write its current batch now.
  BoundedChannel<DebugNudge> nudge{writer_wakeup, 1};
  // Signalled when in_flight drops to 0; read only by close.
  ChannelGroup completion_wakeup;
  BoundedChannel<DebugCompletion> completion{completion_wakeup, 1};

  std::atomic<std::uint64_t> dropped_record_count{0};
  std::atomic<std::uint64_t> handled_drops{0};
  std::atomic<std::uint64_t> submitted_record_count{0};
  std::atomic<std::uint64_t> handled_records{0};
  // The writer raises the two handled counters under this lock and wakes
  // every waiter of `idle`.
  platform::Mutex<void> wait_lock;
  platform::CondVar idle;

  std::atomic<bool> writer_running{false};  // set by spawn, cleared by close
  std::atomic<bool> writer_closed{false};   // set by close; spawn starts nothing once set
  // Set under `wait_lock` on every way out of the writer thread, so idle
  // waits and close never wait for a writer that is gone; the record
  // channel is closed with it, so submissions are dropped instead of
  // waiting for room that never comes.
  std::atomic<bool> writer_ended{false};
  // Set before writer_ended when the writer stopped by a failure.
  std::atomic<bool> writer_failed{false};
};

// The key of a sample counter: module, event and sample source (absent and
// empty are different keys).
struct DebugSampleKey {
  std::string module;
  std::string event;
  std::optional<std::string> sample_source;

  auto operator<=>(const DebugSampleKey&) const = default;
  bool operator==(const DebugSampleKey&) const = default;
};

using DebugSampleCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// A debug observer this runtime installed in a topic slot. The slot never
// hands its observer out again, so a repeated attach finds it here to compare
// with. Both references are weak: the slot owns the observer, and an entry
// whose slot is gone is pruned by the next attach.
struct DebugSlotObserverEntry {
  std::weak_ptr<const void> slot;
  std::weak_ptr<const void> observer;
};

struct DebugTraceLifecycle {
  bool closing = false;
  bool closed = false;
};

// Everything an active recorder owns, shared by the recorder handles, the
// close guard, the writer thread and in-flight submissions.
struct DebugTraceRuntime {
  DebugTraceRuntime(std::string session_id, std::filesystem::path directory,
                    std::optional<std::uint32_t> sample_rate, DebugTraceTerminalSink terminal_sink,
                    std::set<std::string, std::less<>> modules, DebugDetail detail);
  DebugTraceRuntime(const DebugTraceRuntime&) = delete;
  DebugTraceRuntime& operator=(const DebugTraceRuntime&) = delete;

  const std::string session_id;           // "session-{secs}-{nanos:09}-{pid}"
  const std::filesystem::path directory;  // data root / "logs" / session_id
  const std::optional<std::uint32_t> sample_rate;
  const DebugTraceTerminalSink terminal_sink;        // prints write failures
  const std::set<std::string, std::less<>> modules;  // enabled debug modules
  std::atomic<std::uint64_t> sequence_counter{1};    // next record sequence number
  std::atomic<bool> write_failed{false};
  std::atomic<std::uint64_t> persisted_record_count{0};
  DebugTraceQueue queue;
  // The "debug trace lock": "{context}: {error}" of the latest failure.
  platform::Mutex<std::optional<std::string>> last_error;
  platform::Mutex<DebugSessionItemStore> session_items;
  platform::Mutex<std::map<DebugSampleKey, DebugSampleCounter>> sample_counters;
  std::atomic<std::uint64_t> in_flight{0};  // submissions between acquire and release
  platform::Mutex<std::optional<platform::Thread>> writer;
  platform::Mutex<DebugTraceLifecycle> lifecycle;
  platform::CondVar lifecycle_changed;
  const DebugDetail detail;
  std::atomic<bool> manifest_written{false};  // set by DebugTraceSession::start only
  // The session directory as start created it, held open so that record
  // files go into that very directory; absent when start failed. Set before
  // the writer exists, used by the writer, then by finalize after the join.
  std::optional<platform::TreeCursor> session_folder;
  // Set by the writer once it found the session directory gone (removed or
  // replaced) and recorded that loss; nothing is written there after it.
  std::atomic<bool> session_folder_lost{false};
  std::atomic<bool> sdk_initialized_recorded{false};
  std::atomic<bool> config_resolved_recorded{false};
  std::atomic<bool> accepting{true};  // cleared first thing by close, never set again
  // Taken by attach_debug_observer only, never together with another lock
  // of the runtime; the slot's own install lock is taken under it.
  platform::Mutex<std::vector<DebugSlotObserverEntry>> slot_observers;

  // Where failures of this session are recorded.
  [[nodiscard]] DebugFailureReport failure_report() noexcept;
  [[nodiscard]] DebugWriterContext writer_context() noexcept;

  // The recording gate: records of `module` are produced only once the
  // manifest is written and while the module is enabled.
  [[nodiscard]] bool records_module(std::string_view module) const;

  // The counter of a sample key, created at 0 the first time the key is met.
  // Stops with "debug trace sample lock poisoned".
  [[nodiscard]] DebugSampleCounter sample_counter(std::string_view module, std::string_view event,
                                                  const std::optional<std::string>& sample_source);
};

// One submission between acquire and release; keeps the runtime alive and
// close waiting. Releasing it (destruction) ends the submission.
class DebugTraceSubmission {
 public:
  explicit DebugTraceSubmission(std::shared_ptr<DebugTraceRuntime> runtime) noexcept
      : runtime_(std::move(runtime)) {}
  DebugTraceSubmission(DebugTraceSubmission&& other) noexcept = default;
  DebugTraceSubmission& operator=(DebugTraceSubmission&& other) noexcept;
  DebugTraceSubmission(const DebugTraceSubmission&) = delete;
  DebugTraceSubmission& operator=(const DebugTraceSubmission&) = delete;
  ~DebugTraceSubmission();

  [[nodiscard]] DebugTraceRuntime& runtime() const noexcept { return *runtime_; }

 private:
  std::shared_ptr<DebugTraceRuntime> runtime_;
};

// Holds one runtime reference; the last release of it closes the session.
class DebugTraceCloseGuard {
 public:
  explicit DebugTraceCloseGuard(std::shared_ptr<DebugTraceRuntime> runtime) noexcept
      : runtime_(std::move(runtime)) {}
  DebugTraceCloseGuard(const DebugTraceCloseGuard&) = delete;
  DebugTraceCloseGuard& operator=(const DebugTraceCloseGuard&) = delete;
  ~DebugTraceCloseGuard();

 private:
  std::shared_ptr<DebugTraceRuntime> runtime_;
};

// The handle every subsystem holds and copies freely. Both references are
// absent for a configuration without a debug section. Thread-safe.
class DebugTraceRecorder {
 public:
  // The empty recorder.
  DebugTraceRecorder() = default;

  // No config: the empty recorder, nothing touched on disk. Otherwise the
  // session is started (its failures are recorded, not raised) and the writer
  // spawned. The config must have passed DebugConfig::validate: any detail
  // but "summary" and "full" stops with "DebugConfig validates detail".
  // `terminal_sink` is where write failures are printed (standard error with
  // a 1 s suppression window by default).
  [[nodiscard]] static DebugTraceRecorder create(const std::optional<DebugConfig>& config,
                                                 const std::filesystem::path& data_root);
  [[nodiscard]] static DebugTraceRecorder create(const std::optional<DebugConfig>& config,
                                                 const std::filesystem::path& data_root,
                                                 DebugTraceTerminalSink terminal_sink);

  // From a normalized configuration; stops with "normalized configuration
  // has a frozen data root" when it has none.
  [[nodiscard]] static DebugTraceRecorder from_config(const MovraConfig& config);

  [[nodiscard]] const std::shared_ptr<DebugTraceRuntime>& runtime() const noexcept { return runtime_; }
  [[nodiscard]] bool is_active() const noexcept { return runtime_ != nullptr; }

  // A prepared tap for payloads of type P, or none when the recorder is
  // empty, the session manifest was not written or the probe's module is not
  // enabled. The probe is consumed either way. Finds (or creates) the
  // counter of the probe's sample key; stops with "debug trace sample lock
  // poisoned". Defined in observer.hpp.
  template <class P>
  [[nodiscard]] std::optional<DebugObserver<P>> observer(DebugProbe<P> probe) const;

  // A submission, or none when the recorder is empty or no longer accepting.
  [[nodiscard]] std::optional<DebugTraceSubmission> acquire() const;
  [[nodiscard]] static std::optional<DebugTraceSubmission> acquire(
      const std::shared_ptr<DebugTraceRuntime>& runtime);
  // Ends one submission (what destroying a DebugTraceSubmission does).
  void release() const;
  static void release(DebugTraceRuntime& runtime) noexcept;

  // The next record sequence number; the first of a session is 1.
  [[nodiscard]] static std::uint64_t next_sequence(DebugTraceRuntime& runtime) noexcept;
  // Offers the record without waiting; a refused record is dropped and its
  // sequence kept for the gap accounting.
  static void try_submit(DebugTraceRuntime& runtime, QueuedDebugRecord record);
  // Sends the record, waiting while the channel holds 64 records.
  static void submit(DebugTraceRuntime& runtime, QueuedDebugRecord record);

  // Returns once everything submitted or dropped before the call was handled
  // by the writer. Nudges the writer first, so it writes its batch now.
  void wait_idle() const;
  static void wait_idle(DebugTraceRuntime& runtime);

  // Returns once the session is closed, by this call or a concurrent one:
  // stops new submissions, waits for those under way, drains the queue,
  // stops the writer and writes the summary.
  void close() const;
  static void close(const std::shared_ptr<DebugTraceRuntime>& runtime);

 private:
  DebugTraceRecorder(std::shared_ptr<DebugTraceRuntime> runtime,
                     std::shared_ptr<DebugTraceCloseGuard> close_guard)
      : runtime_(std::move(runtime)), close_guard_(std::move(close_guard)) {}

  std::shared_ptr<DebugTraceRuntime> runtime_;
  std::shared_ptr<DebugTraceCloseGuard> close_guard_;
};

}  // namespace movra

// The observer's definitions complete this header, so every caller of
// DebugTraceRecorder::observer sees them.
#include "core/observability/debug/observer.hpp"
