#pragma once
// The handle through which a subscriber controls one subscription. A
// subscription starts Pending, with its worker thread already running but
// outside the slot's fan-out, so the owner can store the handle (in a
// registry, a field) before any callback can look for it; activate() then
// lets publications through. unsubscribe() ends delivery and waits for the
// worker thread; dropping the handle ends delivery without waiting.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/mutex.hpp"

namespace movra {

enum class SubscriptionState : std::uint8_t {
  Pending = 0,        // made, not yet in the slot's fan-out
  Active = 1,         // in the fan-out
  Unsubscribing = 2,  // one thread is removing it and waiting for the worker
  Unsubscribed = 3,   // final
};

// What a handle does to its subscription, whatever the value type.
class SubscriptionControl {
 public:
  virtual ~SubscriptionControl() = default;
  // Enters the subscription's worker into the slot's fan-out.
  virtual void activate() = 0;
  // Takes it out again; the worker keeps running.
  virtual void remove() = 0;
  // Stops the worker; returns at once.
  virtual void stop_worker() = 0;
  // Stops the worker and waits for its thread. Never on that thread itself.
  virtual void join_worker() = 0;
  // True on the subscription's own worker thread, inside its callbacks.
  virtual bool is_worker_thread() const = 0;
  // The worker thread's number (platform::current_thread_number on it).
  virtual std::uint64_t worker_thread_id() const = 0;
};

// Why unsubscribe() refused; in both cases nothing was changed.
struct UnsubscribeError {
  enum class Kind : std::uint8_t {
    // Called on the subscription's own worker thread, inside its callback.
    OwnCallback,
    // Called from a callback that the subscription's own callback is waiting
    // for (directly or through other waits): waiting here would never end.
    WaitCycle,
  };
  Kind kind = Kind::OwnCallback;

  // "subscription cannot unsubscribe from its own callback", or
  // "subscription cannot be unsubscribed from a callback that its own callback is waiting for"
  [[nodiscard]] std::string message() const;
  bool operator==(const UnsubscribeError&) const = default;
};

// The text with which callers report a refused unsubscribe() of the
// calling callback's own subscription.
[[nodiscard]] std::string unsubscribe_own_callback_error();
// The text of the refusal that would have closed a wait cycle.
[[nodiscard]] std::string unsubscribe_wait_cycle_error();

inline constexpr std::string_view kTopicSubscriptionStateLockPoisoned =
    "topic subscription state lock should not be poisoned";

// Owned by the subscriber and never copied. Movable (a moved-from handle
// controls nothing and its operations stop with an InvariantFailure); the
// operations are thread-safe, so a handle that several threads reach (by
// reference) may be activated and unsubscribed from any of them.
class SubscriptionHandle {
 public:
  SubscriptionHandle(std::optional<std::string> source_label, std::unique_ptr<SubscriptionControl> control);
  SubscriptionHandle(SubscriptionHandle&& other) noexcept;
  // Releases this handle's own subscription first (as destruction does).
  SubscriptionHandle& operator=(SubscriptionHandle&& other) noexcept;
  SubscriptionHandle(const SubscriptionHandle&) = delete;
  SubscriptionHandle& operator=(const SubscriptionHandle&) = delete;

  // Pending or Active: marks the handle Unsubscribed, takes the subscriber
  // out of the fan-out and stops the worker without waiting for it (so this
  // may run anywhere, also inside the subscription's own callback). In the
  // other states nothing runs.
  ~SubscriptionHandle();

  // Pending: enters the fan-out and becomes Active. Any other state: does
  // nothing. Publications from then on reach the worker; earlier ones never do.
  void activate();

  // Refused at once, changing nothing, on the subscription's own worker
  // thread, and from a callback that this subscription's callback is itself
  // waiting for (the two would wait for each other for ever). Otherwise
  // removes the subscriber, stops the worker and returns once its thread has
  // ended (no callback of it runs any more), Unsubscribed. A thread that
  // finds another one unsubscribing waits for it to finish; an Unsubscribed
  // handle succeeds at once. A poisoned lock stops it with an
  // InvariantFailure and leaves the state as it was before the call (never
  // Unsubscribing), waking the threads that waited for it.
  std::expected<void, UnsubscribeError> unsubscribe();

  [[nodiscard]] bool is_worker_thread() const;
  // The number of the subscription's worker thread.
  [[nodiscard]] std::uint64_t worker_thread_id() const;
  [[nodiscard]] SubscriptionState state() const;
  [[nodiscard]] const std::optional<std::string>& source_label() const;

 private:
  struct Inner {
    Inner(std::optional<std::string> source_label, std::unique_ptr<SubscriptionControl> control)
        : source_label(std::move(source_label)), control(std::move(control)) {}
    std::optional<std::string> source_label;
    std::unique_ptr<SubscriptionControl> control;
    platform::Mutex<SubscriptionState> state{SubscriptionState::Pending};
    platform::CondVar state_changed;
  };

  Inner& inner() const;
  void release() noexcept;

  std::unique_ptr<Inner> inner_;
};

}  // namespace movra
