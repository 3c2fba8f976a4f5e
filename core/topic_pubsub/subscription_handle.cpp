// The subscription handle's state machine over its SubscriptionControl.

#include "core/topic_pubsub/subscription_handle.hpp"

#include <utility>

#include "platform/invariant.hpp"

namespace movra {

std::string UnsubscribeError::message() const { return unsubscribe_own_callback_error(); }

std::string unsubscribe_own_callback_error() {
  return "subscription cannot unsubscribe from its own callback";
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
  auto state = in.state.lock(topic_subscription_state_lock_poisoned);
  if (*state == SubscriptionState::Pending) {
    in.control->activate();
    *state = SubscriptionState::Active;
  }
}

std::expected<void, UnsubscribeError> SubscriptionHandle::unsubscribe() {
  Inner& in = inner();
  if (in.control->is_worker_thread()) {
    // Joining here would wait for the callback we are in.
    return std::unexpected(UnsubscribeError{});
  }
  {
    auto state = in.state.lock(topic_subscription_state_lock_poisoned);
    in.state_changed.wait(state, [&] { return *state != SubscriptionState::Unsubscribing; });
    state.ensure_not_poisoned(topic_subscription_state_lock_poisoned);
    if (*state == SubscriptionState::Unsubscribed) {
      return {};
    }
    *state = SubscriptionState::Unsubscribing;
  }
  // Without the state lock, so a callback running now can finish (and even
  // look at this handle) while we wait for the worker.
  in.control->remove();
  in.control->join_worker();
  {
    auto state = in.state.lock(topic_subscription_state_lock_poisoned);
    *state = SubscriptionState::Unsubscribed;
  }
  in.state_changed.notify_all();
  return {};
}

bool SubscriptionHandle::is_worker_thread() const { return inner().control->is_worker_thread(); }

SubscriptionState SubscriptionHandle::state() const {
  return *inner().state.lock(topic_subscription_state_lock_poisoned);
}

const std::optional<std::string>& SubscriptionHandle::source_label() const { return inner().source_label; }

}  // namespace movra
