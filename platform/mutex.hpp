#pragma once

// Locks that remember a holder which failed while holding them.
//
// A holder that stops with an exception (an InvariantFailure, typically) may
// leave the protected state half-updated. Instead of letting the next holder
// run on broken state, the lock is marked poisoned and every later lock()
// stops with that lock's fixed text. Code that must go on regardless (e.g.
// teardown) uses lock_ignoring_poison().

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/invariant.hpp"

namespace movra::platform {

class CondVar;

// Why try_lock() did not give a guard.
enum class TryLockError {
  would_block,  // another holder has it
  poisoned,     // free, but marked by a failed holder (the lock is not kept)
};

namespace detail {

// Tells the processor that this thread is spinning on a value another
// thread will change, so it saves power and leaves the core's shared units to
// the sibling thread.
inline void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// The lock and its mark, shared by every Mutex<T>.
struct PoisonLock {
  std::mutex mutex;
  std::atomic<bool> poisoned{false};

  std::unique_lock<std::mutex> acquire(std::string_view poisoned_text) {
    std::unique_lock<std::mutex> held = take();
    if (poisoned.load(std::memory_order_acquire)) {
      held.unlock();
      throw InvariantFailure(std::string(poisoned_text));
    }
    return held;
  }

  std::unique_lock<std::mutex> acquire_ignoring_poison() { return take(); }

  // The locks here guard a few steps of state each, so a locker that finds
  // one taken retries a moment before it sleeps: two threads that meet on a
  // lock held for nanoseconds would otherwise pay a sleep and a wake-up in
  // the kernel, and the holder's unlock a system call.
  std::unique_lock<std::mutex> take() {
    for (int attempt = 0; attempt < kSpinAttempts; ++attempt) {
      if (mutex.try_lock()) {
        return std::unique_lock<std::mutex>(mutex, std::adopt_lock);
      }
      spin_pause();
    }
    return std::unique_lock<std::mutex>(mutex);
  }
  static constexpr int kSpinAttempts = 100;

  std::expected<std::unique_lock<std::mutex>, TryLockError> try_acquire() {
    std::unique_lock<std::mutex> held(mutex, std::try_to_lock);
    if (!held.owns_lock()) {
      return std::unexpected(TryLockError::would_block);
    }
    if (poisoned.load(std::memory_order_acquire)) {
      return std::unexpected(TryLockError::poisoned);
    }
    return held;
  }

  bool is_poisoned() const noexcept { return poisoned.load(std::memory_order_acquire); }
  void clear_poison() noexcept { poisoned.store(false, std::memory_order_release); }
};

}  // namespace detail

// Holds a Mutex for its lifetime (or until unlock()). Movable, not copyable.
// When released while an exception that started after the guard was taken is
// unwinding (std::uncaught_exceptions() grew), the mutex is marked poisoned.
// Releasing during an unwinding that was already under way when the guard was
// taken (a lock taken inside a destructor) does not poison.
class MutexGuardBase {
 public:
  MutexGuardBase(MutexGuardBase&& other) noexcept
      : lock_(std::move(other.lock_)),
        core_(std::exchange(other.core_, nullptr)),
        uncaught_at_lock_(other.uncaught_at_lock_) {}

  MutexGuardBase& operator=(MutexGuardBase&& other) noexcept {
    if (this != &other) {
      release();
      lock_ = std::move(other.lock_);
      core_ = std::exchange(other.core_, nullptr);
      uncaught_at_lock_ = other.uncaught_at_lock_;
    }
    return *this;
  }

  MutexGuardBase(const MutexGuardBase&) = delete;
  MutexGuardBase& operator=(const MutexGuardBase&) = delete;

  ~MutexGuardBase() { release(); }

  // Releases the mutex early (with the same poisoning rule as destruction).
  // No effect when already released.
  void unlock() noexcept { release(); }

  bool owns_lock() const noexcept { return lock_.owns_lock(); }

  // Whether the guarded mutex carries the mark now. Useful after a
  // CondVar wait, during which another holder may have failed.
  bool mutex_poisoned() const noexcept {
    return core_ != nullptr && core_->poisoned.load(std::memory_order_acquire);
  }

  // Throws InvariantFailure(poisoned_text) when mutex_poisoned().
  void ensure_not_poisoned(std::string_view poisoned_text) const {
    if (mutex_poisoned()) {
      throw InvariantFailure(std::string(poisoned_text));
    }
  }

 protected:
  MutexGuardBase(std::unique_lock<std::mutex> lock, detail::PoisonLock& core) noexcept
      : lock_(std::move(lock)), core_(&core), uncaught_at_lock_(std::uncaught_exceptions()) {}

  void require_held() const {
    if (!lock_.owns_lock()) {
      throw InvariantFailure("mutex guard used after it was released");
    }
  }

 private:
  friend class CondVar;

  void release() noexcept {
    if (!lock_.owns_lock()) {
      return;
    }
    if (std::uncaught_exceptions() > uncaught_at_lock_) {
      core_->poisoned.store(true, std::memory_order_release);
    }
    lock_.unlock();
  }

  std::unique_lock<std::mutex> lock_;
  detail::PoisonLock* core_ = nullptr;
  int uncaught_at_lock_ = 0;
};

// A value of type T that is only reachable through a held guard, like Rust's
// Mutex<T>. Thread-safe; neither copyable nor movable (guards point into it).
template <class T>
class Mutex {
 public:
  class Guard : public MutexGuardBase {
   public:
    // Access to the value; throws InvariantFailure after unlock().
    T& operator*() const {
      require_held();
      return *value_;
    }
    T* operator->() const {
      require_held();
      return value_;
    }

   private:
    friend class Mutex;
    Guard(std::unique_lock<std::mutex> lock, detail::PoisonLock& core, T& value) noexcept
        : MutexGuardBase(std::move(lock), core), value_(&value) {}
    T* value_;
  };

  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  template <class... Args>
  explicit Mutex(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Takes the lock; throws InvariantFailure(poisoned_text) (without keeping
  // the lock) when a failed holder marked it.
  Guard lock(std::string_view poisoned_text) { return Guard(core_.acquire(poisoned_text), core_, value_); }

  // Takes the lock whether or not it is marked; the mark stays.
  Guard lock_ignoring_poison() { return Guard(core_.acquire_ignoring_poison(), core_, value_); }

  // Takes the lock only when it is free right now and not marked.
  std::expected<Guard, TryLockError> try_lock() {
    auto held = core_.try_acquire();
    if (!held) {
      return std::unexpected(held.error());
    }
    return Guard(std::move(*held), core_, value_);
  }

  bool is_poisoned() const noexcept { return core_.is_poisoned(); }

  // Declares the protected state sound again, e.g. after repairing it.
  void clear_poison() noexcept { core_.clear_poison(); }

 private:
  detail::PoisonLock core_;
  T value_{};
};

// A poison-aware lock without data, for guarding state held elsewhere.
// Same operations as Mutex<T>; its guard gives no value access.
template <>
class Mutex<void> {
 public:
  class Guard : public MutexGuardBase {
   private:
    friend class Mutex;
    Guard(std::unique_lock<std::mutex> lock, detail::PoisonLock& core) noexcept
        : MutexGuardBase(std::move(lock), core) {}
  };

  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Guard lock(std::string_view poisoned_text) { return Guard(core_.acquire(poisoned_text), core_); }
  Guard lock_ignoring_poison() { return Guard(core_.acquire_ignoring_poison(), core_); }
  std::expected<Guard, TryLockError> try_lock() {
    auto held = core_.try_acquire();
    if (!held) {
      return std::unexpected(held.error());
    }
    return Guard(std::move(*held), core_);
  }
  bool is_poisoned() const noexcept { return core_.is_poisoned(); }
  void clear_poison() noexcept { core_.clear_poison(); }

 private:
  detail::PoisonLock core_;
};

using PoisonMutex = Mutex<void>;

namespace detail {

// The backend's wait on a 32-bit word: sleeps while `word` still holds
// `expected`, until a wake_word on it or until `deadline` (steady clock) has
// passed; may also return early for no reason. Both are cheap when nobody
// sleeps on the word: the caller skips wake_word then.
void wait_on_word(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                  const std::chrono::steady_clock::time_point* deadline) noexcept;
void wake_word(std::atomic<std::uint32_t>& word, bool all) noexcept;

}  // namespace detail

// A condition variable that waits on a held guard of any Mutex. Waiting
// releases the lock and takes it back before returning; it does not check the
// poison mark (call guard.ensure_not_poisoned(text) after waiting where a
// failed holder must stop the waiter). Waits use the steady clock, so they
// are not affected by a ScopedClockOverride or by setting the system time.
// Throws InvariantFailure when the guard does not hold its lock.
//
// Built on a wait word rather than on the C library's condition variable:
// that one takes the mutex back marked as contended after every wait, so the
// waiter's next unlock makes a wake-up system call for nobody, one per round
// of every worker that sleeps between values. Here a notification is a
// system call only while somebody sleeps, and a waiter takes the mutex back
// as any other locker does. Waiters may wake spuriously, as with any
// condition variable; callers test their condition in a loop.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() noexcept { notify(false); }
  void notify_all() noexcept { notify(true); }

  void wait(MutexGuardBase& guard) { sleep(held(guard), nullptr); }

  template <class Predicate>
  void wait(MutexGuardBase& guard, Predicate stop_waiting) {
    auto& lock = held(guard);
    while (!stop_waiting()) {
      sleep(lock, nullptr);
    }
  }

  template <class Rep, class Period>
  std::cv_status wait_for(MutexGuardBase& guard, const std::chrono::duration<Rep, Period>& timeout) {
    return wait_until(guard, steady_deadline(timeout));
  }

  // True when the predicate holds at the end, false on timeout.
  template <class Rep, class Period, class Predicate>
  bool wait_for(MutexGuardBase& guard, const std::chrono::duration<Rep, Period>& timeout,
                Predicate stop_waiting) {
    return wait_until(guard, steady_deadline(timeout), std::move(stop_waiting));
  }

  template <class Clock, class Duration>
  std::cv_status wait_until(MutexGuardBase& guard, const std::chrono::time_point<Clock, Duration>& deadline) {
    auto& lock = held(guard);
    if constexpr (std::is_same_v<Clock, std::chrono::steady_clock>) {
      const auto steady = std::chrono::time_point_cast<std::chrono::steady_clock::duration>(deadline);
      sleep(lock, &steady);
    } else {
      // Another clock is followed through the steady one, and its own
      // reading decides whether the deadline has passed.
      const auto steady = steady_deadline(deadline - Clock::now());
      sleep(lock, &steady);
    }
    return Clock::now() >= deadline ? std::cv_status::timeout : std::cv_status::no_timeout;
  }

  template <class Clock, class Duration, class Predicate>
  bool wait_until(MutexGuardBase& guard, const std::chrono::time_point<Clock, Duration>& deadline,
                  Predicate stop_waiting) {
    while (!stop_waiting()) {
      if (wait_until(guard, deadline) == std::cv_status::timeout) {
        return stop_waiting();
      }
    }
    return true;
  }

 private:
  static std::unique_lock<std::mutex>& held(MutexGuardBase& guard) {
    if (!guard.lock_.owns_lock()) {
      throw InvariantFailure("condition variable wait needs a guard that holds its lock");
    }
    return guard.lock_;
  }

  // now + timeout on the steady clock, a timeout too long for it being as
  // good as none.
  template <class Rep, class Period>
  static std::chrono::steady_clock::time_point steady_deadline(
      const std::chrono::duration<Rep, Period>& timeout) {
    using Steady = std::chrono::steady_clock;
    const auto now = Steady::now();
    if (timeout <= timeout.zero()) {
      return now;
    }
    const auto room = Steady::time_point::max() - now;
    if (std::chrono::duration<double>(timeout) >= std::chrono::duration<double>(room)) {
      return Steady::time_point::max();
    }
    return now + std::chrono::duration_cast<Steady::duration>(timeout);
  }

  // A waiter is counted before it reads the sequence; a notifier moves the
  // sequence before it reads the count. So either the notifier sees the
  // waiter and wakes it, or the waiter reads the moved sequence and does not
  // sleep. A waiter that tested its condition under the lock and a notifier
  // that changed it under the same lock always meet in one of these ways.
  void sleep(std::unique_lock<std::mutex>& lock, const std::chrono::steady_clock::time_point* deadline) {
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    const std::uint32_t seen = sequence_.load(std::memory_order_seq_cst);
    lock.unlock();
    detail::wait_on_word(sequence_, seen, deadline);
    waiters_.fetch_sub(1, std::memory_order_relaxed);
    lock.lock();
  }

  void notify(bool all) noexcept {
    sequence_.fetch_add(1, std::memory_order_seq_cst);
    if (waiters_.load(std::memory_order_seq_cst) != 0) {
      detail::wake_word(sequence_, all);
    }
  }

  std::atomic<std::uint32_t> sequence_{0};
  std::atomic<std::uint32_t> waiters_{0};
};

}  // namespace movra::platform
