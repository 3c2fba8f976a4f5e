#pragma once
// The topic store of an SDK instance: the one registry that maps each topic
// key to its typed slot. The first request for a key creates the slot and
// binds the key, for the life of the store, to that value type and identity;
// every later request must name the same two. Whoever needs a topic asks
// here once and then publishes, reads and subscribes through the slot.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids/ids.hpp"
#include "core/topic/topic.hpp"
#include "core/topic/topic_clock.hpp"
#include "core/topic/topic_error.hpp"
#include "core/topic_pubsub/topic_slot.hpp"
#include "core/topic_pubsub/topic_value_name.hpp"
#include "platform/mutex.hpp"

namespace movra {

inline constexpr std::string_view kTopicSlotRegistryLockPoisoned =
    "topic slot registry lock should not be poisoned";

// The registry's record of one key.
struct TopicSlotEntry {
  // The full name of the slot's value type, for mismatch messages only.
  std::string_view type_name;
  // The TopicSlot<T> itself, type-erased; turned back after the type check.
  std::shared_ptr<void> slot;
  // The same slot through its control view, for the close sequence.
  std::shared_ptr<TopicSlotControl> control;
  // Compared with the requested value type on every lookup.
  TopicValueTypeId type_id;
};

// Shared by reference count between the SDK instance and every component
// that binds topics. All operations are thread-safe.
class TopicBuffer {
 public:
  // A default capacity of 0 fails with InvalidCapacity without a key;
  // otherwise the first per-key capacity of 0, in key order, fails with
  // InvalidCapacity holding that key. The store's clock starts now.
  [[nodiscard]] static std::expected<std::shared_ptr<TopicBuffer>, TopicError> create(
      std::uint64_t default_capacity, std::map<std::string, std::uint64_t> capacities = {});

  TopicBuffer(const TopicBuffer&) = delete;
  TopicBuffer& operator=(const TopicBuffer&) = delete;

  // The slot of `topic` for value type T, created on the first request with
  // the key's own capacity or the default. Refused with TopicTypeMismatch
  // (key, stored name, requested name) for another value type, whatever the
  // identities, and with TopicIdentityMismatch for the same type with another
  // identity; a refusal changes nothing. Concurrent first requests for one
  // key create exactly one slot. No slot lock is taken under the registry
  // lock.
  template <NamedTopicValue T>
  [[nodiscard]] std::expected<std::shared_ptr<TopicSlot<T>>, TopicError> slot(const Topic& topic) {
    auto slots = slots_.lock(kTopicSlotRegistryLockPoisoned);
    if (auto found = slots->find(topic.key()); found != slots->end())
      return typed_slot<T>(topic, found->second);
    auto created = TopicSlot<T>::create(topic, capacity_for(topic.key()), clock_);
    slots->emplace(topic.key(), TopicSlotEntry{
                                    .type_name = TopicValueName<T>::value,
                                    .slot = created,
                                    .control = created,
                                    .type_id = topic_value_type_id<T>(),
                                });
    return created;
  }

  // The slot of `topic` when one exists, refused as slot() refuses; null
  // when none does. Creates nothing: a read of a key nobody publishes to
  // (any text a caller names) must not keep a slot for the buffer's life.
  template <NamedTopicValue T>
  [[nodiscard]] std::expected<std::shared_ptr<TopicSlot<T>>, TopicError> existing_slot(const Topic& topic) {
    auto slots = slots_.lock(kTopicSlotRegistryLockPoisoned);
    if (auto found = slots->find(topic.key()); found != slots->end())
      return typed_slot<T>(topic, found->second);
    return std::shared_ptr<TopicSlot<T>>();
  }

  // The control view of every slot, in ascending byte order of the keys,
  // taken under the registry lock. Slots created afterwards are not in it.
  // The controls of every slot, but those of values of type `except`.
  [[nodiscard]] std::vector<std::shared_ptr<TopicSlotControl>> slot_controls(
      std::optional<TopicValueTypeId> except = std::nullopt);

  // The close sequence's three passes, each with the registry lock released:
  // close every slot's subscribers, close the subscribers of the given
  // sources (stopping and joining their workers), or have their workers drop
  // what they hold, the status slots excepted (a lost source's last word).
  void close_all();
  void close_for_sources(std::span<const SourceId> sources);
  void clear_pending_for_sources(std::span<const SourceId> sources);

  [[nodiscard]] const std::shared_ptr<TopicClock>& clock() const noexcept { return clock_; }
  [[nodiscard]] std::uint64_t default_capacity() const noexcept { return default_capacity_; }
  [[nodiscard]] const std::map<std::string, std::uint64_t>& capacities() const noexcept {
    return capacities_;
  }
  // The history bound a new slot of `key` gets.
  [[nodiscard]] std::uint64_t capacity_for(const std::string& key) const;

 private:
  TopicBuffer(std::uint64_t default_capacity, std::map<std::string, std::uint64_t> capacities);

  template <class T>
  static std::expected<std::shared_ptr<TopicSlot<T>>, TopicError> typed_slot(const Topic& topic,
                                                                             const TopicSlotEntry& entry) {
    if (entry.type_id != topic_value_type_id<T>()) {
      return std::unexpected(type_mismatch<T>(topic.key(), entry.type_name));
    }
    auto typed = std::static_pointer_cast<TopicSlot<T>>(entry.slot);
    if (!typed) return std::unexpected(type_mismatch<T>(topic.key(), entry.type_name));
    if (!(typed->identity() == topic.identity())) {
      return std::unexpected(TopicError(TopicError::TopicIdentityMismatch{.key = topic.key()}));
    }
    return typed;
  }

  template <class T>
  static TopicError type_mismatch(const std::string& key, std::string_view stored) {
    return TopicError(TopicError::TopicTypeMismatch{
        .key = key, .stored = std::string(stored), .requested = std::string(TopicValueName<T>::value)});
  }

  const std::shared_ptr<TopicClock> clock_;
  const std::uint64_t default_capacity_;
  const std::map<std::string, std::uint64_t> capacities_;
  platform::Mutex<std::map<std::string, TopicSlotEntry>> slots_;
};

}  // namespace movra
