// The sleeping half of the channels: the only place that takes a group's lock.

#include "core/channel/channel.hpp"

namespace movra {

// The fence pairs with the one in a sleeper's announcement: either the
// sleeper sees our change when it checks the ring again under the lock, or
// we see its count here. Taking the lock before notifying means the sleeper
// is inside its wait by then, so the notification cannot fall between its
// check and its wait.
void ChannelGroup::wake(std::atomic<std::uint32_t>& waiters, platform::CondVar& condition) {
  channel_full_fence();
  if (waiters.load(std::memory_order_relaxed) == 0) return;
  notify(condition);
}

void ChannelGroup::notify(platform::CondVar& condition) {
  { auto held = lock_.lock_ignoring_poison(); }
  condition.notify_all();
}

bool ChannelGroup::sleep(platform::CondVar& condition, platform::PoisonMutex::Guard& held,
                         const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  bool woken = true;
  if (!deadline) {
    condition.wait(held);
  } else {
    woken = condition.wait_until(held, *deadline) == std::cv_status::no_timeout;
  }
  held.ensure_not_poisoned(kChannelLockPoisoned);
  return woken;
}

}  // namespace movra
