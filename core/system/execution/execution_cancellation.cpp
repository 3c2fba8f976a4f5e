// The one-shot cancellation of an execution.
#include "core/system/execution/execution_cancellation.hpp"

#include <utility>

namespace movra {

void ExecutionCancellation::register_flag(CancellationFlag flag) {
  // The callback owns the flag reference and drops it once run.
  register_callback([flag = std::make_shared<CancellationFlag>(std::move(flag))]() mutable {
    flag->set();
    flag.reset();
  });
}

void ExecutionCancellation::register_callback(Callback callback) {
  {
    auto state = state_.lock(kExecutionCancellationLockPoisoned);
    if (!state->cancelled) {
      state->callbacks.push_back(std::move(callback));
      return;
    }
  }
  run_contained(callback);
}

bool ExecutionCancellation::cancel() noexcept {
  std::vector<Callback> callbacks;
  {
    // A poisoned lock cannot hide callbacks: the list is taken all the same.
    auto state = state_.lock_ignoring_poison();
    if (!state->cancelled) {
      state->cancelled = true;
      callbacks = std::exchange(state->callbacks, {});
    }
  }
  for (Callback& callback : callbacks) {
    run_contained(callback);
  }
  return callback_failed_.load(std::memory_order_acquire);
}

bool ExecutionCancellation::is_cancelled() const {
  return state_.lock(kExecutionCancellationLockPoisoned)->cancelled;
}

void ExecutionCancellation::run_contained(Callback& callback) noexcept {
  try {
    callback();
  } catch (...) {
    callback_failed_.store(true, std::memory_order_release);
  }
  // Whatever the callback captured goes now, not with the cancellation.
  try {
    callback = nullptr;
  } catch (...) {
    callback_failed_.store(true, std::memory_order_release);
  }
}

}  // namespace movra
