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
#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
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

// The lock and its mark, shared by every Mutex<T>.
struct PoisonLock {
  std::mutex mutex;
  std::atomic<bool> poisoned{false};

  std::unique_lock<std::mutex> acquire(std::string_view poisoned_text) {
    std::unique_lock<std::mutex> held(mutex);
    if (poisoned.load(std::memory_order_acquire)) {
      held.unlock();
      throw InvariantFailure(std::string(poisoned_text));
    }
    return held;
  }

  std::unique_lock<std::mutex> acquire_ignoring_poison() { return std::unique_lock<std::mutex>(mutex); }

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

// A condition variable that waits on a held guard of any Mutex. Waiting
// releases the lock and takes it back before returning; it does not check the
// poison mark (call guard.ensure_not_poisoned(text) after waiting where a
// failed holder must stop the waiter). Waits use the steady clock, so they
// are not affected by a ScopedClockOverride or by setting the system time.
// Throws InvariantFailure when the guard does not hold its lock.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(MutexGuardBase& guard) { cv_.wait(held(guard)); }

  template <class Predicate>
  void wait(MutexGuardBase& guard, Predicate stop_waiting) {
    cv_.wait(held(guard), std::move(stop_waiting));
  }

  template <class Rep, class Period>
  std::cv_status wait_for(MutexGuardBase& guard, const std::chrono::duration<Rep, Period>& timeout) {
    return cv_.wait_for(held(guard), timeout);
  }

  // True when the predicate holds at the end, false on timeout.
  template <class Rep, class Period, class Predicate>
  bool wait_for(MutexGuardBase& guard, const std::chrono::duration<Rep, Period>& timeout,
                Predicate stop_waiting) {
    return cv_.wait_for(held(guard), timeout, std::move(stop_waiting));
  }

  template <class Clock, class Duration>
  std::cv_status wait_until(MutexGuardBase& guard, const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv_.wait_until(held(guard), deadline);
  }

  template <class Clock, class Duration, class Predicate>
  bool wait_until(MutexGuardBase& guard, const std::chrono::time_point<Clock, Duration>& deadline,
                  Predicate stop_waiting) {
    return cv_.wait_until(held(guard), deadline, std::move(stop_waiting));
  }

 private:
  static std::unique_lock<std::mutex>& held(MutexGuardBase& guard) {
    if (!guard.lock_.owns_lock()) {
      throw InvariantFailure("condition variable wait needs a guard that holds its lock");
    }
    return guard.lock_;
  }

  std::condition_variable cv_;
};

}  // namespace movra::platform
