#pragma once
// The cancellation of one execution (a single update, a blocking run or a
// background run) and the flags through which before-execute hooks and
// their threads learn that the execution ended or was asked to stop.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/mutex.hpp"

namespace movra {

// What kind of execution runs, as handed to the before-execute hooks (and,
// as the runner's kind, kept by the runtime). The values are part of the
// hooks' contract.
enum class RunnerKind : std::uint8_t {
  None = 0,        // a single update (no runner)
  Foreground = 1,  // a blocking run on the caller's thread
  Background = 2,  // a run on the runtime's worker thread
};

// A shared boolean that starts false and is set once, atomically. Copies
// share the one value; reading it needs no lock, from any thread.
class CancellationFlag {
 public:
  CancellationFlag() : value_(std::make_shared<std::atomic<bool>>(false)) {}

  void set() const noexcept { value_->store(true, std::memory_order_release); }
  [[nodiscard]] bool is_set() const noexcept { return value_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> value_;
};

inline constexpr std::string_view kExecutionCancellationLockPoisoned = "execution cancellation lock poisoned";

// One execution's cancellation: a cancelled flag and an ordered list of
// one-shot callbacks. Shared by the runtime, which fires it, and by every
// hook that registered with it. Thread-safe: registration and cancel take the
// cancellation's own lock, and callbacks always run outside it, on the
// thread that cancels (or registers, once cancelled).
class ExecutionCancellation {
 public:
  using Callback = std::function<void()>;

  [[nodiscard]] static std::shared_ptr<ExecutionCancellation> create() {
    return std::make_shared<ExecutionCancellation>();
  }

  ExecutionCancellation() = default;
  ExecutionCancellation(const ExecutionCancellation&) = delete;
  ExecutionCancellation& operator=(const ExecutionCancellation&) = delete;

  // The flag is set exactly once: when the cancellation fires, or at once
  // when it fired already. The cancellation holds its reference to the flag
  // only until then.
  void register_flag(CancellationFlag flag);

  // The general form behind register_flag, for hooks that must do more than
  // set a flag. A callback registered after the cancellation fired runs at
  // once, on the registering thread. An exception escaping a callback is
  // contained and remembered (see cancel).
  void register_callback(Callback callback);

  // Fires the cancellation once: marks it cancelled and runs every
  // registered callback in registration order, outside the lock; a second
  // call runs nothing. Answers whether any callback of this cancellation
  // ended by an unexpected internal failure, now or earlier.
  bool cancel() noexcept;

  [[nodiscard]] bool is_cancelled() const;

 private:
  struct State {
    bool cancelled = false;
    std::vector<Callback> callbacks;
  };

  // Runs one callback, containing any exception.
  void run_contained(Callback& callback) noexcept;

  mutable platform::Mutex<State> state_;
  std::atomic<bool> callback_failed_{false};
};

}  // namespace movra
