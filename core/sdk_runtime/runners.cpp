// The two runners of an SDK runtime: the foreground runner on the caller's
// thread and the background runner on a worker of its own, the loop both
// run, and the ways a runner ends: its own end, a join, or a stop by a close.
//
// A runner is registered in the runner state from its preparation to its
// tear-down, and at most one exists per runtime. Its loop holds the runtime
// lock for each cycle and releases it only while it sleeps until the next
// due time and between passes, so closes and stop requests get through.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sdk_runtime/drive_support.hpp"
#include "core/sdk_runtime/sdk_runtime.hpp"
#include "core/system/before_execute.hpp"
#include "core/system/execution/runtime_cycle.hpp"
#include "core/system/lifecycle.hpp"
#include "platform/invariant.hpp"
#include "platform/thread.hpp"

namespace movra {
namespace {

constexpr std::string_view kRunnerWithoutCancellation = "prepared runner must have cancellation";
constexpr std::string_view kGuardsNotTransferred =
    "background execution owner must transfer its prepared guards";
constexpr std::string_view kWorkerExitedEarly =
    "background worker exited before execution preparation transfer";

// Hands the hook guards of a background run from the starting thread to its
// worker: room for one value. The worker owns what it receives from then
// on, so the guards are released on the thread that ends the execution.
class GuardChannel {
 public:
  // Delivers `prepared` (leaving it empty) unless the receiver is gone, in
  // which case `prepared` stays with the caller.
  bool send(std::optional<PreparedExecution>& prepared) {
    std::lock_guard held(mutex_);
    if (receiver_gone_) return false;
    value_ = std::move(prepared);
    prepared.reset();
    changed_.notify_all();
    return true;
  }

  // Blocks until a value arrives or the sender gives up without one.
  std::optional<PreparedExecution> receive() {
    std::unique_lock held(mutex_);
    changed_.wait(held, [&] { return value_.has_value() || sender_gone_; });
    std::optional<PreparedExecution> out = std::move(value_);
    value_.reset();
    return out;
  }

  void close_sender() {
    std::lock_guard held(mutex_);
    sender_gone_ = true;
    changed_.notify_all();
  }
  void close_receiver() {
    std::lock_guard held(mutex_);
    receiver_gone_ = true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<PreparedExecution> value_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

// Clears the registration of a runner that never got going.
void unregister(RunnerState& runner) {
  runner.cancellation.reset();
  runner.stop_requested = false;
  runner.kind = RunnerKind::None;
  runner.sources.clear();
}

// Waits for the worker and reads how its loop ended; a worker that stopped
// by an unexpected failure left no outcome.
SdkRuntime::RunnerOutcome collect(BackgroundWorker& worker) {
  if (worker.thread.joinable()) worker.thread.join();
  if (!worker.result || !worker.result->outcome) return std::unexpected(SdkRuntimeError::WorkerPanicked{});
  return std::move(*worker.result->outcome);
}

std::shared_ptr<ExecutionCancellation> required_cancellation(const RunnerState& runner) {
  if (!runner.cancellation) throw InvariantFailure(std::string(kRunnerWithoutCancellation));
  return runner.cancellation;
}

}  // namespace

std::expected<void, SdkRuntimeError> SdkRuntime::prepare_runner(RuntimeGuard& guard, RunnerKind kind,
                                                                std::span<const SourceId> sources) {
  RunnerState& runner = guard.runner_state();
  if (runner.kind != RunnerKind::None) return std::unexpected(SdkRuntimeError::RunnerActive{});
  if (auto admitted = admit_sources(guard, sources); !admitted) return std::unexpected(admitted.error());
  if (auto resolved = runtime_cycle::prepare_cycle(guard.system(), sources); !resolved) {
    return std::unexpected(SdkRuntimeError::Lifecycle{std::move(resolved.error())});
  }
  runner.kind = kind;
  runner.sources.assign(sources.begin(), sources.end());
  runner.cancellation = ExecutionCancellation::create();
  runner.stop_requested = false;
  // A sleeping waiter now sees RunnerActive, a later wait on an older token
  // StaleUpdate.
  guard.update_state().invalidate();
  return {};
}

std::expected<void, SdkRuntimeError> SdkRuntime::run_forever() {
  auto sources = all_sources();
  if (!sources) return std::unexpected(sources.error());
  return run_forever_sources(*sources);
}

std::expected<void, SdkRuntimeError> SdkRuntime::run_forever_sources(std::span<const SourceId> sources) {
  // Once armed (the runner registered), every way out, an unexpected failure
  // included, tears the runner down after the lock and the hook guards are
  // released; a close waiting for this runner would wait for ever otherwise.
  struct TeardownOnExit {
    SdkRuntime& runtime;
    bool armed = false;
    ~TeardownOnExit() {
      if (!armed) return;
      try {
        runtime.teardown_runner();
      } catch (...) {
      }
    }
  } teardown{*this};
  // Released after the lock, before the tear-down.
  std::optional<PreparedExecution> prepared;

  auto locked = lock();
  if (!locked) return std::unexpected(locked.error());
  std::optional<RuntimeGuard> guard(std::move(*locked));
  if (auto registered = prepare_runner(*guard, RunnerKind::Foreground, sources); !registered)
    return registered;
  teardown.armed = true;

  const std::shared_ptr<ExecutionCancellation> cancellation = required_cancellation(guard->runner_state());
  notify_scope_changed();
  guard.reset();

  // A close that began meanwhile refuses the second admission; the runner
  // is torn down before it ever ran.
  auto relocked = lock();
  if (!relocked) {
    cancellation->cancel();
    return std::unexpected(relocked.error());
  }
  guard.emplace(std::move(*relocked));
  if (guard->runner_state().kind != RunnerKind::Foreground) {
    guard.reset();
    cancellation->cancel();
    return std::unexpected(SdkRuntimeError::RunnerNotActive{});
  }

  const std::vector<SourceId> list(sources.begin(), sources.end());
  auto hooks = run_before_execute_hooks(guard->system().before_execute_hooks(), list, cancellation,
                                        RunnerKind::Foreground);
  if (!hooks) {
    guard.reset();
    SdkRuntimeError error = drive::before_execute_error(std::move(hooks.error()).into_error());
    cancellation->cancel();
    return std::unexpected(std::move(error));
  }
  prepared.emplace(std::move(*hooks));
  guard.reset();

  RunnerOutcome outcome = runner_loop(RunnerKind::Foreground, list);
  prepared->release();
  return outcome;
}

SdkRuntime::RunnerOutcome SdkRuntime::runner_loop(RunnerKind kind, std::vector<SourceId> sources) {
  auto pass_until_end = [&]() -> RunnerOutcome {
    for (;;) {
      // Without admission: a runner keeps going while a close is in
      // progress until that close tells it to stop.
      RuntimeGuard guard = lock_directly();
      if (close_state() == RuntimeCloseState::Closed) return std::unexpected(SdkRuntimeError::Closed{});

      RunnerState& runner = guard.runner_state();
      if (runner.kind != kind) return std::unexpected(SdkRuntimeError::RunnerNotActive{});
      auto stop_sources_now = [&]() -> RunnerOutcome {
        if (auto stopped = lifecycle::stop(guard.system(), sources); !stopped) {
          return std::unexpected(SdkRuntimeError::Lifecycle{std::move(stopped.error())});
        }
        return {};
      };
      if (runner.stop_requested) {
        runner.stop_requested = false;
        notify_scope_changed();
        return stop_sources_now();
      }
      // A destroy's own stop request (see SdkRuntime::end_waits).
      if (guard.update_state().waits_ended > 0) return stop_sources_now();

      auto cycle = runtime_cycle::run_cycle(guard.system(), sources);
      if (!cycle) return std::unexpected(SdkRuntimeError::Lifecycle{std::move(cycle.error())});

      const auto epochs = drive::epoch_snapshot(guard.source_epochs(), sources);
      const std::optional<double> next_due = cycle->has_next_due ? cycle->next_due : std::nullopt;
      auto waited = wait_until_due(guard, kind, std::nullopt, epochs, next_due);
      if (!waited) return std::unexpected(std::move(waited.error()));
      switch (*waited) {
        case WaitOutcome::Due:
          continue;
        case WaitOutcome::Stopped:
          return stop_sources_now();
        case WaitOutcome::Idle:
          return std::unexpected(SdkRuntimeError::Lifecycle{RobotSystemError::NoScheduledRuntimeTasks{}});
      }
      throw InvariantFailure("wait outcome must be Due, Stopped or Idle");
    }
  };

  RunnerOutcome outcome = pass_until_end();
  if (!outcome) {
    // A runner that ends by failure leaves its sources connected but no
    // longer started; its own error is what it reports.
    RuntimeGuard guard = lock_directly();
    (void)lifecycle::shutdown(guard.system(), sources);
  }
  return outcome;
}

std::expected<void, SdkRuntimeError> SdkRuntime::run_background() {
  auto sources = all_sources();
  if (!sources) return std::unexpected(sources.error());
  return run_background_sources(*sources);
}

std::expected<void, SdkRuntimeError> SdkRuntime::run_background_sources(std::span<const SourceId> sources) {
  // Declared before the guard so that the guards are released after the
  // lock on every early way out.
  std::optional<PreparedExecution> prepared;
  auto locked = lock();
  if (!locked) return std::unexpected(locked.error());
  RuntimeGuard guard = std::move(*locked);
  const std::vector<SourceId> list(sources.begin(), sources.end());

  if (auto registered = prepare_runner(guard, RunnerKind::Background, list); !registered) return registered;
  const std::shared_ptr<ExecutionCancellation> cancellation = required_cancellation(guard.runner_state());

  auto give_up = [&] {
    unregister(guard.runner_state());
    notify_scope_changed();
    guard.unlock();
  };

  auto hooks = run_before_execute_hooks(guard.system().before_execute_hooks(), list, cancellation,
                                        RunnerKind::Background);
  if (!hooks) {
    give_up();
    return std::unexpected(drive::before_execute_error(std::move(hooks.error()).into_error()));
  }
  prepared.emplace(std::move(*hooks));

  auto channel = std::make_shared<GuardChannel>();
  auto result = std::make_shared<BackgroundWorkerResult>();
  // The worker holds the runtime alive until its loop has ended.
  auto body = [self = shared_from_this(), channel, result, list] {
    struct ReceiverGone {
      GuardChannel& channel;
      ~ReceiverGone() { channel.close_receiver(); }
    } gone{*channel};
    std::optional<PreparedExecution> owned = channel->receive();
    if (!owned) throw InvariantFailure(std::string(kGuardsNotTransferred));
    RunnerOutcome outcome = self->runner_loop(RunnerKind::Background, list);
    owned->release();
    result->outcome = std::move(outcome);
  };
  // The worker's failure is reported through its missing outcome
  // (WorkerPanicked), not on standard error.
  auto spawned = platform::spawn_thread(platform::ThreadOptions{}, std::move(body), [](std::string_view) {});
  if (!spawned) {
    give_up();
    prepared->release();
    cancellation->cancel();
    return std::unexpected(SdkRuntimeError::WorkerStart{spawned.error()});
  }

  struct SenderGone {
    GuardChannel& channel;
    ~SenderGone() { channel.close_sender(); }
  } sender_gone{*channel};
  if (!channel->send(prepared)) {
    give_up();
    prepared->release();
    spawned->join();
    return std::unexpected(SdkRuntimeError::WorkerStart{std::string(kWorkerExitedEarly)});
  }

  // A handle left from before is dropped (detached); the worker's first pass
  // waits for the lock this call still holds.
  guard.runner_state().worker = BackgroundWorker{.thread = std::move(*spawned), .result = std::move(result)};
  // A waiter asleep until a distant due time must learn now that a runner
  // took over, not when it wakes on its own.
  notify_scope_changed();
  return {};
}

std::expected<void, SdkRuntimeError> SdkRuntime::join() {
  auto sources = all_sources();
  if (!sources) return std::unexpected(sources.error());
  return join_sources(*sources);
}

std::expected<void, SdkRuntimeError> SdkRuntime::join_sources(std::span<const SourceId> sources) {
  auto locked = lock();
  if (!locked) return std::unexpected(locked.error());
  RuntimeGuard guard = std::move(*locked);
  if (auto admitted = admit_sources(guard, sources); !admitted) return std::unexpected(admitted.error());

  RunnerState& runner = guard.runner_state();
  if (runner.kind != RunnerKind::Background || !drive::same_sources(runner.sources, sources)) {
    return std::unexpected(SdkRuntimeError::BackgroundRunnerNotActive{});
  }
  // Only one caller at a time holds the worker; another join or a stop is
  // already waiting for it.
  if (!runner.worker) return std::unexpected(SdkRuntimeError::MissingBackgroundWorker{});
  BackgroundWorker worker = std::move(*runner.worker);
  runner.worker.reset();
  guard.unlock();

  RunnerOutcome outcome = collect(worker);
  teardown_runner();
  return outcome;
}

void SdkRuntime::teardown_runner() {
  RuntimeGuard guard = lock_directly();
  RunnerState& runner = guard.runner_state();
  std::shared_ptr<ExecutionCancellation> cancellation = std::move(runner.cancellation);
  runner.cancellation.reset();
  runner.kind = RunnerKind::None;
  runner.stop_requested = false;
  runner.sources.clear();
  notify_scope_changed();
  guard.unlock();
  if (cancellation) cancellation->cancel();
}

std::expected<SdkRuntime::RunnerOutcome, SdkRuntimeError> SdkRuntime::stop_runner(
    std::optional<std::vector<SourceId>> sources, bool bypass_admission) {
  auto take_lock = [&]() -> std::expected<RuntimeGuard, SdkRuntimeError> {
    if (bypass_admission) return lock_directly();
    return lock();
  };

  for (;;) {
    auto locked = take_lock();
    if (!locked) return std::unexpected(locked.error());
    RuntimeGuard guard = std::move(*locked);
    RunnerState& runner = guard.runner_state();
    if (runner.kind == RunnerKind::None) return RunnerOutcome{};
    if (sources && !drive::runner_inside(runner.sources, *sources)) {
      return std::unexpected(SdkRuntimeError::RunnerActive{});
    }

    runner.stop_requested = true;
    const std::shared_ptr<ExecutionCancellation> cancellation = runner.cancellation;

    if (runner.kind == RunnerKind::Background) {
      std::optional<BackgroundWorker> worker = std::move(runner.worker);
      runner.worker.reset();
      notify_scope_changed();
      guard.unlock();
      if (cancellation) cancellation->cancel();
      RunnerOutcome outcome =
          worker ? collect(*worker)
                 : RunnerOutcome(std::unexpected(SdkRuntimeError::MissingBackgroundWorker{}));
      teardown_runner();
      return outcome;
    }

    // A foreground runner tears itself down on its own thread, and its
    // outcome goes to the caller of run_forever: wait until it is gone.
    notify_scope_changed();
    guard.unlock();
    if (cancellation) cancellation->cancel();
    auto relocked = take_lock();
    if (!relocked) return std::unexpected(relocked.error());
    guard = std::move(*relocked);
    while (guard.runner_state().kind == RunnerKind::Foreground) wait_scope_changed(guard);
  }
}

}  // namespace movra
