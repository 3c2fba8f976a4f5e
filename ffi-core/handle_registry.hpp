#pragma once
// Generation-tested slot tables: how SDK instances and topic subscriptions
// are named across the C interface. A handle is (generation << 32) |
// (slot index + 1); neither half is ever 0, so 0 and any handle with an empty
// half are refused without looking at the table. Removing a value advances
// its slot's generation, so every earlier handle to that slot goes stale at
// once and can never reach the slot's next occupant. Handles never expose an
// address.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "ffi-core/ffi_error.hpp"
#include "platform/invariant.hpp"

namespace movra::ffi {

using SdkHandle = std::uint64_t;
using FfiSubscriptionHandle = std::uint64_t;
using WorkflowObjectHandle = std::uint64_t;

[[nodiscard]] constexpr std::uint64_t make_handle(std::uint32_t index, std::uint32_t generation) noexcept {
  return (static_cast<std::uint64_t>(generation) << 32) | (static_cast<std::uint64_t>(index) + 1);
}

// The generation a slot gets when its value is removed: one more, where the
// largest value wraps to 1 (0 is never a generation).
[[nodiscard]] constexpr std::uint32_t advance_generation(std::uint32_t generation) noexcept {
  return generation == std::numeric_limits<std::uint32_t>::max() ? 1 : generation + 1;
}

// Not synchronized; the registries below hold it under their own lock.
template <class V>
class HandleRegistry {
 public:
  // Into the lowest empty slot, which keeps its generation; when none is
  // empty, into a new slot with generation 1.
  std::uint64_t insert(V value) {
    std::uint32_t index;
    if (!free_.empty()) {
      index = *free_.begin();
      free_.erase(free_.begin());
    } else {
      // Index + 1 must fit the low half of a handle.
      if (slots_.size() >= std::numeric_limits<std::uint32_t>::max() - 1) {
        throw InvariantFailure("handle registry has no free slot");
      }
      index = static_cast<std::uint32_t>(slots_.size());
      slots_.push_back(Slot{});
    }
    Slot& slot = slots_[index];
    slot.value.emplace(std::move(value));
    return make_handle(index, slot.generation);
  }

  // The occupied slot the handle names, or null when the handle is 0, has
  // an empty half, is beyond the table, has another generation, or names an
  // empty slot.
  [[nodiscard]] V* find(std::uint64_t handle) noexcept {
    Slot* slot = slot_of(handle);
    return slot == nullptr ? nullptr : &*slot->value;
  }
  [[nodiscard]] const V* find(std::uint64_t handle) const noexcept {
    return const_cast<HandleRegistry*>(this)->find(handle);
  }

  // A copy of the value (a new reference, for shared pointers).
  [[nodiscard]] std::expected<V, FfiError> lookup(std::uint64_t handle) const {
    const V* value = find(handle);
    if (value == nullptr) {
      return std::unexpected(FfiError::invalid_handle());
    }
    return *value;
  }

  // Takes the value out and advances the slot's generation in the same step.
  std::expected<V, FfiError> remove(std::uint64_t handle) {
    Slot* slot = slot_of(handle);
    if (slot == nullptr) {
      return std::unexpected(FfiError::invalid_handle());
    }
    V value = std::move(*slot->value);
    slot->value.reset();
    slot->generation = advance_generation(slot->generation);
    free_.insert(static_cast<std::uint32_t>(slot - slots_.data()));
    return value;
  }

  [[nodiscard]] std::size_t slot_count() const noexcept { return slots_.size(); }
  [[nodiscard]] std::size_t size() const noexcept { return slots_.size() - free_.size(); }

 private:
  struct Slot {
    std::optional<V> value;
    std::uint32_t generation = 1;
  };

  Slot* slot_of(std::uint64_t handle) noexcept {
    const auto low = static_cast<std::uint32_t>(handle & 0xFFFF'FFFFu);
    const auto high = static_cast<std::uint32_t>(handle >> 32);
    if (low == 0 || high == 0) {
      return nullptr;
    }
    const std::size_t index = low - 1;
    if (index >= slots_.size()) {
      return nullptr;
    }
    Slot& slot = slots_[index];
    if (slot.generation != high || !slot.value) {
      return nullptr;
    }
    return &slot;
  }

  std::vector<Slot> slots_;
  std::set<std::uint32_t> free_;  // empty slots, lowest first
};

// A slot table of shared objects behind its own lock. Lookups hand out new
// references, so a caller may go on using an object after its handle was
// removed; the object goes with its last reference, never under the lock
// (remove returns the registry's reference to the caller).
template <class T>
class SharedHandleRegistry {
 public:
  using Pointer = std::shared_ptr<T>;

  // Builds the object under the registry lock and inserts it. When building
  // or inserting fails, nothing is inserted and the failure propagates.
  template <class Build>
  std::uint64_t insert_built(Build&& build) {
    std::lock_guard lock(mutex_);
    Pointer object = std::invoke(std::forward<Build>(build));
    return table_.insert(std::move(object));
  }

  std::uint64_t insert(Pointer object) {
    std::lock_guard lock(mutex_);
    return table_.insert(std::move(object));
  }

  // 0 is refused before the lock is taken.
  [[nodiscard]] std::expected<Pointer, FfiError> lookup(std::uint64_t handle) const {
    if (handle == 0) {
      return std::unexpected(FfiError::invalid_handle());
    }
    std::lock_guard lock(mutex_);
    return table_.lookup(handle);
  }

  std::expected<Pointer, FfiError> remove(std::uint64_t handle) {
    std::lock_guard lock(mutex_);
    return table_.remove(handle);
  }

  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mutex_);
    return table_.size();
  }

 private:
  mutable std::mutex mutex_;
  HandleRegistry<Pointer> table_;
};

}  // namespace movra::ffi
