#pragma once
// Debug observers on topic slots: every sample a slot publishes is shown to
// its observer under the slot's publication-order lock, so the records of
// one slot are queued in publication order. A slot takes one observer for
// its whole life; attaching again with an equal probe of the same recorder
// succeeds without change, anything else is refused.

#include <algorithm>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/runtime_operation_error.hpp"
#include "core/observability/debug/observer.hpp"
#include "core/observability/debug/recorder.hpp"
#include "core/topic_pubsub/topic_sample.hpp"
#include "core/topic_pubsub/topic_slot.hpp"

namespace movra {

// "topic {key} already has a Debug observer": the reason of the refusal.
[[nodiscard]] inline std::string debug_observer_already_installed(std::string_view topic_key) {
  std::string reason = "topic ";
  reason.append(topic_key);
  reason.append(" already has a Debug observer");
  return reason;
}

// The slot's face of a debug observer of its samples.
template <class T>
class SlotDebugObserverAdapter final : public SlotDebugObserver<T> {
 public:
  explicit SlotDebugObserverAdapter(DebugObserver<TopicSample<T>> observer) noexcept
      : observer_(std::move(observer)) {}

  void observe(SharedTopicSample<T> sample) override { observer_.observe(std::move(sample)); }

  [[nodiscard]] const DebugObserver<TopicSample<T>>& observer() const noexcept { return observer_; }

 private:
  DebugObserver<TopicSample<T>> observer_;
};

namespace detail {

inline bool same_owner(const std::weak_ptr<const void>& a, const std::weak_ptr<const void>& b) noexcept {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace detail

// Offers `observer` to the slot's write-once cell. Returns true when the
// slot refuses it: its cell already holds a different observer (or one this
// recorder did not install). False when it was installed now, or when the
// cell holds an equal one; the offered observer is then released and the
// stored one stays. Concurrent offers are serialised per runtime, so of
// several equal ones exactly one is stored and the others compare equal.
template <class T>
[[nodiscard]] bool set_debug_observer(const std::shared_ptr<TopicSlot<T>>& slot,
                                      DebugObserver<TopicSample<T>> observer) {
  // Kept past the table lock: the offered observer may hold the last
  // reference to the runtime that owns the lock.
  const std::shared_ptr<DebugTraceRuntime> runtime = observer.trace_runtime();
  auto offered = std::make_shared<SlotDebugObserverAdapter<T>>(std::move(observer));
  const std::weak_ptr<const void> slot_ref = slot;

  auto table = runtime->slot_observers.lock(kDebugTraceSlotObserverLockPoisoned);
  std::erase_if(*table, [](const DebugSlotObserverEntry& entry) { return entry.slot.expired(); });
  if (slot->set_debug_observer(offered)) {
    table->push_back(DebugSlotObserverEntry{slot_ref, std::weak_ptr<const void>(offered)});
    return false;
  }
  const auto found = std::find_if(table->begin(), table->end(), [&](const DebugSlotObserverEntry& entry) {
    return detail::same_owner(entry.slot, slot_ref);
  });
  if (found == table->end()) return true;
  // The slot is alive, so the observer it owns is too; a slot of T only
  // ever holds adapters of T.
  const auto stored = std::static_pointer_cast<const SlotDebugObserverAdapter<T>>(found->observer.lock());
  const bool equal = stored && stored->observer().eq(offered->observer());
  table.unlock();
  offered.reset();
  return !equal;
}

// Builds the observer of `probe` and installs it in the slot. No observer
// (no debug section, the session manifest not written, the module not
// enabled): success, the slot untouched. Refused with Rejected("topic {key}
// already has a Debug observer") when the slot holds a different observer.
// The recorder copy is released before returning.
template <class T>
[[nodiscard]] std::expected<void, RuntimeOperationError> attach_debug_observer(
    const std::shared_ptr<TopicSlot<T>>& slot, DebugTraceRecorder recorder,
    DebugProbe<TopicSample<T>> probe) {
  // `recorder` is released when the call ends, on every path.
  std::optional<DebugObserver<TopicSample<T>>> observer = recorder.observer(std::move(probe));
  if (!observer) return {};
  if (!set_debug_observer(slot, std::move(*observer))) return {};
  return std::unexpected(
      RuntimeOperationError(RuntimeOperationError::Rejected{debug_observer_already_installed(slot->key())}));
}

}  // namespace movra
