#pragma once
// The SDK's one bounded multi-producer channel, with close and a select.
//
// Offers and takes never lock: values sit in a fixed ring of slots claimed
// with compare-and-swap, so a producer that must not wait (a lossy debug
// probe, a serial reader thread) is never held up by a consumer that is busy
// draining a batch. The lock of a ChannelGroup is taken only to sleep: a
// thread that must wait for a value (or for room) announces itself in the
// group's waiter count, checks the ring again under the lock and waits; the
// other side looks at that count after every change and, when somebody
// waits, takes the lock once to wake it. Channels that are waited on
// together (the select) share one group, which makes the select a plain wait.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/invariant.hpp"
#include "platform/mutex.hpp"

namespace movra {

// A full fence between a sleeper's announcement and a waker's check.
// ThreadSanitizer does not model fences (GCC refuses them under -Werror
// there); in that build a sequentially consistent read-modify-write of one
// shared word orders the two sides instead, and tells the sanitizer so.
#if defined(__SANITIZE_THREAD__)
#define MOVRA_CHANNEL_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MOVRA_CHANNEL_UNDER_TSAN 1
#endif
#endif
inline void channel_full_fence() noexcept {
#if defined(MOVRA_CHANNEL_UNDER_TSAN)
  static std::atomic<unsigned> word{0};
  word.fetch_add(0, std::memory_order_seq_cst);
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

inline constexpr std::string_view kChannelLockPoisoned = "channel lock poisoned";

// Why an offer was refused.
enum class ChannelRefusal {
  full,    // no room now
  closed,  // the channel takes no more values
};

// A refused offer: the value, handed back untouched, and why.
template <class T>
struct Refused {
  T value;
  ChannelRefusal reason;
};

// Why a take gave no value.
enum class NoValue {
  empty,   // nothing queued now (or the deadline passed)
  closed,  // closed and every value queued before the close was taken
};

template <class T>
class BoundedChannel;

template <class A, class B>
std::variant<std::monostate, A, B> select_until_at_least(
    BoundedChannel<A>& first, std::size_t at_least, BoundedChannel<B>& second,
    std::optional<std::chrono::steady_clock::time_point> deadline);

// The lock and the conditions shared by the channels of one group, used only
// for sleeping. Neither copyable nor movable: its channels refer to it.
class ChannelGroup {
 public:
  ChannelGroup() = default;
  ChannelGroup(const ChannelGroup&) = delete;
  ChannelGroup& operator=(const ChannelGroup&) = delete;

 private:
  template <class>
  friend class BoundedChannel;
  template <class A, class B>
  friend std::variant<std::monostate, A, B> select_until_at_least(
      BoundedChannel<A>& first, std::size_t at_least, BoundedChannel<B>& second,
      std::optional<std::chrono::steady_clock::time_point> deadline);

  // Wakes the sleepers of `waiters`, if any (channel.cpp says how).
  void wake(std::atomic<std::uint32_t>& waiters, platform::CondVar& condition);
  // The waking half of wake(), for a waker that has done the checks itself.
  void notify(platform::CondVar& condition);

  // Sleeps until woken or `deadline`; false when the deadline passed. The
  // caller announced itself in the waiter count and checked again under
  // `held` before calling.
  static bool sleep(platform::CondVar& condition, platform::PoisonMutex::Guard& held,
                    const std::optional<std::chrono::steady_clock::time_point>& deadline);

  platform::PoisonMutex lock_;
  platform::CondVar readable_;  // a channel of the group got a value or closed
  platform::CondVar writable_;  // a channel of the group gave a value up or closed
  std::atomic<std::uint32_t> waiting_readers_{0};
  std::atomic<std::uint32_t> waiting_writers_{0};
};

// Holds at most `capacity` values, first in, first out. Any number of threads
// may send and receive. Open until close(); after it, offers are refused and
// takes still give every value queued before, then NoValue::closed.
// Values must move without throwing (they move in and out of the ring).
template <class T>
class BoundedChannel {
  static_assert(std::is_nothrow_move_constructible_v<T>, "channel values move in and out without throwing");

 public:
  BoundedChannel(ChannelGroup& group, std::size_t capacity)
      : group_(group), capacity_(capacity), slots_(make_slots(capacity)) {}
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;
  ~BoundedChannel() {
    while (pop()) {
    }
  }

  // Offers `value` without waiting and without a lock: accepted when there
  // is room, otherwise handed back with the reason.
  std::expected<void, Refused<T>> try_send(T value) {
    auto pushed = push(value);
    if (!pushed) return std::unexpected(Refused<T>{std::move(value), pushed.error()});
    wake_readers();
    return {};
  }

  // Sends `value`, waiting while the channel is full. A closed channel
  // (before or while waiting) hands the value back.
  std::expected<void, T> send(T value) {
    for (;;) {
      auto pushed = push(value);
      if (pushed) break;
      if (pushed.error() == ChannelRefusal::closed) return std::unexpected(std::move(value));
      auto held = group_.lock_.lock(kChannelLockPoisoned);
      Announce waiting(group_.waiting_writers_);
      pushed = push(value);
      if (pushed) break;
      if (pushed.error() == ChannelRefusal::closed) return std::unexpected(std::move(value));
      ChannelGroup::sleep(group_.writable_, held, std::nullopt);
    }
    wake_readers();
    return {};
  }

  // The oldest value, when there is one now; never waits, never locks.
  std::expected<T, NoValue> try_recv() {
    auto value = take();
    if (value) group_.wake(group_.waiting_writers_, group_.writable_);
    return value;
  }

  // Waits for the oldest value; NoValue::closed once closed and drained.
  std::expected<T, NoValue> recv() { return recv_until(std::nullopt); }

  // As recv(), but NoValue::empty when `deadline` passed with nothing queued
  // (no deadline waits for ever).
  std::expected<T, NoValue> recv_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto value = take();
    while (!value && value.error() == NoValue::empty) {
      auto held = group_.lock_.lock(kChannelLockPoisoned);
      Announce waiting(group_.waiting_readers_);
      value = take();
      if (value || value.error() == NoValue::closed) break;
      const bool woken = ChannelGroup::sleep(group_.readable_, held, deadline);
      value = take();  // after a time-out, a value that came with it still counts
      if (!woken) break;
    }
    if (value) group_.wake(group_.waiting_writers_, group_.writable_);
    return value;
  }

  // Moves up to `max` of the oldest values, those there now, onto the end
  // of `out`; how many were taken. Never waits, never locks.
  std::size_t try_recv_many(std::vector<T>& out, std::size_t max) {
    std::size_t taken = 0;
    while (taken < max) {
      auto value = pop();
      if (!value) break;
      out.push_back(std::move(*value));
      ++taken;
    }
    if (taken > 0) group_.wake(group_.waiting_writers_, group_.writable_);
    return taken;
  }

  // Refuses every later offer and wakes every waiter, on both sides.
  // Values already queued stay and are still taken first. Idempotent.
  void close() {
    tail_.fetch_or(kClosedBit, std::memory_order_acq_rel);
    { auto held = group_.lock_.lock_ignoring_poison(); }
    group_.readable_.notify_all();
    group_.writable_.notify_all();
  }

  [[nodiscard]] bool closed() const noexcept {
    return (tail_.load(std::memory_order_acquire) & kClosedBit) != 0;
  }

  // How many values are queued (a snapshot; producers and consumers move on).
  [[nodiscard]] std::size_t size() const noexcept {
    const std::uint64_t head = head_.load(std::memory_order_acquire);
    const std::uint64_t tail = tail_.load(std::memory_order_acquire) & ~kClosedBit;
    return tail > head ? static_cast<std::size_t>(tail - head) : 0;
  }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

 private:
  template <class A, class B>
  friend std::variant<std::monostate, A, B> select_until_at_least(
      BoundedChannel<A>& first, std::size_t at_least, BoundedChannel<B>& second,
      std::optional<std::chrono::steady_clock::time_point> deadline);

  // The close mark lives in the write position, so that no offer can claim a
  // place after the close: a value is either queued before it or refused.
  static constexpr std::uint64_t kClosedBit = std::uint64_t{1} << 63;

  // A place of the ring. `turn` says whose turn it is, counted in rounds of
  // the ring (round r = position / capacity): the writer of round r may fill
  // it when turn == 2r, the reader of round r may empty it when
  // turn == 2r + 1, and emptying makes it 2r + 2. Two steps per round keep
  // "filled" and "free for the next round" apart even with one place.
  struct Slot {
    std::atomic<std::uint64_t> turn{0};
    alignas(T) unsigned char storage[sizeof(T)];
    T* value() noexcept { return std::launder(reinterpret_cast<T*>(storage)); }
  };

  // Counts this thread among the sleepers of one side while it lives.
  class Announce {
   public:
    explicit Announce(std::atomic<std::uint32_t>& waiters) : waiters_(waiters) {
      waiters_.fetch_add(1, std::memory_order_relaxed);
      channel_full_fence();
    }
    Announce(const Announce&) = delete;
    Announce& operator=(const Announce&) = delete;
    ~Announce() { waiters_.fetch_sub(1, std::memory_order_relaxed); }

   private:
    std::atomic<std::uint32_t>& waiters_;
  };

  static std::unique_ptr<Slot[]> make_slots(std::size_t capacity) {
    if (capacity == 0) throw InvariantFailure("channel capacity must be positive");
    return std::make_unique<Slot[]>(capacity);
  }

  // After a value came in: wakes the group's sleeping readers, unless the
  // reader asleep on this channel asked to sleep until more values than
  // this are queued (select_until_at_least). The fence pairs with the one
  // of the sleeper's announcement, which comes after it set the count.
  void wake_readers() {
    channel_full_fence();
    if (group_.waiting_readers_.load(std::memory_order_relaxed) == 0) return;
    if (size() < reader_wake_at_.load(std::memory_order_relaxed)) return;
    group_.notify(group_.readable_);
  }

  Slot& slot_of(std::uint64_t position) noexcept {
    return slots_[static_cast<std::size_t>(position % capacity_)];
  }
  std::uint64_t fill_turn(std::uint64_t position) const noexcept { return 2 * (position / capacity_); }

  // Moves `value` into the ring (leaving it untouched when refused).
  std::expected<void, ChannelRefusal> push(T& value) {
    std::uint64_t position = tail_.load(std::memory_order_relaxed);
    for (;;) {
      if ((position & kClosedBit) != 0) return std::unexpected(ChannelRefusal::closed);
      Slot& slot = slot_of(position);
      const std::uint64_t turn = slot.turn.load(std::memory_order_acquire);
      const auto ahead = static_cast<std::int64_t>(turn - fill_turn(position));
      if (ahead == 0) {
        if (tail_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
          ::new (static_cast<void*>(slot.storage)) T(std::move(value));
          slot.turn.store(fill_turn(position) + 1, std::memory_order_release);
          return {};
        }
      } else if (ahead < 0) {
        // The place still holds the value of the previous round: full.
        return std::unexpected(ChannelRefusal::full);
      } else {
        position = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  // pop() with the reason when there is no value; wakes nobody.
  std::expected<T, NoValue> take() {
    auto value = pop();
    if (!value) return std::unexpected(drained() ? NoValue::closed : NoValue::empty);
    return std::move(*value);
  }

  std::optional<T> pop() {
    std::uint64_t position = head_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = slot_of(position);
      const std::uint64_t turn = slot.turn.load(std::memory_order_acquire);
      const auto ahead = static_cast<std::int64_t>(turn - (fill_turn(position) + 1));
      if (ahead == 0) {
        if (head_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
          std::optional<T> value(std::move(*slot.value()));
          slot.value()->~T();
          slot.turn.store(fill_turn(position) + 2, std::memory_order_release);
          return value;
        }
      } else if (ahead < 0) {
        // Not filled yet: empty, unless another reader moved on meanwhile.
        const std::uint64_t now = head_.load(std::memory_order_relaxed);
        if (now == position) return std::nullopt;
        position = now;
      } else {
        position = head_.load(std::memory_order_relaxed);
      }
    }
  }

  // Closed, and every place claimed before the close has been taken. A place
  // claimed but not yet filled counts as not drained: its value is coming.
  bool drained() const noexcept {
    const std::uint64_t tail = tail_.load(std::memory_order_acquire);
    if ((tail & kClosedBit) == 0) return false;
    return head_.load(std::memory_order_acquire) == (tail & ~kClosedBit);
  }

  ChannelGroup& group_;
  std::size_t capacity_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<std::uint64_t> tail_{0};  // next place to fill, with the close mark
  alignas(64) std::atomic<std::uint64_t> head_{0};  // next place to empty
  // How many values must be queued before an offer wakes this channel's
  // sleeping reader: 1, or what select_until_at_least asked for.
  std::atomic<std::size_t> reader_wake_at_{1};
};

// Waits until one of two channels of the same group holds a value and takes
// it: index 1 for `first`, 2 for `second`; `first` wins when both hold one.
// Index 0 (monostate) when `deadline` passed with both empty, or when both
// are closed and drained; no deadline waits for ever.
template <class A, class B>
std::variant<std::monostate, A, B> select_until(
    BoundedChannel<A>& first, BoundedChannel<B>& second,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  return select_until_at_least(first, 1, second, deadline);
}

// As select_until, but a value of `first` is taken only once `first` holds
// at least `at_least` values (at most its capacity), or is closed, or the
// deadline has passed; meanwhile offers to `first` do not wake the caller,
// which saves a consumer that takes values in batches one wake-up (and its
// producers one system call) per value. A value of `second` is taken at
// once. Only for a channel `first` with this one consumer: the count is
// kept in the channel, for its sleeping reader.
template <class A, class B>
std::variant<std::monostate, A, B> select_until_at_least(
    BoundedChannel<A>& first, std::size_t at_least, BoundedChannel<B>& second,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (&first.group_ != &second.group_) {
    throw InvariantFailure("select needs two channels of one group");
  }
  ChannelGroup& group = first.group_;
  const std::size_t wanted = std::clamp<std::size_t>(at_least, 1, first.capacity());
  std::variant<std::monostate, A, B> taken;
  // True when a value was taken or nothing more can come. Takes no lock, so
  // it may run under the group lock.
  auto attempt = [&](std::size_t enough) {
    if (first.size() >= enough || first.closed()) {
      if (auto value = first.take()) {
        taken.template emplace<1>(std::move(*value));
        return true;
      }
    }
    if (auto value = second.take()) {
      taken.template emplace<2>(std::move(*value));
      return true;
    }
    return first.drained() && second.drained();
  };
  bool done = attempt(wanted);
  while (!done) {
    auto held = group.lock_.lock(kChannelLockPoisoned);
    // Set before the announcement's fence, so an offer that sees this
    // sleeper sees its count too.
    first.reader_wake_at_.store(wanted, std::memory_order_relaxed);
    typename BoundedChannel<A>::Announce waiting(group.waiting_readers_);
    if ((done = attempt(wanted))) break;
    const bool woken = ChannelGroup::sleep(group.readable_, held, deadline);
    // After a time-out, any value that came with it still counts.
    done = woken ? attempt(wanted) : (attempt(1), true);
  }
  if (wanted > 1) first.reader_wake_at_.store(1, std::memory_order_relaxed);
  if (taken.index() != 0) group.wake(group.waiting_writers_, group.writable_);
  return taken;
}

}  // namespace movra
