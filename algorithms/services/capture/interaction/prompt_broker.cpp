#include "algorithms/services/capture/interaction/prompt_broker.hpp"

#include <utility>

namespace movra::algorithms {

namespace {

constexpr std::string_view kBookPoisoned = "capture interaction state lock poisoned";
constexpr std::string_view kQueuePoisoned = "capture interaction dispatcher lock poisoned";

detail::CapturePromptNotification notification_of(const detail::CaptureInteractionBook& book, bool pending) {
  detail::CapturePromptNotification n;
  n.pending = pending;
  n.listeners.reserve(book.listeners.size());
  for (const auto& [id, listener] : book.listeners) n.listeners.push_back(listener);
  return n;
}

// Queues `n` while the book is still held, then releases both.
void queue_in_order(detail::CaptureInteractionState& state,
                    platform::Mutex<detail::CaptureInteractionBook>::Guard& book,
                    detail::CapturePromptNotification n) {
  auto queue = state.queue.lock(kQueuePoisoned);
  queue->notifications.push_back(std::move(n));
  book.unlock();
  queue.unlock();
}

// Delivers queued notifications unless another thread already does; that
// thread then delivers what was just queued.
void dispatch_notifications(detail::CaptureInteractionState& state) {
  {
    auto queue = state.queue.lock(kQueuePoisoned);
    if (queue->dispatching) return;
    queue->dispatching = true;
  }
  for (;;) {
    detail::CapturePromptNotification next;
    {
      auto queue = state.queue.lock(kQueuePoisoned);
      if (queue->notifications.empty()) {
        queue->dispatching = false;
        return;
      }
      next = std::move(queue->notifications.front());
      queue->notifications.pop_front();
    }
    try {
      for (const auto& listener : next.listeners) (*listener)(next.pending);
    } catch (...) {
      // A throwing listener must not leave the broker without a dispatcher.
      state.queue.lock_ignoring_poison()->dispatching = false;
      throw;
    }
  }
}

// Clears the pending prompt if it is still `request_id`'s and notifies the
// listeners.
void complete_prompt(detail::CaptureInteractionState& state, std::uint64_t request_id) {
  auto book = state.book.lock(kBookPoisoned);
  if (!book->pending || book->pending->request_id != request_id) return;
  book->pending.reset();
  queue_in_order(state, book, notification_of(*book, false));
  dispatch_notifications(state);
}

void remove_listener(detail::CaptureInteractionState& state, std::uint64_t listener_id) {
  CaptureInteractionListener removed;
  {
    auto book = state.book.lock(kBookPoisoned);
    auto it = book->listeners.find(listener_id);
    if (it == book->listeners.end()) return;
    removed = std::move(it->second);
    book->listeners.erase(it);
  }
  // `removed` is dropped here, with no lock held: the listener's own
  // captures may release other parts of the system.
}

}  // namespace

CapturePromptBroker::CapturePromptBroker() : state_(std::make_shared<detail::CaptureInteractionState>()) {}

bool CapturePromptBroker::has_pending_prompt() const {
  return state_->book.lock(kBookPoisoned)->pending.has_value();
}

std::expected<CapturePromptHandle, std::string> CapturePromptBroker::post_prompt(std::string label) {
  auto book = state_->book.lock(kBookPoisoned);
  if (book->pending) return std::unexpected(book->pending->label);
  const std::uint64_t id = state_->request_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  book->pending = detail::PendingCapturePrompt{id, std::move(label)};
  queue_in_order(*state_, book, notification_of(*book, true));
  dispatch_notifications(*state_);
  std::weak_ptr<detail::CaptureInteractionState> weak = state_;
  return CapturePromptHandle(id, [weak = std::move(weak), id]() noexcept {
    const auto state = weak.lock();
    if (!state) return;
    try {
      complete_prompt(*state, id);
    } catch (...) {
      // A release must not end the process; a poisoned lock or a throwing
      // listener has already failed whoever held it.
    }
  });
}

CaptureInteractionSubscription CapturePromptBroker::subscribe(CaptureInteractionListener listener) {
  const std::uint64_t id = state_->listener_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  state_->book.lock(kBookPoisoned)->listeners.emplace(id, std::move(listener));
  std::weak_ptr<detail::CaptureInteractionState> weak = state_;
  return CaptureInteractionSubscription([weak = std::move(weak), id]() noexcept {
    const auto state = weak.lock();
    if (!state) return;
    try {
      remove_listener(*state, id);
    } catch (...) {
      // As for a prompt handle: a release never ends the process.
    }
  });
}

CaptureInteractionSubscription CapturePromptBroker::subscribe(CaptureInteractionCallback listener) {
  return subscribe(std::make_shared<const CaptureInteractionCallback>(std::move(listener)));
}

}  // namespace movra::algorithms
