#pragma once
// Who is waiting for which callback worker thread to end, process-wide, so
// that a wait that would close a cycle is refused instead of hanging. A
// callback that unsubscribes another subscription (or destroys another
// instance) waits for that subscription's worker; when that worker's own
// callback is at the same moment waiting for the first one, neither could
// ever return. Every such wait is entered here first: the entry and the
// cycle check happen under one lock, so of two waits that would close a
// cycle the second is always the one refused, and no wait that is let
// through can later become part of a cycle.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace movra {

// The refusal: a thread the caller would wait for is, through its own waits,
// waiting for the caller.
struct CallbackWaitCycle {
  bool operator==(const CallbackWaitCycle&) const = default;
};

// The calling thread's entry in the wait table for the worker threads it
// named; removed when the object goes. Movable, not copyable.
class CallbackWait {
 public:
  CallbackWait(CallbackWait&& other) noexcept;
  CallbackWait& operator=(CallbackWait&& other) noexcept;
  CallbackWait(const CallbackWait&) = delete;
  CallbackWait& operator=(const CallbackWait&) = delete;
  ~CallbackWait();

 private:
  friend std::expected<CallbackWait, CallbackWaitCycle> begin_callback_wait(std::span<const std::uint64_t>);
  CallbackWait(std::uint64_t waiter, std::vector<std::uint64_t> targets) noexcept;

  std::uint64_t waiter_ = 0;
  std::vector<std::uint64_t> targets_;
};

// Enters "the calling thread waits until each of `worker_threads` has ended"
// (thread numbers, platform::current_thread_number), unless one of them is
// the calling thread itself or already waits, directly or through others,
// for the calling thread: then nothing is entered and the wait is refused.
// Thread-safe; the entry lasts as long as the returned object.
[[nodiscard]] std::expected<CallbackWait, CallbackWaitCycle> begin_callback_wait(
    std::span<const std::uint64_t> worker_threads);

}  // namespace movra
