// The subscription handle's state machine over its SubscriptionControl.

#include "core/topic_pubsub/subscription_handle.hpp"

#include <span>
#include <utility>

#include "core/topic_pubsub/callback_waits.hpp"
#include "platform/invariant.hpp"

namespace movra {

std::string UnsubscribeError::message() const {
  switch (kind) {
    case Kind::OwnCallback:
      return unsubscribe_own_callback_error();
    case Kind::WaitCycle:
      return unsubscribe_wait_cycle_error();
  }
  return unsubscribe_own_callback_error();
}

std::string unsubscribe_own_callback_error() {
  return "subscription cannot unsubscribe from its own callback";
}

std::string unsubscribe_wait_cycle_error() {
  return "subscription cannot be unsubscribed from a callback that its own callback is waiting for";
}

SubscriptionHandle::SubscriptionHandle(std::optional<std::string> source_label,
                                       std::unique_ptr<SubscriptionControl> control)
    : inner_(std::make_unique<Inner>(std::move(source_label), std::move(control))) {
  if (!inner_->control) {
    throw InvariantFailure("subscription handle should have a control");
  }
}

SubscriptionHandle::SubscriptionHandle(SubscriptionHandle&& other) noexcept = default;

SubscriptionHandle& SubscriptionHandle::operator=(SubscriptionHandle&& other) noexcept {
  if (this != &other) {
    release();
    inner_ = std::move(other.inner_);
  }
  return *this;
}

SubscriptionHandle::~SubscriptionHandle() { release(); }

void SubscriptionHandle::release() noexcept {
  if (!inner_) {
    return;
  }
  bool was_live = false;
  {
    // Only the owner can still reach a handle being released; the lock is
    // taken for the memory order, and a failure mark does not matter here.
    auto state = inner_->state.lock_ignoring_poison();
    was_live = *state == SubscriptionState::Pending || *state == SubscriptionState::Active;
    if (was_live) {
      *state = SubscriptionState::Unsubscribed;
    }
  }
  if (was_live) {
    // A release cannot report: a poisoned slot or worker lock here only means
    // that part of the teardown is skipped; the worker still ends once its
    // last reference goes.
    try {
      inner_->control->remove();
    } catch (...) {
    }
    try {
      inner_->control->stop_worker();
    } catch (...) {
    }
  }
  inner_.reset();
}

SubscriptionHandle::Inner& SubscriptionHandle::inner() const {
  if (!inner_) {
    throw InvariantFailure("subscription handle should not be used after a move");
  }
  return *inner_;
}

void SubscriptionHandle::activate() {
  Inner& in = inner();
  auto state = in.state.lock(kTopicSubscriptionStateLockPoisoned);
  if (*state == SubscriptionState::Pending) {
    in.control->activate();
    *state = SubscriptionState::Active;
  }
}

std::expected<void, UnsubscribeError> SubscriptionHandle::unsubscribe() {
  Inner& in = inner();
  if (in.control->is_worker_thread()) {
    // Joining here would wait for the callback we are in.
    return std::unexpected(UnsubscribeError{UnsubscribeError::Kind::OwnCallback});
  }
  // Entered before any waiting (for another unsubscriber, who is joining the
  // worker, or for the worker itself), so a callback whose own subscription
  // is waiting for it is refused here instead of waiting for ever.
  const std::uint64_t worker_thread = in.control->worker_thread_id();
  auto waiting = begin_callback_wait(std::span<const std::uint64_t>(&worker_thread, 1));
  if (!waiting) {
    return std::unexpected(UnsubscribeError{UnsubscribeError::Kind::WaitCycle});
  }
  SubscriptionState before = SubscriptionState::Pending;
  {
    auto state = in.state.lock(kTopicSubscriptionStateLockPoisoned);
    in.state_changed.wait(state, [&] { return *state != SubscriptionState::Unsubscribing; });
    state.ensure_not_poisoned(kTopicSubscriptionStateLockPoisoned);
    if (*state == SubscriptionState::Unsubscribed) {
      return {};
    }
    before = *state;
    *state = SubscriptionState::Unsubscribing;
  }
  // Without the state lock, so a callback running now can finish (and even
  // look at this handle) while we wait for the worker.
  try {
    in.control->remove();
    in.control->join_worker();
  } catch (...) {
    // The worker may still run: the subscription is not Unsubscribed, and
    // leaving it Unsubscribing would hold every other unsubscriber for ever.
    {
      auto state = in.state.lock_ignoring_poison();
      *state = before;
    }
    in.state_changed.notify_all();
    throw;
  }
  {
    // The worker has ended, so Unsubscribed is true whatever mark the lock
    // may have gained meanwhile.
    auto state = in.state.lock_ignoring_poison();
    *state = SubscriptionState::Unsubscribed;
  }
  in.state_changed.notify_all();
  return {};
}

bool SubscriptionHandle::is_worker_thread() const { return inner().control->is_worker_thread(); }

std::uint64_t SubscriptionHandle::worker_thread_id() const { return inner().control->worker_thread_id(); }

SubscriptionState SubscriptionHandle::state() const {
  return *inner().state.lock(kTopicSubscriptionStateLockPoisoned);
}

const std::optional<std::string>& SubscriptionHandle::source_label() const { return inner().source_label; }

}  // namespace movra
