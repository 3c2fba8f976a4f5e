/*
 * Moves and releases both owner types so that a stored action runs at most once: a move empties
 * its source, and a release empties the member before calling.
 */
#include "algorithms/services/capture/interaction/capture_interaction_service.hpp"

#include <utility>

namespace movra {

// Moving a std::function leaves the source unspecified; exchanging in nullptr makes its destructor
// do nothing.
CaptureInteractionSubscription::CaptureInteractionSubscription(
    CaptureInteractionSubscription&& other) noexcept
    : unsubscribe_(std::exchange(other.unsubscribe_, nullptr)) {}

CaptureInteractionSubscription& CaptureInteractionSubscription::operator=(
    CaptureInteractionSubscription&& other) noexcept {
  if (this != &other) {
    unsubscribe();
    unsubscribe_ = std::exchange(other.unsubscribe_, nullptr);
  }
  return *this;
}

void CaptureInteractionSubscription::unsubscribe() noexcept {
  // Taken out first, so a release that re-enters through the broker finds
  // nothing left to run.
  std::function<void()> action = std::exchange(unsubscribe_, nullptr);
  // An action that throws here ends the process, as the function is noexcept.
  if (action) action();
}

// The source keeps its request_id_, so a nonzero id does not prove ownership.
CapturePromptHandle::CapturePromptHandle(CapturePromptHandle&& other) noexcept
    : request_id_(other.request_id_), complete_(std::exchange(other.complete_, nullptr)) {}

CapturePromptHandle& CapturePromptHandle::operator=(CapturePromptHandle&& other) noexcept {
  if (this != &other) {
    // Overwriting complete_ without this would drop the old action unrun.
    complete();
    request_id_ = other.request_id_;
    complete_ = std::exchange(other.complete_, nullptr);
  }
  return *this;
}

void CapturePromptHandle::complete() noexcept {
  std::function<void()> action = std::exchange(complete_, nullptr);
  if (action) action();
}

}  // namespace movra
