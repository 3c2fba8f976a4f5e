#pragma once
// The diagnostics hub: the one entry point through which every part of the
// SDK reports a diagnostic. Each emitted event is published on the system
// topic "diagnostics/events" (whose history the health snapshot reads), is
// printed as one console line by the hub's own subscriber thread, opens or
// closes an issue when it carries a condition, and is recorded in the debug
// trace when a recorder is present.
//
// Lock order: the emit lock, then the slot's locks, then the issue map; the
// observer cache only after the emit lock is released, and observers are fed
// outside every hub lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/models/diagnostics.hpp"
#include "core/observability/diagnostics/terminal_sink.hpp"
#include "core/topic_pubsub/diagnostics_sink.hpp"
#include "core/topic_pubsub/subscription_handle.hpp"
#include "core/topic_pubsub/topic_buffer.hpp"
#include "core/topic_pubsub/topic_sample.hpp"
#include "core/topic_pubsub/topic_slot.hpp"
#include "platform/console.hpp"
#include "platform/mutex.hpp"

namespace movra {

// Which open issue an event with a condition opens or closes. Ordered by
// code, then source, then target, texts byte by byte, an absent text before
// any present one.
struct DiagnosticIssueKey {
  std::string code;
  std::optional<std::string> source;
  std::optional<std::string> target;

  auto operator<=>(const DiagnosticIssueKey&) const = default;
  bool operator==(const DiagnosticIssueKey&) const = default;
};

// One open issue as the health snapshot reads it. The target belongs to the
// key only, so issues that differ only by target look alike here.
struct DiagnosticIssueSummary {
  std::string code;
  std::optional<std::string> source;
  // The observation_sequence of the published sample that last set the entry.
  std::uint64_t sequence = 0;
  DiagnosticLevel level = DiagnosticLevel::Info;

  bool operator==(const DiagnosticIssueSummary&) const = default;
};

using DiagnosticIssueMap = std::map<DiagnosticIssueKey, DiagnosticIssueSummary>;

// The events one cached debug observer records: warnings and errors are
// recorded every time, the others by the recorder's sampling.
struct DiagnosticObserverKey {
  std::optional<std::string> source;
  std::optional<std::string> target;
  bool always_record = false;  // the event level is warning or error

  bool operator==(const DiagnosticObserverKey&) const = default;
};

struct DiagnosticObserverKeyHash {
  std::size_t operator()(const DiagnosticObserverKey& key) const noexcept;
};

// The debug trace's tap for emitted events of one DiagnosticObserverKey.
// Implementations offer the record to the trace without waiting.
class DiagnosticEventObserver {
 public:
  virtual ~DiagnosticEventObserver() = default;
  // Takes the event over. Called outside every hub lock, on the emitting
  // thread; concurrent calls are possible.
  virtual void observe(DiagnosticEvent event) = 0;
};

// What the hub needs of the debug trace recorder: an observer of the probe
// "diagnostics" / "event_emitted" (lossy; context sample source and source =
// the key's source, target = the key's target, always_record = the key's
// flag; summary and full projections of a DiagnosticEvent) for the events
// of one key. The debug trace implements it over its recorder handle.
class DiagnosticsTraceRecorder {
 public:
  virtual ~DiagnosticsTraceRecorder() = default;
  // Null when the recorder records none (for instance an inactive recorder);
  // the hub then caches nothing and asks again on the next emit of the key.
  // Called under the hub's observer cache lock.
  virtual std::shared_ptr<DiagnosticEventObserver> observer(const DiagnosticObserverKey& key) = 0;
};

using DiagnosticObserverCache =
    std::unordered_map<DiagnosticObserverKey, std::shared_ptr<DiagnosticEventObserver>,
                       DiagnosticObserverKeyHash>;

// Capacity of the console subscription's queue: beyond it the oldest queued
// events are dropped and counted in the console's loss line.
inline constexpr std::uint64_t kDiagnosticsConsoleQueueCapacity = 128;

inline constexpr std::string_view kDiagnosticsTopicTypeUnstable = "diagnostics topic type must be stable";

// A small value of shared parts: copies publish on the same slot and share
// one emit lock, one issue map, one console subscription and one observer
// cache. Every operation is thread-safe and may be called from any thread,
// callback workers included.
class DiagnosticsHub final : public DiagnosticsSink {
 public:
  // Binds "diagnostics/events" (system identity, DiagnosticEvent) in
  // `buffer` and starts the console subscription: a Bounded worker of
  // capacity 128 whose callbacks print through a TerminalDiagnosticSink on
  // `console`, active when this returns. `recorder` may be null (no debug
  // trace); with one the hub keeps an observer cache. Throws
  // InvariantFailure("diagnostics topic type must be stable") when the
  // buffer binds the key to another value type or identity.
  [[nodiscard]] static DiagnosticsHub create(
      std::shared_ptr<TopicBuffer> buffer, std::shared_ptr<DiagnosticsTraceRecorder> recorder = nullptr,
      std::shared_ptr<platform::ConsoleStream> console = platform::standard_error_console());

  // Publishes a copy of the event (with its source_time), updates the issue
  // map when the event has a condition (active: insert or replace, resolved:
  // remove), then hands the event to the debug trace. Never waits for the
  // console or the trace. Reports no failure; only a slot lock left poisoned
  // by a failed holder stops it (InvariantFailure with the slot's text).
  void emit(DiagnosticEvent event) override;

  // The samples of "diagnostics/events" still retained, oldest first (the
  // newest history-capacity ones, 128 by default). Throws InvariantFailure
  // ("topic history lock should not be poisoned") after a failed holder.
  [[nodiscard]] std::vector<SharedTopicSample<DiagnosticEvent>> retained_events() const;

  // Copies of the open issues' summaries, in DiagnosticIssueKey order.
  [[nodiscard]] std::vector<DiagnosticIssueSummary> issue_summaries() const;

  // A shared copy of this hub as the topic bus keeps it (for subscribe and
  // the workers' failure reports).
  [[nodiscard]] DiagnosticsHubHandle handle() const;

  // For the SDK close sequence: takes the console subscription out of the
  // hub (for all copies); releasing the returned handle ends it. Empty when
  // it was taken before, and always on the console worker's own copy.
  [[nodiscard]] std::optional<SubscriptionHandle> take_terminal_subscription();

  // The close sequence's end of the console output: takes the subscription
  // out (for all copies) and, outside the hub's lock, releases it, which ends
  // delivery and stops its worker without waiting for it: a console write
  // that blocks (standard error a pipe nobody reads) never holds up the
  // close. A second call finds nothing and returns. Safe on any thread.
  void close_terminal();

  [[nodiscard]] const std::shared_ptr<TopicBuffer>& buffer() const noexcept { return buffer_; }
  [[nodiscard]] const std::shared_ptr<TopicSlot<DiagnosticEvent>>& slot() const noexcept { return slot_; }
  [[nodiscard]] bool has_recorder() const noexcept { return recorder_ != nullptr; }
  // Number of cached debug observers; 0 without a recorder.
  [[nodiscard]] std::size_t cached_observer_count() const;

 private:
  using SubscriptionHolder = platform::Mutex<std::optional<SubscriptionHandle>>;

  DiagnosticsHub() = default;

  // A copy for the console worker's failure reports: same slot, emit lock,
  // issue map, but no recorder, no observer cache and
  // an empty subscription holder of its own, so the worker never holds a
  // reference to its own subscription.
  [[nodiscard]] DiagnosticsHub console_worker_copy() const;

  void record_in_debug_trace(DiagnosticEvent event);

  std::shared_ptr<TopicBuffer> buffer_;
  std::shared_ptr<TopicSlot<DiagnosticEvent>> slot_;
  std::shared_ptr<SubscriptionHolder> terminal_subscription_;
  std::shared_ptr<platform::Mutex<void>> emit_lock_;
  std::shared_ptr<platform::Mutex<DiagnosticIssueMap>> issues_;
  // Present exactly together.
  std::shared_ptr<DiagnosticsTraceRecorder> recorder_;
  std::shared_ptr<platform::Mutex<DiagnosticObserverCache>> observers_;
};

}  // namespace movra
