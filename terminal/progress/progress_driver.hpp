#pragma once
// The console progress view of one blocking run: a worker thread
// ("movra-terminal-progress") that draws capture and calibration progress on
// standard error and answers capture prompts from console lines, fed by
// other threads through one pending slot. A new value waits until the
// worker took the previous one, so publishers move at the worker's pace;
// every wait is a 10 ms slice, so a stop or a cancellation is seen within
// one slice even without a wake-up.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "algorithms/calibration/progress/progress.hpp"
#include "algorithms/capture/progress/progress.hpp"
#include "algorithms/services/capture_control_service.hpp"
#include "algorithms/topics/progress_topics.hpp"
#include "core/ids/ids.hpp"
#include "platform/console.hpp"
#include "platform/mutex.hpp"
#include "platform/thread.hpp"
#include "terminal/console/console.hpp"

namespace movra::terminal {

using Route = algorithms::ProgressRoute;

struct RouteHash {
  std::size_t operator()(const Route& route) const noexcept;
};
struct RouteEqual {
  bool operator()(const Route& a, const Route& b) const noexcept {
    return a.source == b.source && a.target == b.target;
  }
};
template <class T>
using RouteMap = std::unordered_map<Route, T, RouteHash, RouteEqual>;
using RouteSet = std::unordered_set<Route, RouteHash, RouteEqual>;

// Whose sequence a value is checked against: a glove source's capture topic
// or a route's calibration topic.
struct ProgressKey {
  struct Source {
    SourceId source;
    bool operator==(const Source&) const = default;
  };
  struct Route {
    terminal::Route route;
    bool operator==(const Route& other) const { return RouteEqual{}(route, other.route); }
  };
  std::variant<Source, Route> value;
  bool operator==(const ProgressKey&) const = default;
};

struct ProgressUpdate {
  struct Capture {
    algorithms::CaptureProgress progress;
  };
  struct Calibration {
    Route route;
    algorithms::CalibrationProgress progress;
  };
  std::variant<Capture, Calibration> value;
};

enum class TerminalProgressErrorKind : std::uint8_t {
  SourcesEmpty,
  NotUnique,
  InitialNotConfigured,
  SnapshotIncomplete,
  NotInteractive,
  WorkerFailed,
};

struct TerminalProgressError {
  TerminalProgressErrorKind kind = TerminalProgressErrorKind::WorkerFailed;
  // The kind's fixed text, e.g. "terminal progress sources must not be empty".
  [[nodiscard]] std::string message() const;
  bool operator==(const TerminalProgressError&) const = default;
};

// What the worker writes once the console's input has ended, after it
// cancelled the capture then awaiting an answer. A later capture is left to
// the application (see TerminalProgressStart::hand_over).
inline constexpr std::string_view kConsoleInputEndedText =
    "[Capture] console input has ended: the capture was cancelled and no further prompt is shown\n";

struct TerminalWorkerReport {
  std::optional<std::string> first_output_error;  // the first failed console write only
  std::uint64_t failed_actions = 0;               // capture actions the control service refused
};

// Set by the run's cancellation, by stop and by a driver's drop; never
// cleared.
using TerminalCancellation = std::shared_ptr<std::atomic<bool>>;

// What the lock of the shared state guards.
struct TerminalProgressSlot {
  std::optional<ProgressUpdate> pending;
  std::unordered_map<SourceId, algorithms::CaptureProgress> initial_capture;
  RouteMap<algorithms::CalibrationProgress> initial_calibration;
  std::unordered_map<SourceId, std::uint64_t> capture_sequences;
  RouteMap<std::uint64_t> calibration_sequences;
  bool stop_requested = false;
};

class TerminalProgressShared {
 public:
  [[nodiscard]] platform::Mutex<TerminalProgressSlot>::Guard lock();
  void wake_all() noexcept { changed_.notify_all(); }
  // Sets stop_requested (even on a poisoned lock) and wakes every waiter.
  void request_stop() noexcept;
  // One bounded wait of the worker: returns on a wake-up, after 10 ms, or at
  // once when something is pending, a stop was asked for or `cancelled`.
  void wait_for_update(const std::atomic<bool>& cancelled);
  // Waits up to one 10 ms slice on the held guard.
  void wait_slice(platform::Mutex<TerminalProgressSlot>::Guard& held);

 private:
  platform::Mutex<TerminalProgressSlot> slot_;
  platform::CondVar changed_;
};

// The publishing side of a driver; copies share everything.
class TerminalProgressHandle {
 public:
  // Handed over when the progress's source is configured and its sequence
  // is newer than the last accepted one of that source.
  bool update_capture(std::uint64_t sequence, algorithms::CaptureProgress progress) const;
  // The route is the progress's source with its job's target.
  bool update_calibration(std::uint64_t sequence, algorithms::CalibrationProgress progress) const;
  // Waits in 10 ms slices while the slot is full; false on stop or
  // cancellation, or when `sequence` is not strictly newer for `key`.
  bool publish(const ProgressKey& key, std::uint64_t sequence, ProgressUpdate update) const;

 private:
  friend class TerminalProgressDriver;
  std::shared_ptr<TerminalProgressShared> shared_;
  std::shared_ptr<const std::unordered_set<SourceId>> sources_;
  std::shared_ptr<const RouteSet> routes_;
  TerminalCancellation cancelled_;
};

struct TerminalProgressStart {
  std::vector<SourceId> sources;
  std::vector<Route> routes;
  std::vector<std::pair<SourceId, std::optional<algorithms::CaptureProgress>>> capture_snapshot;
  std::vector<std::pair<Route, std::optional<algorithms::CalibrationProgress>>> calibration_snapshot;
  // Where the console is judged and read: the process's standard streams by
  // default.
  ConsoleContext console;
  std::shared_ptr<platform::ConsoleStream> output;  // standard error
  std::shared_ptr<CaptureControlService> control;
  TerminalCancellation cancelled;
  // Called at most once, on the worker thread, when a capture awaits an
  // answer after the console's input has ended: the console gives up its
  // claim on the capture interaction, so that capture is announced to the
  // application, as an external one is, and answered from there. Empty:
  // nothing to give up.
  std::function<void()> hand_over;
};

class TerminalProgressDriver {
 public:
  // Checks in order: sources empty, duplicates, the console interactive,
  // the snapshots' lengths, then the snapshot entries; then starts the
  // worker. Nothing runs after a refusal.
  [[nodiscard]] static std::expected<TerminalProgressDriver, TerminalProgressError> start(
      TerminalProgressStart start);

  TerminalProgressDriver(TerminalProgressDriver&& other) noexcept;
  TerminalProgressDriver& operator=(TerminalProgressDriver&& other) noexcept;
  TerminalProgressDriver(const TerminalProgressDriver&) = delete;
  TerminalProgressDriver& operator=(const TerminalProgressDriver&) = delete;
  // A driver not stopped is shut down: the same as stop, the outcome dropped.
  ~TerminalProgressDriver();

  [[nodiscard]] TerminalProgressHandle handle() const { return handle_; }
  // Cancels, asks the worker to stop, wakes every waiter and joins the
  // worker: its report, or WorkerFailed when it ended by a failure.
  [[nodiscard]] std::expected<TerminalWorkerReport, TerminalProgressError> stop();
  void shutdown() noexcept;

  // What the worker thread leaves behind.
  struct Outcome {
    std::optional<TerminalWorkerReport> report;  // absent when it failed
  };

 private:
  TerminalProgressDriver() = default;

  TerminalProgressHandle handle_;
  std::shared_ptr<Outcome> outcome_;
  std::optional<platform::Thread> worker_;
};

}  // namespace movra::terminal
