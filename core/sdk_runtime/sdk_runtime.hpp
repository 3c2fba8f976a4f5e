#pragma once
// The one shared object through which every call on an SDK instance reaches
// its system. It owns the SDK core and keeps beside it what the core does not
// know about: the update and runner state, the source and domain scope
// tables, the per-source epochs and the close state.
//
// Threads: any thread may call any operation. The runtime lock serializes
// every operation on the guarded fields (core, update and runner state, scope
// and epoch tables); the close state and the count of running domain closes
// are atomics read without it. One condition, scope_changed, is notified for
// all sleepers after every change of a lease count, a scope state, the close
// state, the runner state or the update state; sleepers re-check everything.
//
// Lock guard: RuntimeGuard (scopes.hpp) holds the runtime lock and gives
// access to the guarded fields. Take it with lock() (admission by close
// state) or lock_directly() (the closes, runners being stopped, lease
// releases); sleep on scope_changed with wait_scope_changed(_for), wake with
// notify_scope_changed(). A holder that fails unexpectedly does not make the
// lock unusable.
//
// Ownership: reference-counted. The SDK instance, a background runner's
// worker and every source lease hold references; the core and everything in
// it go with the last one.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/sdk_runtime_error.hpp"
#include "core/ids/ids.hpp"
#include "core/sdk/sdk_core.hpp"
#include "core/sdk_runtime/health.hpp"
#include "core/sdk_runtime/operation_tracker.hpp"
#include "core/sdk_runtime/scopes.hpp"
#include "core/sdk_runtime/update_state.hpp"
#include "core/system/execution/execution_cancellation.hpp"

namespace movra {
namespace testing {
struct SdkRuntimeAccess;
}  // namespace testing

enum class RuntimeCloseState : std::uint8_t {
  Open = 0,        // calls are admitted
  Closing = 1,     // a close runs; calls fail with CloseInProgress
  Incomplete = 2,  // the last close failed; calls fail with CloseIncomplete
  Closed = 3,      // final; calls fail with Closed
};

// Fixed text of a close state byte outside 0..3.
inline constexpr std::string_view kInvalidCloseState =
    "runtime close state must contain a valid discriminant";

class SdkRuntime : public std::enable_shared_from_this<SdkRuntime> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  // Every enabled source gets an Open scope with no lease; no domain entry,
  // no pending update, generation 0, no runner, close state Open.
  [[nodiscard]] static std::shared_ptr<SdkRuntime> create(SdkCore core);

  SdkRuntime(Passkey, SdkCore core);
  SdkRuntime(const SdkRuntime&) = delete;
  SdkRuntime& operator=(const SdkRuntime&) = delete;
  ~SdkRuntime();

  // --- Admission and the whole instance ---------------------------------

  // Admits one call by close state: the guard, or CloseInProgress,
  // CloseIncomplete or Closed. The state is read before and after taking
  // the lock, so a close that began while this waited refuses the caller.
  // Throws InvariantFailure(kInvalidCloseState) for a broken state byte.
  [[nodiscard]] std::expected<RuntimeGuard, SdkRuntimeError> lock();
  // The runtime lock without admission, for the closes, runners being
  // stopped and lease releases.
  [[nodiscard]] RuntimeGuard lock_directly();

  // The close state, read without the lock. Throws
  // InvariantFailure(kInvalidCloseState) for a broken state byte.
  [[nodiscard]] RuntimeCloseState close_state() const;
  [[nodiscard]] bool is_closed() const;
  // The key of this runtime in the per-thread operation tracker.
  [[nodiscard]] RuntimeIdentity identity() const noexcept { return reinterpret_cast<RuntimeIdentity>(this); }
  [[nodiscard]] std::uint64_t active_domain_closes() const noexcept {
    return active_domain_closes_.load(std::memory_order_acquire);
  }

  // device_order without the sources whose scope is Closed (a source
  // without a scope entry stays), under one admitted lock.
  [[nodiscard]] std::expected<std::vector<SourceId>, SdkRuntimeError> all_sources();
  // all_sources(), then start_sources / stop_sources with that list.
  std::expected<void, SdkRuntimeError> start();
  std::expected<void, SdkRuntimeError> stop();
  // Under the admitted lock: RunnerActive while any runner is registered,
  // then the domain check and scope admission of `sources`, then the
  // lifecycle start (stop) as Lifecycle; success invalidates the pending
  // update and wakes the waiters.
  std::expected<void, SdkRuntimeError> start_sources(std::span<const SourceId> sources);
  std::expected<void, SdkRuntimeError> stop_sources(std::span<const SourceId> sources);
  // The health of the sources all_sources() lists, under that one lock.
  [[nodiscard]] std::expected<HealthSnapshot, SdkRuntimeError> health();

  // The orderly close of the whole instance: stop the runner, wait until no
  // source is leased, stop, clear and disconnect every source, and only when
  // that succeeded close the topic slots, the diagnostics terminal and the
  // debug trace. A failed stop leaves the instance Incomplete, to be closed
  // again. A repeated close of a Closed instance succeeds at once; one asked
  // for during another, or from inside an operation admitted on a source of
  // this runtime, is CloseInProgress. Success returns the stopped runner's
  // outcome. Blocks; never call it holding the runtime lock.
  std::expected<void, SdkRuntimeError> close();
  // close() with its error dropped; whether it succeeded.
  bool close_quietly();

  // Held by a destroy from before it closes the instance's admission until
  // its close has run: the destroy's own stop request. A wait for the next
  // update and a join are admitted calls that would keep the destroy
  // waiting, the wait until its due time (up to 5 s while a lost glove's
  // recovery backs off), the join for ever, since no stop request can be
  // admitted once the destroy began. While one of these is held, every wait
  // on a pending update, asleep or about to begin, ends with Stopped, and
  // every runner, running or about to begin, stops its sources and ends as
  // on a stop request, so a join waiting for it returns the runner's
  // outcome. Movable; it refers to the runtime, which must outlive it.
  class WaitsEnded {
   public:
    WaitsEnded(WaitsEnded&& other) noexcept : runtime_(std::exchange(other.runtime_, nullptr)) {}
    WaitsEnded& operator=(WaitsEnded&&) = delete;
    WaitsEnded(const WaitsEnded&) = delete;
    WaitsEnded& operator=(const WaitsEnded&) = delete;
    ~WaitsEnded();

   private:
    friend class SdkRuntime;
    explicit WaitsEnded(SdkRuntime& runtime) noexcept : runtime_(&runtime) {}
    SdkRuntime* runtime_;
  };
  // Takes the lock directly (a close may be under way) and wakes the waiters
  // and the runner.
  [[nodiscard]] WaitsEnded end_waits();

  // --- Source and domain scopes (scopes.cpp) ----------------------------

  // Enters the scope's source: CloseInProgress while a domain close runs
  // (unless this thread is inside an operation on the source), then lock()
  // and admit_sources for the one source. The lock is held by the result.
  [[nodiscard]] std::expected<SourceScopeGuard, SdkRuntimeError> enter_source_scope(SourceScope scope);
  // Without the lock: CloseInProgress while a domain close runs, unless this
  // thread is inside an operation on (this runtime, source).
  [[nodiscard]] std::expected<void, SdkRuntimeError> check_not_closing(const SourceId& source) const;
  // Under the lock: SourceClosed for the first Closed source (no entry
  // passes), then check_domain_sources.
  [[nodiscard]] std::expected<void, SdkRuntimeError> admit_sources(RuntimeGuard& guard,
                                                                   std::span<const SourceId> sources) const;
  // Under the lock, per domain touched by `sources`: Closing refuses sources
  // this thread is not inside an operation on (CloseInProgress), Incomplete
  // gives CloseIncomplete.
  [[nodiscard]] std::expected<void, SdkRuntimeError> check_domain_sources(
      RuntimeGuard& guard, std::span<const SourceId> sources) const;
  // Under the lock: no entry or Open passes; Closing passes only for a
  // thread inside an operation on one of the domain's sources; Incomplete
  // is CloseIncomplete, Closed DomainClosed.
  [[nodiscard]] std::expected<void, SdkRuntimeError> check_domain(RuntimeGuard& guard,
                                                                  const DomainScopeId& domain) const;
  // CloseInProgress while any domain close runs, else lock() and
  // check_domain.
  [[nodiscard]] std::expected<void, SdkRuntimeError> check_domain_open(const DomainScopeId& domain);
  // Under the lock: a lease on an Open source (the count + 1); a Closed or
  // unknown source is SourceClosed.
  [[nodiscard]] std::expected<SourceLease, SdkRuntimeError> acquire_source_lease(RuntimeGuard& guard,
                                                                                 const SourceId& source);
  // Under the lock: returns once none of `sources` is leased, sleeping on
  // scope_changed meanwhile.
  void wait_leases_drained(RuntimeGuard& guard, std::span<const SourceId> sources);
  // Closes one domain with its sources (the request resolved on the first
  // close; a retry reuses the recorded list): stops its runner, waits for
  // its leases, stops its sources, closes their topics, marks them Closed,
  // and closes the shared services when no enabled source is left open.
  // Domain closes never overlap (CloseInProgress). A failure leaves the
  // domain Incomplete. Blocks; never call it holding the runtime lock.
  std::expected<void, SdkRuntimeError> close_domain(const DomainScopeId& domain,
                                                    std::span<const SourceId> requested);
  // Under the lock, after an operation on `source`: when a runtime task of
  // the source reports a new generation, advances the source's epoch and
  // wakes the waiters. Returns whether it did.
  bool advance_epoch_if_tasks_changed(RuntimeGuard& guard, const SourceId& source);

  // --- The runtime condition --------------------------------------------

  void notify_scope_changed() noexcept { scope_changed_.notify_all(); }
  // Sleeps until notified (or spuriously); the lock is released meanwhile.
  void wait_scope_changed(RuntimeGuard& guard);
  // The same, for at most `timeout`.
  std::cv_status wait_scope_changed_for(RuntimeGuard& guard, std::chrono::nanoseconds timeout);

  // Update cycles, waits and runners: updates.cpp, runners.cpp

  // The outcome a stopped runner ended with.
  using RunnerOutcome = std::expected<void, SdkRuntimeError>;

  // One synchronous cycle over all open sources / the given ones.
  std::expected<UpdateOutcome, SdkRuntimeError> update();
  std::expected<UpdateOutcome, SdkRuntimeError> update_sources(std::span<const SourceId> sources);
  // Waits until the cycle after the update `token` is due.
  std::expected<WaitOutcome, SdkRuntimeError> wait_next_update(UpdateToken token);
  std::expected<WaitOutcome, SdkRuntimeError> wait_next_update_sources(std::span<const SourceId> sources,
                                                                       UpdateToken token);
  // The foreground runner, on the calling thread, until it ends.
  std::expected<void, SdkRuntimeError> run_forever();
  std::expected<void, SdkRuntimeError> run_forever_sources(std::span<const SourceId> sources);
  // The background runner; returns once its worker runs.
  std::expected<void, SdkRuntimeError> run_background();
  std::expected<void, SdkRuntimeError> run_background_sources(std::span<const SourceId> sources);
  // Asks the runner (or the wait on the pending update) over the same
  // sources to stop.
  std::expected<void, SdkRuntimeError> request_stop();
  std::expected<void, SdkRuntimeError> request_stop_sources(std::span<const SourceId> sources);
  // Waits for the background runner over the same sources to end.
  std::expected<void, SdkRuntimeError> join();
  std::expected<void, SdkRuntimeError> join_sources(std::span<const SourceId> sources);
  // Stops the active runner (any, or one entirely inside `sources`) and
  // waits until it is gone. The error is the admission refusal or
  // RunnerActive; the value is the stopped runner's outcome (success when
  // none ran). The SDK close passes no list and bypass_admission true, the
  // domain close its sources and false. Never call it holding the lock.
  std::expected<RunnerOutcome, SdkRuntimeError> stop_runner(std::optional<std::vector<SourceId>> sources,
                                                            bool bypass_admission);
  // End of update cycles, waits and runners

 private:
  friend class RuntimeGuard;
  friend class SourceLease;
  friend class DomainCloseAttempt;
  // Stores raw close state bytes for the tests of the broken-state path.
  friend struct testing::SdkRuntimeAccess;

  // --- The steps of the runners and the domain close ---------------------

  // Under the lock (released only while asleep): waits until the cycle is
  // due, a stop is requested or nothing can become due. `token`: check that
  // the pending update is still that one. Sleeps at most an hour at a time
  // and re-checks, so a distant due time never overflows the timed wait.
  std::expected<WaitOutcome, SdkRuntimeError> wait_until_due(
      RuntimeGuard& guard, RunnerKind expected, std::optional<UpdateToken> token,
      std::span<const std::pair<SourceId, std::uint64_t>> epochs, std::optional<double> next_due);
  // Under the lock: registers a runner of `kind` over `sources`.
  std::expected<void, SdkRuntimeError> prepare_runner(RuntimeGuard& guard, RunnerKind kind,
                                                      std::span<const SourceId> sources);
  // The loop both runners run, without the lock held on entry.
  RunnerOutcome runner_loop(RunnerKind kind, std::vector<SourceId> sources);
  // Unregisters the runner, takes the lock directly.
  void teardown_runner();

  // Under the lock: the source-level part of a domain close. Releases the
  // lock while the topics of the domain are closed (that joins subscriber
  // workers, whose callbacks may call into the runtime) and while the
  // shared services close; the guard holds the lock again on return.
  std::expected<void, SdkRuntimeError> close_domain_sources(RuntimeGuard& guard, const DomainClosePlan& plan);

  [[nodiscard]] static SdkRuntimeError refusal_for(RuntimeCloseState state);
  // Under the lock: whether the source's scope is Closed (a source without
  // an entry is not), and device_order without the Closed sources.
  [[nodiscard]] bool scope_closed(const SourceId& source) const;
  [[nodiscard]] std::vector<SourceId> open_sources() const;
  // Stores a close state and wakes the sleepers. The lock is taken around
  // the store so that no sleeper misses it between its check and its sleep;
  // the caller must not hold it.
  void publish_close_state(RuntimeCloseState state);
  // Under the lock: the flavour shared by start_sources and stop_sources.
  template <class Lifecycle>
  std::expected<void, SdkRuntimeError> drive_sources(std::span<const SourceId> sources,
                                                     Lifecycle&& lifecycle);
  // Closes the topic slots, the diagnostics terminal and the debug trace,
  // without the lock (each joins threads whose callbacks may want it).
  void close_shared_services(RuntimeGuard& guard);

  // The runtime lock; guards the six fields below it.
  std::mutex runtime_lock;
  UpdateState update_state;
  SdkCore core;
  RunnerState runner_state;
  SourceScopeTable source_scopes;
  DomainScopeTable domain_scopes;
  SourceEpochTable source_epochs;

  std::atomic<std::uint64_t> active_domain_closes_{0};
  std::condition_variable scope_changed_;
  std::atomic<std::uint8_t> close_state_{static_cast<std::uint8_t>(RuntimeCloseState::Open)};
};

}  // namespace movra
