#pragma once
// The capture prompt broker behind the capture interaction service: who
// answers capture prompts. One party at a time takes charge (the terminal
// hook, say) by posting a prompt and keeping its handle; others ask whether
// a prompt is pending, or listen for the changes. Handles and subscriptions
// refer to the broker weakly: releasing one after the broker is gone does
// nothing.
//
// Listeners are called with no lock held, one notification at a time, on the
// thread of whichever caller is delivering, in the order of the changes. A
// listener may call the broker; what it changes is delivered after the
// notification it is handling.

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/services/capture/interaction/capture_interaction_service.hpp"
#include "platform/mutex.hpp"

namespace movra::algorithms {

// The listener as callers write it; the broker keeps it shared, as the
// interface's listener type.
using CaptureInteractionCallback = std::function<void(bool pending)>;

namespace detail {
struct CaptureInteractionState;
}  // namespace detail

// The prompt handles and listener subscriptions this broker hands out are
// the interface's owners; they refer to the broker weakly, so releasing one
// after the broker is gone does nothing.
using movra::CaptureInteractionSubscription;
using movra::CapturePromptHandle;

class CapturePromptBroker final : public movra::CaptureInteractionService {
 public:
  CapturePromptBroker();

  [[nodiscard]] bool has_pending_prompt() const override;
  // A handle for the new prompt (request ids 1, 2, 3 ... over the broker's
  // life), or, while a prompt is pending, a copy of that prompt's label.
  [[nodiscard]] std::expected<CapturePromptHandle, std::string> post_prompt(std::string label) override;
  // The new listener is not told the current value: read
  // has_pending_prompt() after subscribing to miss no change.
  [[nodiscard]] CaptureInteractionSubscription subscribe(movra::CaptureInteractionListener listener) override;
  [[nodiscard]] CaptureInteractionSubscription subscribe(CaptureInteractionCallback listener);

 private:
  std::shared_ptr<detail::CaptureInteractionState> state_;
};

namespace detail {

struct CapturePromptNotification {
  std::vector<movra::CaptureInteractionListener> listeners;
  bool pending = false;
};

struct PendingCapturePrompt {
  std::uint64_t request_id = 0;
  std::string label;
};

struct CaptureInteractionBook {
  std::optional<PendingCapturePrompt> pending;
  std::map<std::uint64_t, movra::CaptureInteractionListener> listeners;
};

struct CaptureInteractionQueue {
  std::deque<CapturePromptNotification> notifications;
  bool dispatching = false;
};

// Lock order: the book before the queue; a notification is queued while both
// are held, so the queue's order is the order of the changes.
struct CaptureInteractionState {
  platform::Mutex<CaptureInteractionBook> book;
  platform::Mutex<CaptureInteractionQueue> queue;
  std::atomic<std::uint64_t> request_counter{0};
  std::atomic<std::uint64_t> listener_counter{0};
};

}  // namespace detail

}  // namespace movra::algorithms
