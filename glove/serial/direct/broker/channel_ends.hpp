#pragma once
// Sending and receiving ends over the SDK's bounded channel, so that the
// broker's channels close by themselves: when every sender is gone the
// receivers drain what was queued and then see closed, and when every
// receiver is gone an offer is refused instead of queuing for nobody.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

// GCC 12 warns that a value the ring's destructor moves out "may be used
// uninitialized" when the value holds a vector; the slot is always filled
// before it is read (its turn counter says so), so the warning is false.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "core/channel/channel.hpp"
#pragma GCC diagnostic pop
#else
#include "core/channel/channel.hpp"
#endif

namespace movra {

namespace detail {

template <class T>
struct ChannelCore {
  explicit ChannelCore(std::size_t capacity) : channel(group, capacity) {}
  ChannelGroup group;
  BoundedChannel<T> channel;
};

// Shared by the copies of one end; the last copy to go closes the channel.
template <class T>
struct EndToken {
  explicit EndToken(std::shared_ptr<ChannelCore<T>> c) : core(std::move(c)) {}
  EndToken(const EndToken&) = delete;
  EndToken& operator=(const EndToken&) = delete;
  ~EndToken() { core->channel.close(); }
  std::shared_ptr<ChannelCore<T>> core;
};

}  // namespace detail

template <class T>
class ChannelSender;
template <class T>
class ChannelReceiver;
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity);

template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;

  // Never waits: accepted, or the value back with why (full or closed).
  std::expected<void, Refused<T>> try_send(T value) const {
    if (!token_) return std::unexpected(Refused<T>{std::move(value), ChannelRefusal::closed});
    return token_->core->channel.try_send(std::move(value));
  }
  // Waits for room; the value back when the channel is or gets closed.
  std::expected<void, T> send(T value) const {
    if (!token_) return std::unexpected(std::move(value));
    return token_->core->channel.send(std::move(value));
  }
  // Lets go of this copy (the channel closes when it was the last sender).
  void reset() noexcept { token_.reset(); }
  [[nodiscard]] bool receivers_gone() const noexcept { return !token_ || token_->core->channel.closed(); }

 private:
  friend std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel<T>(std::size_t capacity);
  explicit ChannelSender(std::shared_ptr<detail::EndToken<T>> token) : token_(std::move(token)) {}
  std::shared_ptr<detail::EndToken<T>> token_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;

  // The oldest value now, empty, or closed (every sender gone and every value
  // queued before taken).
  std::expected<T, NoValue> try_recv() {
    if (!token_) return std::unexpected(NoValue::closed);
    return token_->core->channel.try_recv();
  }
  // Waits up to `deadline` (none: for ever).
  std::expected<T, NoValue> recv_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!token_) return std::unexpected(NoValue::closed);
    return token_->core->channel.recv_until(deadline);
  }
  [[nodiscard]] std::size_t size() const noexcept { return token_ ? token_->core->channel.size() : 0; }
  void reset() noexcept { token_.reset(); }
  // Closes the channel for every sender and destroys what is still queued
  // (so that values holding ends of other channels let go of them now, not
  // when the last sender goes), then lets go of this end.
  void close_and_drain() noexcept {
    if (!token_) return;
    token_->core->channel.close();
    while (token_->core->channel.try_recv()) {
    }
    token_.reset();
  }

 private:
  friend std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel<T>(std::size_t capacity);
  explicit ChannelReceiver(std::shared_ptr<detail::EndToken<T>> token) : token_(std::move(token)) {}
  std::shared_ptr<detail::EndToken<T>> token_;
};

// A channel of `capacity` values and its two ends. Copies of an end share it.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {ChannelSender<T>(std::make_shared<detail::EndToken<T>>(core)),
          ChannelReceiver<T>(std::make_shared<detail::EndToken<T>>(core))};
}

}  // namespace movra
