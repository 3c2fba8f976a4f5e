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
};

// The refusal of unsubscribe() on the subscription's own worker thread.
struct UnsubscribeError {
  // "subscription cannot unsubscribe from its own callback"
  [[nodiscard]] std::string message() const;
  bool operator==(const UnsubscribeError&) const = default;
};

// The text with which callers report a refused unsubscribe().
[[nodiscard]] std::string unsubscribe_own_callback_error();

inline constexpr std::string_view topic_subscription_state_lock_poisoned =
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
  // thread. Otherwise removes the subscriber, stops and joins the worker and
  // ends Unsubscribed. A thread that finds another one unsubscribing waits
  // for it to finish; an Unsubscribed handle succeeds at once.
  std::expected<void, UnsubscribeError> unsubscribe();

  [[nodiscard]] bool is_worker_thread() const;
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
