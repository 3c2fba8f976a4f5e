#pragma once
// The capture interaction service: the interface of a broker that records
// whether some party (the console, through the terminal) has taken charge of
// answering capture prompts, and tells listeners whenever that changes
// (CapturePromptBroker in prompt_broker.hpp is the SDK's). The algorithms
// module publishes it in the "service" registry as
// "capture_interaction_service" "default".
//
// The handle and the subscription it hands out are owners: releasing them
// completes the prompt or removes the listener. They carry the broker's own
// release step, so this header knows nothing of how the broker keeps its
// state.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace movra {

// Called with true when a prompt is posted and with false when the pending
// prompt is completed; called with no lock of the service held, on whichever
// thread delivers, never by two threads at once.
using CaptureInteractionListener = std::shared_ptr<const std::function<void(bool)>>;

// Move-only. Releasing it (or unsubscribe()) removes the listener once;
// notifications already queued may still reach it.
class CaptureInteractionSubscription {
 public:
  CaptureInteractionSubscription() = default;
  explicit CaptureInteractionSubscription(std::function<void()> unsubscribe) noexcept
      : unsubscribe_(std::move(unsubscribe)) {}
  CaptureInteractionSubscription(CaptureInteractionSubscription&& other) noexcept;
  CaptureInteractionSubscription& operator=(CaptureInteractionSubscription&& other) noexcept;
  CaptureInteractionSubscription(const CaptureInteractionSubscription&) = delete;
  CaptureInteractionSubscription& operator=(const CaptureInteractionSubscription&) = delete;
  ~CaptureInteractionSubscription() { unsubscribe(); }

  // Removes the listener; later calls do nothing.
  void unsubscribe() noexcept;
  [[nodiscard]] bool active() const noexcept { return static_cast<bool>(unsubscribe_); }

 private:
  std::function<void()> unsubscribe_;
};

// Move-only: the prompt its poster is in charge of. Releasing it (or
// complete()) clears the prompt once, when it is still the pending one.
class CapturePromptHandle {
 public:
  CapturePromptHandle() = default;
  CapturePromptHandle(std::uint64_t request_id, std::function<void()> complete) noexcept
      : request_id_(request_id), complete_(std::move(complete)) {}
  CapturePromptHandle(CapturePromptHandle&& other) noexcept;
  CapturePromptHandle& operator=(CapturePromptHandle&& other) noexcept;
  CapturePromptHandle(const CapturePromptHandle&) = delete;
  CapturePromptHandle& operator=(const CapturePromptHandle&) = delete;
  ~CapturePromptHandle() { complete(); }

  void complete() noexcept;
  [[nodiscard]] std::uint64_t request_id() const noexcept { return request_id_; }

 private:
  std::uint64_t request_id_ = 0;
  std::function<void()> complete_;
};

// The operations in the interface's slot order.
class CaptureInteractionService {
 public:
  virtual ~CaptureInteractionService() = default;
  CaptureInteractionService(const CaptureInteractionService&) = delete;
  CaptureInteractionService& operator=(const CaptureInteractionService&) = delete;

  // Whether a prompt waits for an answer.
  [[nodiscard]] virtual bool has_pending_prompt() const = 0;
  // The handle of the new pending prompt; while one is pending, refused
  // with a copy of that prompt's label.
  [[nodiscard]] virtual std::expected<CapturePromptHandle, std::string> post_prompt(std::string label) = 0;
  // Adds the listener. It is not told the current value: a subscriber that
  // needs it asks has_pending_prompt() afterwards, and so misses no change.
  [[nodiscard]] virtual CaptureInteractionSubscription subscribe(CaptureInteractionListener listener) = 0;

 protected:
  CaptureInteractionService() = default;
};

}  // namespace movra
