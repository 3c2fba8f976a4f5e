#pragma once
// How a subscription's worker queues the values offered to it while its
// callback is busy. Chosen by the subscriber and fixed for the worker's life.

#include <cstdint>

namespace movra {

struct DeliveryPolicy {
  enum class Tag : std::uint8_t {
    // At most one pending value: the newest not yet delivered.
    LatestOnly = 0,
    // One value in the worker's whole life: the first offered while running.
    Once = 1,
    // At most max(capacity, 1) values, oldest first; each eviction is counted
    // and reported to the loss callback before the next delivery.
    Bounded = 2,
  };

  Tag tag = Tag::LatestOnly;
  // Used by Bounded only; 0 acts as 1.
  std::uint64_t capacity = 0;

  [[nodiscard]] static constexpr DeliveryPolicy latest_only() noexcept { return {Tag::LatestOnly, 0}; }
  [[nodiscard]] static constexpr DeliveryPolicy once() noexcept { return {Tag::Once, 0}; }
  [[nodiscard]] static constexpr DeliveryPolicy bounded(std::uint64_t capacity) noexcept {
    return {Tag::Bounded, capacity};
  }

  bool operator==(const DeliveryPolicy&) const = default;
};

}  // namespace movra
