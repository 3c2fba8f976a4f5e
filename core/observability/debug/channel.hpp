#pragma once
// A bounded multi-producer channel of our own. The debug trace writer has to
// wait on its record channel and its nudge channel at once, with a deadline;
// channels that are waited on together therefore share one lock and one pair
// of conditions (a ChannelGroup), which makes the select a plain wait.

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/invariant.hpp"
#include "platform/mutex.hpp"

namespace movra {

inline constexpr std::string_view channel_lock_poisoned = "debug trace channel lock poisoned";

template <class T>
class BoundedChannel;

template <class A, class B>
std::variant<std::monostate, A, B> select_until(BoundedChannel<A>& first, BoundedChannel<B>& second,
                                                std::optional<std::chrono::steady_clock::time_point> deadline);

// The lock and the conditions shared by the channels of one group. Neither
// copyable nor movable: its channels refer to it.
class ChannelGroup {
 public:
  ChannelGroup() = default;
  ChannelGroup(const ChannelGroup&) = delete;
  ChannelGroup& operator=(const ChannelGroup&) = delete;

 private:
  template <class>
  friend class BoundedChannel;
  template <class A, class B>
  friend std::variant<std::monostate, A, B> select_until(
      BoundedChannel<A>& first, BoundedChannel<B>& second,
      std::optional<std::chrono::steady_clock::time_point> deadline);

  platform::Mutex<void> lock_;
  platform::CondVar readable_;  // a channel of the group got a value
  platform::CondVar writable_;  // a channel of the group gave one up
};

// Holds at most `capacity` values, first in, first out. Any number of threads
// may send and receive. Never disconnected: both ends live wherever the
// channel lives.
template <class T>
class BoundedChannel {
 public:
  BoundedChannel(ChannelGroup& group, std::size_t capacity) : group_(group), capacity_(capacity) {
    if (capacity_ == 0) throw InvariantFailure("channel capacity must be positive");
  }
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  // Offers `value` without waiting: accepted when there is room, otherwise
  // handed back untouched as the error.
  std::expected<void, T> try_send(T value) {
    {
      auto held = group_.lock_.lock(channel_lock_poisoned);
      if (values_.size() >= capacity_) return std::unexpected(std::move(value));
      values_.push_back(std::move(value));
    }
    group_.readable_.notify_all();
    return {};
  }

  // Sends `value`, waiting while the channel is full.
  void send(T value) {
    {
      auto held = group_.lock_.lock(channel_lock_poisoned);
      while (values_.size() >= capacity_) {
        group_.writable_.wait(held);
        held.ensure_not_poisoned(channel_lock_poisoned);
      }
      values_.push_back(std::move(value));
    }
    group_.readable_.notify_all();
  }

  // The oldest value, when there is one now.
  std::optional<T> try_recv() {
    std::optional<T> value;
    {
      auto held = group_.lock_.lock(channel_lock_poisoned);
      value = pop_locked();
    }
    if (value) group_.writable_.notify_all();
    return value;
  }

  // Moves up to `max` of the oldest values, those there now, onto the end
  // of `out` under one hold of the lock; how many were taken.
  std::size_t try_recv_many(std::vector<T>& out, std::size_t max) {
    std::size_t taken = 0;
    {
      auto held = group_.lock_.lock(channel_lock_poisoned);
      while (taken < max && !values_.empty()) {
        out.push_back(std::move(values_.front()));
        values_.pop_front();
        ++taken;
      }
    }
    if (taken > 0) group_.writable_.notify_all();
    return taken;
  }

  // Waits for the oldest value.
  T recv() {
    std::optional<T> value;
    {
      auto held = group_.lock_.lock(channel_lock_poisoned);
      while (!(value = pop_locked())) {
        group_.readable_.wait(held);
        held.ensure_not_poisoned(channel_lock_poisoned);
      }
    }
    group_.writable_.notify_all();
    return std::move(*value);
  }

  [[nodiscard]] std::size_t size() const {
    auto held = group_.lock_.lock(channel_lock_poisoned);
    return values_.size();
  }
  [[nodiscard]] bool empty() const { return size() == 0; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

 private:
  template <class A, class B>
  friend std::variant<std::monostate, A, B> select_until(
      BoundedChannel<A>& first, BoundedChannel<B>& second,
      std::optional<std::chrono::steady_clock::time_point> deadline);

  // Caller holds the group lock.
  std::optional<T> pop_locked() {
    if (values_.empty()) return std::nullopt;
    std::optional<T> value(std::move(values_.front()));
    values_.pop_front();
    return value;
  }

  ChannelGroup& group_;
  std::size_t capacity_;
  std::deque<T> values_;
};

// Waits until one of two channels of the same group holds a value and takes
// it: index 1 for `first`, 2 for `second`; `first` wins when both hold one.
// Index 0 (monostate) when `deadline` passed with both empty; no deadline
// waits for ever.
template <class A, class B>
std::variant<std::monostate, A, B> select_until(BoundedChannel<A>& first, BoundedChannel<B>& second,
                                                std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (&first.group_ != &second.group_) {
    throw InvariantFailure("select needs two channels of one group");
  }
  ChannelGroup& group = first.group_;
  std::variant<std::monostate, A, B> taken;
  {
    auto held = group.lock_.lock(channel_lock_poisoned);
    for (;;) {
      if (auto value = first.pop_locked()) {
        taken.template emplace<1>(std::move(*value));
        break;
      }
      if (auto value = second.pop_locked()) {
        taken.template emplace<2>(std::move(*value));
        break;
      }
      if (!deadline) {
        group.readable_.wait(held);
      } else if (group.readable_.wait_until(held, *deadline) == std::cv_status::timeout) {
        held.ensure_not_poisoned(channel_lock_poisoned);
        // A value that came with the time-out still counts.
        if (auto value = first.pop_locked()) {
          taken.template emplace<1>(std::move(*value));
        } else if (auto other = second.pop_locked()) {
          taken.template emplace<2>(std::move(*other));
        }
        break;
      }
      held.ensure_not_poisoned(channel_lock_poisoned);
    }
  }
  if (taken.index() != 0) group.writable_.notify_all();
  return taken;
}

}  // namespace movra
