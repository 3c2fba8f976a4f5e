#pragma once
// Who answers capture prompts. One party at a time takes charge (the
// terminal hook, say) by posting a prompt and keeping its handle; others ask
// whether a prompt is pending, or listen for the changes. Handles and
// subscriptions refer to the service weakly: releasing one after the service
// is gone does nothing.
//
// Listeners are called with no lock held, one notification at a time, on the
// thread of whichever caller is delivering, in the order of the changes. A
// listener may call the service; what it changes is delivered after the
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

#include "platform/mutex.hpp"

namespace movra::algorithms {

// Called with true when a prompt is posted and false when it is cleared; on
// any thread.
using CaptureInteractionListener = std::function<void(bool pending)>;

namespace detail {
struct CaptureInteractionState;
}  // namespace detail

// The prompt a party posted; releasing it (or complete()) clears the prompt
// if it is still this one.
class CapturePromptHandle {
 public:
  CapturePromptHandle(CapturePromptHandle&& other) noexcept;
  CapturePromptHandle& operator=(CapturePromptHandle&& other) noexcept;
  CapturePromptHandle(const CapturePromptHandle&) = delete;
  CapturePromptHandle& operator=(const CapturePromptHandle&) = delete;
  ~CapturePromptHandle();

  [[nodiscard]] std::uint64_t request_id() const noexcept { return request_id_; }
  // Clears the pending prompt if it is still this handle's and notifies the
  // listeners; at most once, later calls do nothing.
  void complete();

 private:
  friend class CaptureInteractionService;
  CapturePromptHandle(std::weak_ptr<detail::CaptureInteractionState> state, std::uint64_t request_id)
      : state_(std::move(state)), request_id_(request_id) {}
  void release_quietly() noexcept;

  std::weak_ptr<detail::CaptureInteractionState> state_;
  std::uint64_t request_id_ = 0;
};

// A registered listener; releasing it (or unsubscribe()) removes it.
// Notifications queued before the removal still reach it.
class CaptureInteractionSubscription {
 public:
  CaptureInteractionSubscription(CaptureInteractionSubscription&& other) noexcept;
  CaptureInteractionSubscription& operator=(CaptureInteractionSubscription&& other) noexcept;
  CaptureInteractionSubscription(const CaptureInteractionSubscription&) = delete;
  CaptureInteractionSubscription& operator=(const CaptureInteractionSubscription&) = delete;
  ~CaptureInteractionSubscription();

  [[nodiscard]] std::uint64_t listener_id() const noexcept { return listener_id_; }
  void unsubscribe();

 private:
  friend class CaptureInteractionService;
  CaptureInteractionSubscription(std::weak_ptr<detail::CaptureInteractionState> state, std::uint64_t id)
      : state_(std::move(state)), listener_id_(id) {}
  void release_quietly() noexcept;

  std::weak_ptr<detail::CaptureInteractionState> state_;
  std::uint64_t listener_id_ = 0;
};

class CaptureInteractionService {
 public:
  CaptureInteractionService();
  CaptureInteractionService(const CaptureInteractionService&) = delete;
  CaptureInteractionService& operator=(const CaptureInteractionService&) = delete;

  [[nodiscard]] bool has_pending_prompt() const;
  // A handle for the new prompt (request ids 1, 2, 3 ... over the service's
  // life), or, while a prompt is pending, a copy of that prompt's label.
  [[nodiscard]] std::expected<CapturePromptHandle, std::string> post_prompt(const std::string& label);
  // The new listener is not told the current value: read
  // has_pending_prompt() after subscribing to miss no change.
  [[nodiscard]] CaptureInteractionSubscription subscribe(CaptureInteractionListener listener);

 private:
  std::shared_ptr<detail::CaptureInteractionState> state_;
};

namespace detail {

struct CapturePromptNotification {
  std::vector<std::shared_ptr<const CaptureInteractionListener>> listeners;
  bool pending = false;
};

struct PendingCapturePrompt {
  std::uint64_t request_id = 0;
  std::string label;
};

struct CaptureInteractionBook {
  std::optional<PendingCapturePrompt> pending;
  std::map<std::uint64_t, std::shared_ptr<const CaptureInteractionListener>> listeners;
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
