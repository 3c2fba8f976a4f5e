/*
 * Starts, feeds and stops the thread that shows a run's progress on the console. Publishers check
 * that a source or route is configured, then put one value into a mutex-guarded slot shared with
 * the worker, waiting while it is full. The start step validates the configuration, seeds the slot
 * with retained progress and only then spawns the worker. Stopping sets the atomic cancel flag and
 * the slot's stop flag, wakes all waiters, joins the thread and only then reads its outcome.
 */
#include "terminal/progress/progress_driver.hpp"

#include <chrono>

#include "platform/invariant.hpp"
#include "terminal/progress/worker.hpp"

namespace movra::terminal {

namespace {

constexpr std::string_view kSlotPoisoned = "terminal progress state lock poisoned";
constexpr auto kSlice = std::chrono::nanoseconds(10'000'000);

// Call with the slot's lock held: stop_requested is a plain bool, while cancelled is atomic and
// may change without the lock.
bool stopping(const TerminalProgressSlot& slot, const std::atomic<bool>& cancelled) {
  return slot.stop_requested || cancelled.load(std::memory_order_acquire);
}

}  // namespace

// Hashes the same two fields that RouteEqual compares, so equal routes hash alike. Mixing shifted
// copies of a into b makes order matter; a plain XOR would give 0 whenever both hashes are equal.
std::size_t RouteHash::operator()(const Route& route) const noexcept {
  const std::size_t a = std::hash<SourceId>{}(route.source);
  const std::size_t b = std::hash<TargetId>{}(route.target);
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

std::string TerminalProgressError::message() const {
  switch (kind) {
    case TerminalProgressErrorKind::SourcesEmpty:
      return "terminal progress sources must not be empty";
    case TerminalProgressErrorKind::NotUnique:
      return "terminal progress sources and routes must be unique";
    case TerminalProgressErrorKind::InitialNotConfigured:
      return "initial progress source or route is not configured";
    case TerminalProgressErrorKind::SnapshotIncomplete:
      return "retained progress snapshot must include every source and route";
    case TerminalProgressErrorKind::NotInteractive:
      return "terminal progress driver requires an interactive console";
    case TerminalProgressErrorKind::WorkerFailed:
      return "terminal progress driver worker panicked";
  }
  // Reached only if kind holds a value outside the enumerators.
  return "terminal progress driver worker panicked";
}

platform::Mutex<TerminalProgressSlot>::Guard TerminalProgressShared::lock() {
  return slot_.lock(kSlotPoisoned);
}

// The temporary guard is released at the end of the first statement, so woken threads do not find
// the lock held here.
void TerminalProgressShared::request_stop() noexcept {
  slot_.lock_ignoring_poison()->stop_requested = true;
  changed_.notify_all();
}

void TerminalProgressShared::wait_slice(platform::Mutex<TerminalProgressSlot>::Guard& held) {
  (void)changed_.wait_for(held, kSlice);
}

// Tests its condition once and does not loop, so it can return with nothing pending; the caller
// has to look at the slot again.
void TerminalProgressShared::wait_for_update(const std::atomic<bool>& cancelled) {
  auto held = lock();
  if (!held->stop_requested && !held->pending && !cancelled.load(std::memory_order_acquire)) wait_slice(held);
}

bool TerminalProgressHandle::update_capture(std::uint64_t sequence,
                                            algorithms::CaptureProgress progress) const {
  auto source = SourceId::create(progress.source());
  if (!source || !sources_->contains(*source)) return false;
  ProgressKey key{ProgressKey::Source{*source}};
  return publish(key, sequence, ProgressUpdate{ProgressUpdate::Capture{std::move(progress)}});
}

bool TerminalProgressHandle::update_calibration(std::uint64_t sequence,
                                                algorithms::CalibrationProgress progress) const {
  auto source = SourceId::create(progress.source);
  if (!source) return false;
  // The target is copied out of progress here, before progress is moved into the update below.
  Route route{std::move(*source), progress.job.target};
  if (!routes_->contains(route)) return false;
  ProgressKey key{ProgressKey::Route{route}};
  return publish(key, sequence, ProgressUpdate{ProgressUpdate::Calibration{route, std::move(progress)}});
}

// Does not check that key is configured or matches update; the two update methods do that first.
// True means the value reached the slot, not that it was drawn.
bool TerminalProgressHandle::publish(const ProgressKey& key, std::uint64_t sequence,
                                     ProgressUpdate update) const {
  auto held = shared_->lock();
  while (held->pending && !stopping(*held, *cancelled_)) shared_->wait_slice(held);
  if (stopping(*held, *cancelled_)) return false;
  std::uint64_t* last = nullptr;
  if (const auto* source = std::get_if<ProgressKey::Source>(&key.value)) {
    last = &held->capture_sequences[source->source];
  } else {
    last = &held->calibration_sequences[std::get<ProgressKey::Route>(key.value).route];
  }
  // Checked after the wait, because another publisher may have got in meanwhile: if 7 is accepted
  // while 6 waits, 6 is then refused. A key's first lookup creates the entry as 0, so the first
  // accepted sequence is at least 1.
  if (sequence <= *last) return false;
  *last = sequence;
  held->pending = std::move(update);
  held.unlock();
  // Publishers and the worker wait on the same condition variable, so waking just one could pick
  // another publisher and leave the worker asleep until its slice ends.
  shared_->wake_all();
  return true;
}

std::expected<TerminalProgressDriver, TerminalProgressError> TerminalProgressDriver::start(
    TerminalProgressStart start) {
  using Kind = TerminalProgressErrorKind;
  if (start.sources.empty()) return std::unexpected(TerminalProgressError{Kind::SourcesEmpty});
  auto sources = std::make_shared<std::unordered_set<SourceId>>(start.sources.begin(), start.sources.end());
  auto routes = std::make_shared<RouteSet>(start.routes.begin(), start.routes.end());
  // A set smaller than its list means the list held a duplicate.
  if (sources->size() < start.sources.size() || routes->size() < start.routes.size())
    return std::unexpected(TerminalProgressError{Kind::NotUnique});
  if (!is_interactive_console(start.console))
    return std::unexpected(TerminalProgressError{Kind::NotInteractive});
  if (start.capture_snapshot.size() != start.sources.size() ||
      start.calibration_snapshot.size() != start.routes.size())
    return std::unexpected(TerminalProgressError{Kind::SnapshotIncomplete});
  const bool interactive_input = is_interactive_input(start.console);
  const bool color = terminal_color_enabled(start.console);

  auto shared = std::make_shared<TerminalProgressShared>();
  {
    auto slot = shared->lock();
    std::unordered_set<SourceId> seen;
    for (auto& [source, value] : start.capture_snapshot) {
      // With the lengths already equal, refusing unknown and repeated entries proves that each
      // source appears exactly once. For sources A and B, a snapshot of A, A passes the length
      // check but fails here on the second A.
      if (!sources->contains(source) || !seen.insert(source).second)
        return std::unexpected(TerminalProgressError{Kind::InitialNotConfigured});
      // An entry without a value counts towards completeness but seeds nothing. Seeding leaves the
      // sequence maps untouched.
      if (value) slot->initial_capture.insert_or_assign(source, std::move(*value));
    }
    RouteSet seen_routes;
    for (auto& [route, value] : start.calibration_snapshot) {
      if (!routes->contains(route) || !seen_routes.insert(route).second)
        return std::unexpected(TerminalProgressError{Kind::InitialNotConfigured});
      if (value) slot->initial_calibration.insert_or_assign(route, std::move(*value));
    }
  }

  TerminalProgressDriver driver;
  driver.handle_.shared_ = shared;
  driver.handle_.sources_ = std::move(sources);
  driver.handle_.routes_ = std::move(routes);
  // Without a caller's flag the driver makes its own, so publish can dereference the pointer
  // unchecked.
  driver.handle_.cancelled_ = start.cancelled ? start.cancelled : std::make_shared<std::atomic<bool>>(false);
  driver.outcome_ = std::make_shared<Outcome>();

  TerminalWorkerInput input{std::move(start.sources),
                            std::move(start.routes),
                            ConsoleLineReader(start.console.input),
                            std::move(start.output),
                            shared,
                            std::move(start.control),
                            driver.handle_.cancelled_,
                            interactive_input,
                            color,
                            std::move(start.hand_over)};
  // The closure holds only shared pointers, so copying it never copies the input. The outcome is
  // written here without a lock; stop reads it only after the join.
  auto body = [input = std::make_shared<TerminalWorkerInput>(std::move(input)), outcome = driver.outcome_] {
    try {
      outcome->report = run_terminal_worker(std::move(*input));
    } catch (...) {
      // Reported by stop as WorkerFailed; the failure itself goes with it.
      outcome->report.reset();
    }
  };
  auto thread =
      platform::spawn_thread(platform::ThreadOptions{"movra-terminal-progress", 0}, std::move(body));
  if (!thread) return std::unexpected(TerminalProgressError{Kind::WorkerFailed});
  driver.worker_.emplace(std::move(*thread));
  return driver;
}

// A moved-from driver holds no worker, so its drop stops nothing.
TerminalProgressDriver::TerminalProgressDriver(TerminalProgressDriver&& other) noexcept
    : handle_(std::move(other.handle_)),
      outcome_(std::move(other.outcome_)),
      worker_(std::exchange(other.worker_, std::nullopt)) {}

TerminalProgressDriver& TerminalProgressDriver::operator=(TerminalProgressDriver&& other) noexcept {
  if (this != &other) {
    // Must come before the members are replaced: stop signals the old worker through the old
    // handle_ and reads the old outcome_.
    shutdown();
    handle_ = std::move(other.handle_);
    outcome_ = std::move(other.outcome_);
    // Moving from an optional leaves it engaged, so the exchange is what empties the other
    // driver's worker_.
    worker_ = std::exchange(other.worker_, std::nullopt);
  }
  return *this;
}

TerminalProgressDriver::~TerminalProgressDriver() { shutdown(); }

std::expected<TerminalWorkerReport, TerminalProgressError> TerminalProgressDriver::stop() {
  // This may be the flag the caller passed to start, in which case everything sharing it is
  // cancelled too.
  if (handle_.cancelled_) handle_.cancelled_->store(true, std::memory_order_release);
  if (handle_.shared_) handle_.shared_->request_stop();
  // A second stop, or one on a moved-from driver, throws here.
  if (!worker_ || !outcome_) throw InvariantFailure("terminal progress worker must exist");
  platform::Thread thread = std::move(*worker_);
  // Emptied before the join, so a later shutdown returns at once even if the join throws.
  worker_.reset();
  thread.join();
  if (!outcome_->report)
    return std::unexpected(TerminalProgressError{TerminalProgressErrorKind::WorkerFailed});
  return *outcome_->report;
}

void TerminalProgressDriver::shutdown() noexcept {
  if (!worker_) return;
  try {
    (void)stop();
  } catch (...) {
    // A drop reports nothing.
  }
}

}  // namespace movra::terminal
