// The SDK runtime object, its admission by close state, the whole-instance
// start, stop and health, and the orderly close.
#include "core/sdk_runtime/sdk_runtime.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "core/system/lifecycle.hpp"
#include "platform/invariant.hpp"

namespace movra {
namespace {

// The close state lives as a raw byte in an atomic, so it is checked here before being used as an
// enum. A byte such as 4 throws instead of falling through as Open, which would admit calls.
RuntimeCloseState decode_close_state(std::uint8_t raw) {
  switch (raw) {
    case static_cast<std::uint8_t>(RuntimeCloseState::Open):
      return RuntimeCloseState::Open;
    case static_cast<std::uint8_t>(RuntimeCloseState::Closing):
      return RuntimeCloseState::Closing;
    case static_cast<std::uint8_t>(RuntimeCloseState::Incomplete):
      return RuntimeCloseState::Incomplete;
    case static_cast<std::uint8_t>(RuntimeCloseState::Closed):
      return RuntimeCloseState::Closed;
    default:
      throw InvariantFailure(std::string(kInvalidCloseState));
  }
}

// Keyed by device_order, so a source listed twice still ends with a single fresh entry: Open, with
// a lease count of 0.
SourceScopeTable build_source_scopes(const RobotSystem& system) {
  SourceScopeTable table;
  for (const SourceId& source : system.device_order()) {
    table.insert_or_assign(source, SourceScopeEntry{});
  }
  return table;
}

}  // namespace

// make_shared needs a public constructor; the private Passkey type keeps other code from calling
// it, so each runtime starts out owned by a shared_ptr.
std::shared_ptr<SdkRuntime> SdkRuntime::create(SdkCore core) {
  return std::make_shared<SdkRuntime>(Passkey{}, std::move(core));
}

// The scope table is built from the member core, not from core_value, which has already been moved
// from. This relies on core being declared before source_scopes in the class, since members
// initialize in declaration order.
SdkRuntime::SdkRuntime(Passkey, SdkCore core_value)
    : core(std::move(core_value)), source_scopes(build_source_scopes(core.system)) {}

SdkRuntime::~SdkRuntime() = default;

RuntimeCloseState SdkRuntime::close_state() const {
  return decode_close_state(close_state_.load(std::memory_order_acquire));
}

// Compares the raw byte without decoding it, so a broken state byte gives false here where
// close_state() throws.
bool SdkRuntime::is_closed() const {
  return close_state_.load(std::memory_order_acquire) == static_cast<std::uint8_t>(RuntimeCloseState::Closed);
}

// Call this only with a state already found not to be Open; Open has no matching error and ends in
// the throw.
SdkRuntimeError SdkRuntime::refusal_for(RuntimeCloseState state) {
  switch (state) {
    case RuntimeCloseState::Closing:
      return SdkRuntimeError::CloseInProgress{};
    case RuntimeCloseState::Incomplete:
      return SdkRuntimeError::CloseIncomplete{};
    case RuntimeCloseState::Closed:
      return SdkRuntimeError::Closed{};
    case RuntimeCloseState::Open:
      break;
  }
  throw InvariantFailure("an open runtime refuses nothing");
}

std::expected<RuntimeGuard, SdkRuntimeError> SdkRuntime::lock() {
  // Refusing before touching the mutex spares a caller from blocking behind a close that holds the
  // lock for long.
  if (const RuntimeCloseState before = close_state(); before != RuntimeCloseState::Open) {
    return std::unexpected(refusal_for(before));
  }
  RuntimeGuard guard = lock_directly();
  // A close that began while this caller waited for the lock refuses it.
  if (const RuntimeCloseState after = close_state(); after != RuntimeCloseState::Open) {
    guard.unlock();
    return std::unexpected(refusal_for(after));
  }
  return guard;
}

RuntimeGuard SdkRuntime::lock_directly() {
  return RuntimeGuard(*this, std::unique_lock<std::mutex>(runtime_lock));
}

// One sleep with no predicate: the wake may be spurious or meant for another waiter, so callers
// test their own condition in a loop, as close() does with the lease counts.
void SdkRuntime::wait_scope_changed(RuntimeGuard& guard) {
  guard.require_held();
  scope_changed_.wait(guard.native());
}

std::cv_status SdkRuntime::wait_scope_changed_for(RuntimeGuard& guard, std::chrono::nanoseconds timeout) {
  guard.require_held();
  return scope_changed_.wait_for(guard.native(), timeout);
}

void SdkRuntime::publish_close_state(RuntimeCloseState state) {
  {
    std::lock_guard<std::mutex> held(runtime_lock);
    close_state_.store(static_cast<std::uint8_t>(state), std::memory_order_release);
  }
  notify_scope_changed();
}

std::expected<std::vector<SourceId>, SdkRuntimeError> SdkRuntime::all_sources() {
  auto guard = lock();
  if (!guard) {
    return std::unexpected(guard.error());
  }
  return open_sources();
}

bool SdkRuntime::scope_closed(const SourceId& source) const {
  const auto entry = source_scopes.find(source);
  return entry != source_scopes.end() && entry->second.state == SourceScopeState::Closed;
}

std::vector<SourceId> SdkRuntime::open_sources() const {
  std::vector<SourceId> sources;
  for (const SourceId& source : core.system.device_order()) {
    if (!scope_closed(source)) sources.push_back(source);
  }
  return sources;
}

// The lock is released between listing the sources and starting them. A source whose scope closes
// in that gap is caught by the second admission in start_sources, and the whole call is refused.
std::expected<void, SdkRuntimeError> SdkRuntime::start() {
  auto sources = all_sources();
  if (!sources) {
    return std::unexpected(sources.error());
  }
  return start_sources(*sources);
}

std::expected<void, SdkRuntimeError> SdkRuntime::stop() {
  auto sources = all_sources();
  if (!sources) {
    return std::unexpected(sources.error());
  }
  return stop_sources(*sources);
}

// Both lifecycle directions share this path, and the guard stays held through the lifecycle call,
// so other users of the runtime lock wait until it returns.
template <class Lifecycle>
std::expected<void, SdkRuntimeError> SdkRuntime::drive_sources(std::span<const SourceId> sources,
                                                               Lifecycle&& lifecycle) {
  auto guard = lock();
  if (!guard) {
    return std::unexpected(guard.error());
  }
  if (runner_state.kind != RunnerKind::None) {
    return std::unexpected(SdkRuntimeError::RunnerActive{});
  }
  // Runs ahead of admit_sources, which looks for Closed sources first, so a domain that is closing
  // or incomplete is reported in preference to SourceClosed.
  if (auto checked = check_domain_sources(*guard, sources); !checked) {
    return std::unexpected(checked.error());
  }
  if (auto admitted = admit_sources(*guard, sources); !admitted) {
    return std::unexpected(admitted.error());
  }
  // A lifecycle error returns before the invalidation below, leaving the pending update as it was
  // and the waiters asleep.
  if (auto done = lifecycle(core.system, sources); !done) {
    return std::unexpected(SdkRuntimeError::Lifecycle{std::move(done.error())});
  }
  update_state.invalidate();
  notify_scope_changed();
  return {};
}

std::expected<void, SdkRuntimeError> SdkRuntime::start_sources(std::span<const SourceId> sources) {
  return drive_sources(sources, [](RobotSystem& system, std::span<const SourceId> requested) {
    return lifecycle::start(system, requested);
  });
}

std::expected<void, SdkRuntimeError> SdkRuntime::stop_sources(std::span<const SourceId> sources) {
  return drive_sources(sources, [](RobotSystem& system, std::span<const SourceId> requested) {
    return lifecycle::stop(system, requested);
  });
}

std::expected<HealthSnapshot, SdkRuntimeError> SdkRuntime::health() {
  auto guard = lock();
  if (!guard) {
    return std::unexpected(guard.error());
  }
  return collect_health_all(*core.system.topic_buffer(), core.system.diagnostics(), open_sources());
}

// The guard must hold the lock on entry and holds it again on normal return. Guarded state may
// have changed in between, so nothing read before the call should be relied on after it.
void SdkRuntime::close_shared_services(RuntimeGuard& guard) {
  // Copies of the handles: the services close without the runtime lock,
  // because closing the topic slots joins subscriber workers whose callbacks
  // may be waiting for that lock right now.
  std::shared_ptr<TopicBuffer> buffer = core.system.topic_buffer();
  DiagnosticsHub hub = core.system.diagnostics();
  DebugTraceRecorder recorder = core.system.debug_trace();
  guard.unlock();
  if (buffer) {
    buffer->close_all();
  }
  hub.close_terminal();
  if (recorder.is_active()) {
    recorder.close();
  }
  // Taken back without admission, because during a whole-instance close the state is already
  // Closing and lock() would refuse.
  guard.relock();
}

std::expected<void, SdkRuntimeError> SdkRuntime::close() {
  // Waiting for our own lease would never end.
  if (operation_tracker::holds_any(identity())) {
    return std::unexpected(SdkRuntimeError::CloseInProgress{});
  }
  for (;;) {
    std::uint8_t raw = close_state_.load(std::memory_order_acquire);
    const RuntimeCloseState state = decode_close_state(raw);
    if (state == RuntimeCloseState::Closing) {
      return std::unexpected(SdkRuntimeError::CloseInProgress{});
    }
    if (state == RuntimeCloseState::Closed) {
      return {};
    }
    // Both Open and Incomplete may move to Closing, which is what makes a retry possible. If two
    // threads read Open together, one exchange succeeds; the other thread loops, reads Closing and
    // returns CloseInProgress.
    if (close_state_.compare_exchange_strong(raw, static_cast<std::uint8_t>(RuntimeCloseState::Closing),
                                             std::memory_order_acq_rel)) {
      break;
    }
  }
  notify_scope_changed();

  try {
    // Admission is bypassed because this close has already set Closing. The result has two layers:
    // the outer error means the runner could not be stopped, while the inner value is how the
    // stopped runner ended.
    auto stopped = stop_runner(std::nullopt, true);
    if (!stopped) {
      publish_close_state(RuntimeCloseState::Incomplete);
      return std::unexpected(stopped.error());
    }
    RunnerOutcome runner = std::move(*stopped);

    std::optional<RobotSystemError> cleanup;
    {
      RuntimeGuard guard = lock_directly();
      // No new lease can be taken: admission refuses every call while the
      // state is Closing.
      for (;;) {
        // Leases on any source count, not just on open ones. With counts of 2 and 0 the loop
        // sleeps until both leases are released; the wait gives up the lock meanwhile, which each
        // release needs.
        const bool leased = std::any_of(source_scopes.begin(), source_scopes.end(),
                                        [](const auto& entry) { return entry.second.lease_count > 0; });
        if (!leased) {
          break;
        }
        wait_scope_changed(guard);
      }
      update_state.invalidate();
      // The full device order, unlike open_sources(), so sources already closed through their
      // domain are passed to the stop as well.
      const std::vector<SourceId> order = core.system.device_order();
      // With no devices there is nothing to stop, cleanup stays empty and the close goes on to the
      // shared services.
      if (!order.empty()) {
        if (auto done = lifecycle::stop(core.system, order); !done) {
          cleanup = std::move(done.error());
        }
      }
      // After a failed stop the shared services stay open, so the retry
      // closes them.
      if (!cleanup) {
        close_shared_services(guard);
      }
      // Reset after a failed stop too, so the request does not carry over into a retry.
      runner_state.stop_requested = false;
      notify_scope_changed();
    }

    if (!cleanup) {
      publish_close_state(RuntimeCloseState::Closed);
      // The instance is Closed even when this carries a runner's error; a further close() then
      // returns success.
      return runner;
    }
    publish_close_state(RuntimeCloseState::Incomplete);
    // Stays null when the runner ended well, so the cleanup error carries a second error only if
    // there was one.
    std::shared_ptr<const SdkRuntimeError> runner_error;
    if (!runner) {
      runner_error = std::make_shared<const SdkRuntimeError>(std::move(runner.error()));
    }
    return std::unexpected(SdkRuntimeError::CloseCleanup{std::move(*cleanup), std::move(runner_error)});
  } catch (...) {
    // Never leave the instance Closing: a retry must stay possible.
    publish_close_state(RuntimeCloseState::Incomplete);
    // Unwinding has already destroyed the guard of the inner block, so publishing the state above
    // could take the lock without deadlocking.
    throw;
  }
}

// False does not prove the instance is still open: a completed close that returns a runner's error
// also gives false, and is_closed() tells the two apart. Exceptions from close() still pass
// through.
bool SdkRuntime::close_quietly() { return close().has_value(); }

}  // namespace movra
