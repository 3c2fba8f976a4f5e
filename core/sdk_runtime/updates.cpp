// Single updates, the wait for the next due cycle that updates and runners
// share, and stop requests. Each update runs one whole cycle on the caller's
// thread under the runtime lock and leaves a pending result that one wait
// may consume; anything that changes what a token stands for makes it stale.

#include <optional>
#include <utility>
#include <vector>

#include "core/sdk_runtime/drive_support.hpp"
#include "core/sdk_runtime/sdk_runtime.hpp"
#include "core/system/before_execute.hpp"
#include "core/system/execution/runtime_cycle.hpp"
#include "core/system/execution/runtime_scheduler.hpp"

namespace movra {

std::expected<UpdateOutcome, SdkRuntimeError> SdkRuntime::update() {
  auto sources = all_sources();
  if (!sources) return std::unexpected(sources.error());
  return update_sources(*sources);
}

std::expected<UpdateOutcome, SdkRuntimeError> SdkRuntime::update_sources(std::span<const SourceId> sources) {
  // Declared before the guard: whatever way this ends, the lock is released
  // before the hook guards are, so their undo may call back into the runtime.
  std::optional<PreparedExecution> prepared;
  auto locked = lock();
  if (!locked) return std::unexpected(locked.error());
  RuntimeGuard guard = std::move(*locked);

  if (guard.runner_state().kind != RunnerKind::None) return std::unexpected(SdkRuntimeError::RunnerActive{});
  if (auto admitted = admit_sources(guard, sources); !admitted) return std::unexpected(admitted.error());

  auto cancellation = ExecutionCancellation::create();
  RobotSystem& system = guard.system();
  auto resolved = runtime_cycle::prepare_cycle(system, sources);
  if (!resolved) return std::unexpected(SdkRuntimeError::Lifecycle{std::move(resolved.error())});

  const std::vector<SourceId> requested(sources.begin(), sources.end());
  auto hooks =
      run_before_execute_hooks(system.before_execute_hooks(), requested, cancellation, RunnerKind::None);
  if (!hooks) {
    guard.unlock();
    return std::unexpected(drive::before_execute_error(std::move(hooks.error()).into_error()));
  }
  prepared.emplace(std::move(*hooks));

  auto cycle = runtime_cycle::tick(system, *resolved, /*tolerate_task_errors=*/true, /*strict=*/true);
  if (!cycle) {
    guard.unlock();
    prepared->release();
    return std::unexpected(SdkRuntimeError::Lifecycle{std::move(cycle.error())});
  }

  UpdateState& state = guard.update_state();
  const UpdateToken token = state.advance();
  state.pending = PendingUpdate{
      .next_due = cycle->next_due,
      .cycle = cycle->cycle,
      .tasks_run = cycle->tasks_run,
      .has_next_due = cycle->has_next_due,
      .sources = requested,
      .source_epochs = drive::epoch_snapshot(guard.source_epochs(), sources),
      .token = token,
      .waiting = false,
  };
  notify_scope_changed();
  guard.unlock();
  // Fires this update's cancellation: what the hooks registered runs at the
  // end of every update, outside the lock.
  prepared->release();
  return UpdateOutcome{.token = token,
                       .cycle = cycle->cycle,
                       .tasks_run = cycle->tasks_run,
                       .has_next_due = cycle->has_next_due};
}

std::expected<WaitOutcome, SdkRuntimeError> SdkRuntime::wait_next_update(UpdateToken token) {
  // Token 0 is never handed out: refuse it before listing sources, which
  // takes the lock.
  if (token == 0) return std::unexpected(SdkRuntimeError::StaleUpdate{});
  auto sources = all_sources();
  if (!sources) return std::unexpected(sources.error());
  return wait_next_update_sources(*sources, token);
}

std::expected<WaitOutcome, SdkRuntimeError> SdkRuntime::wait_next_update_sources(
    std::span<const SourceId> sources, UpdateToken token) {
  if (token == 0) return std::unexpected(SdkRuntimeError::StaleUpdate{});
  auto locked = lock();
  if (!locked) return std::unexpected(locked.error());
  RuntimeGuard guard = std::move(*locked);
  if (auto admitted = admit_sources(guard, sources); !admitted) return std::unexpected(admitted.error());
  if (guard.runner_state().kind != RunnerKind::None) return std::unexpected(SdkRuntimeError::RunnerActive{});

  std::optional<PendingUpdate>& pending = guard.update_state().pending;
  if (!pending || pending->token != token || !drive::same_sources(pending->sources, sources)) {
    return std::unexpected(SdkRuntimeError::StaleUpdate{});
  }
  if (pending->waiting) return std::unexpected(SdkRuntimeError::UpdateAlreadyWaiting{});
  pending->waiting = true;

  // Copies: the pending update may be replaced while the wait sleeps, and
  // the wait then ends stale without reading it again.
  const auto epochs = pending->source_epochs;
  const std::optional<double> next_due = pending->has_next_due ? pending->next_due : std::nullopt;
  auto outcome = wait_until_due(guard, RunnerKind::None, token, epochs, next_due);
  if (outcome) {
    // Consumed, whatever the outcome; an error leaves the update as found.
    guard.update_state().pending.reset();
    notify_scope_changed();
  }
  return outcome;
}

std::expected<WaitOutcome, SdkRuntimeError> SdkRuntime::wait_until_due(
    RuntimeGuard& guard, RunnerKind expected, std::optional<UpdateToken> token,
    std::span<const std::pair<SourceId, std::uint64_t>> epochs, std::optional<double> next_due) {
  for (;;) {
    // Closing and Incomplete do not end a wait: a close in progress stops
    // the runner through the stop flag, and a waiter through invalidation.
    if (close_state() == RuntimeCloseState::Closed) return std::unexpected(SdkRuntimeError::Closed{});

    RunnerState& runner = guard.runner_state();
    if (expected == RunnerKind::None) {
      if (runner.kind != RunnerKind::None) return std::unexpected(SdkRuntimeError::RunnerActive{});
    } else if (runner.kind != expected) {
      return std::unexpected(SdkRuntimeError::RunnerNotActive{});
    }

    if (token) {
      const std::optional<PendingUpdate>& pending = guard.update_state().pending;
      if (!pending || pending->token != *token) return std::unexpected(SdkRuntimeError::StaleUpdate{});
    }

    if (runner.stop_requested) {
      runner.stop_requested = false;
      notify_scope_changed();
      return WaitOutcome::Stopped;
    }
    // A destroy is waiting for this call, or for a join of this runner, to
    // leave.
    if (guard.update_state().waits_ended > 0) return WaitOutcome::Stopped;

    // An operation on a source gave one of its tasks something new to do:
    // the next cycle is due now, whatever the schedule says.
    const SourceEpochTable& current = guard.source_epochs();
    for (const auto& [source, epoch] : epochs) {
      const auto found = current.find(source);
      if ((found == current.end() ? 0 : found->second) != epoch) return WaitOutcome::Due;
    }

    if (!next_due) return WaitOutcome::Idle;
    const double remaining = *next_due - RobotSystem::now();
    // Negative (and NaN) remaining times count as due.
    if (!(remaining > kRuntimeDueToleranceSeconds)) return WaitOutcome::Due;
    wait_scope_changed_for(guard, drive::wait_slice(remaining));
  }
}

SdkRuntime::WaitsEnded SdkRuntime::end_waits() {
  {
    RuntimeGuard guard = lock_directly();
    guard.update_state().waits_ended += 1;
  }
  notify_scope_changed();
  return WaitsEnded(*this);
}

SdkRuntime::WaitsEnded::~WaitsEnded() {
  if (runtime_ == nullptr) return;
  RuntimeGuard guard = runtime_->lock_directly();
  guard.update_state().waits_ended -= 1;
}

std::expected<void, SdkRuntimeError> SdkRuntime::request_stop() {
  auto sources = all_sources();
  if (!sources) return std::unexpected(sources.error());
  return request_stop_sources(*sources);
}

std::expected<void, SdkRuntimeError> SdkRuntime::request_stop_sources(std::span<const SourceId> sources) {
  auto locked = lock();
  if (!locked) return std::unexpected(locked.error());
  RuntimeGuard guard = std::move(*locked);
  if (auto admitted = admit_sources(guard, sources); !admitted) return std::unexpected(admitted.error());

  RunnerState& runner = guard.runner_state();
  if (runner.kind != RunnerKind::None) {
    if (!drive::same_sources(runner.sources, sources))
      return std::unexpected(SdkRuntimeError::RunnerNotActive{});
  } else {
    const std::optional<PendingUpdate>& pending = guard.update_state().pending;
    if (!pending || !drive::same_sources(pending->sources, sources)) {
      return std::unexpected(SdkRuntimeError::RunnerNotActive{});
    }
  }

  runner.stop_requested = true;
  notify_scope_changed();
  const std::shared_ptr<ExecutionCancellation> cancellation = runner.cancellation;
  guard.unlock();
  // The hooks' callbacks run here, on the requesting thread, outside the lock.
  if (cancellation) cancellation->cancel();
  return {};
}

}  // namespace movra
