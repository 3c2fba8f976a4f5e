#pragma once
// A first-in first-out queue on one circular buffer that keeps its storage:
// a history trimmed to its capacity, or a worker queue that fills and
// drains, stops allocating once it has grown to its working size, where a
// deque would free and take a block every few dozen values.

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "platform/invariant.hpp"

namespace movra {

template <class T>
class RingQueue {
 public:
  RingQueue() = default;
  RingQueue(RingQueue&&) noexcept = default;
  RingQueue& operator=(RingQueue&&) noexcept = default;
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;

  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

  // Appends at the back; the storage doubles when full (and is never given
  // back, so a queue that has reached its working size allocates no more).
  void push_back(T value) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) % slots_.size()] = std::move(value);
    ++size_;
  }

  // Takes the front (oldest) value out. Throws InvariantFailure when empty.
  T take_front() {
    require_not_empty();
    T value = std::move(slots_[head_]);
    slots_[head_] = T{};
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return value;
  }

  // Releases the front value. Throws InvariantFailure when empty.
  void pop_front() { (void)take_front(); }

  [[nodiscard]] const T& front() const {
    require_not_empty();
    return slots_[head_];
  }
  [[nodiscard]] const T& back() const {
    require_not_empty();
    return slots_[(head_ + size_ - 1) % slots_.size()];
  }
  // The i-th value from the front; i < size().
  [[nodiscard]] const T& operator[](std::size_t i) const { return slots_[(head_ + i) % slots_.size()]; }

  // Releases every value, front first; the storage stays.
  void clear() noexcept {
    for (; size_ != 0; --size_) {
      slots_[head_] = T{};
      head_ = (head_ + 1) % slots_.size();
    }
    head_ = 0;
  }

 private:
  void require_not_empty() const {
    if (size_ == 0) throw InvariantFailure("ring queue should not be empty");
  }

  void grow() {
    std::vector<T> larger(slots_.empty() ? 4 : slots_.size() * 2);
    for (std::size_t i = 0; i < size_; ++i) larger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(larger);
    head_ = 0;
  }

  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace movra
