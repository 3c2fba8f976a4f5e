#pragma once
// A one-shot flag that test threads wait for with a bounded wait, shared by
// every test that hands a moment from one thread to another.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace movra::platform::testing {

class Signal {
 public:
  static constexpr std::chrono::seconds kDefaultWait{5};

  // Notifies under the lock: a waiter may destroy the signal as soon as it
  // returns, which it cannot do before the notifier has let the lock go.
  void notify() {
    std::lock_guard lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  // True once notified; false when `timeout` passed first.
  [[nodiscard]] bool wait(std::chrono::milliseconds timeout = kDefaultWait) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return set_; });
  }
  [[nodiscard]] bool is_set() {
    std::lock_guard lock(mutex_);
    return set_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace movra::platform::testing
