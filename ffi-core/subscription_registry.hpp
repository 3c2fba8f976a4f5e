#pragma once
// The registry of topic subscriptions that applications hold through the C
// interface: a slot table of subscriptions with their owning SDK handle, and
// per SDK the set of its subscription handles, so that a destroy or a glove
// close can find and tear down exactly that SDK's subscriptions. A handle
// presented with another SDK's handle is refused as if it did not exist.
//
// Generic over the subscription type, which answers whether the calling
// thread is its callback worker and which source it follows.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ffi-core/ffi_error.hpp"
#include "ffi-core/handle_registry.hpp"

namespace movra::ffi {

template <class S>
concept RegistrableSubscription = requires(const S& s) {
  { s.is_worker_thread() } -> std::convertible_to<bool>;
  { s.source_label() } -> std::convertible_to<const std::optional<std::string>&>;
};

template <RegistrableSubscription S>
class SubscriptionRegistry {
 public:
  using Pointer = std::shared_ptr<S>;

  struct Registered {
    FfiSubscriptionHandle handle;
    Pointer subscription;  // a second reference, for the caller to activate it
  };

  Registered register_subscription(SdkHandle owner, Pointer subscription) {
    std::lock_guard lock(mutex_);
    const FfiSubscriptionHandle handle = table_.insert(Entry{subscription, owner});
    by_owner_[owner].insert(handle);
    return Registered{handle, std::move(subscription)};
  }

  [[nodiscard]] std::expected<Pointer, FfiError> lookup_subscription(SdkHandle owner,
                                                                     FfiSubscriptionHandle handle) const {
    std::lock_guard lock(mutex_);
    const Entry* entry = table_.find(handle);
    if (entry == nullptr || entry->owner != owner) {
      return std::unexpected(FfiError::invalid_handle());
    }
    return entry->subscription;
  }

  // Removes the subscription when it is registered to `owner`; otherwise
  // changes nothing. Reports nothing either way.
  void unregister_subscription(SdkHandle owner, FfiSubscriptionHandle handle) {
    Pointer released;  // dropped after the lock is let go
    {
      std::lock_guard lock(mutex_);
      const Entry* entry = table_.find(handle);
      if (entry == nullptr || entry->owner != owner) {
        return;
      }
      auto removed = table_.remove(handle);
      released = std::move(removed->subscription);
      forget_handle(owner, handle);
    }
  }

  // Whether the calling thread is the callback worker of any subscription
  // registered to `owner`.
  [[nodiscard]] bool is_topic_callback_thread(SdkHandle owner) const {
    std::lock_guard lock(mutex_);
    const auto it = by_owner_.find(owner);
    if (it == by_owner_.end()) {
      return false;
    }
    return std::ranges::any_of(it->second, [&](FfiSubscriptionHandle handle) {
      const Entry* entry = table_.find(handle);
      return entry != nullptr && entry->subscription->is_worker_thread();
    });
  }

  [[nodiscard]] std::vector<Pointer> collect_sdk_subscriptions(SdkHandle owner) const {
    std::vector<Pointer> out;
    std::lock_guard lock(mutex_);
    const auto it = by_owner_.find(owner);
    if (it == by_owner_.end()) {
      return out;
    }
    for (const FfiSubscriptionHandle handle : it->second) {
      if (const Entry* entry = table_.find(handle)) {
        out.push_back(entry->subscription);
      }
    }
    return out;
  }

  // The subscriptions of `owner` whose source label is one of `labels`; a
  // subscription without a label never matches, an empty list matches none.
  [[nodiscard]] std::vector<std::pair<FfiSubscriptionHandle, Pointer>> collect_subscriptions_for_sources(
      SdkHandle owner, std::span<const std::string> labels) const {
    std::vector<std::pair<FfiSubscriptionHandle, Pointer>> out;
    std::lock_guard lock(mutex_);
    const auto it = by_owner_.find(owner);
    if (it == by_owner_.end()) {
      return out;
    }
    for (const FfiSubscriptionHandle handle : it->second) {
      const Entry* entry = table_.find(handle);
      if (entry == nullptr) {
        continue;
      }
      const std::optional<std::string>& label = entry->subscription->source_label();
      if (label && std::ranges::find(labels, *label) != labels.end()) {
        out.emplace_back(handle, entry->subscription);
      }
    }
    return out;
  }

  // Removes every subscription registered to `owner`.
  void remove_sdk_subscriptions(SdkHandle owner) {
    std::vector<Pointer> released;  // dropped after the lock is let go
    {
      std::lock_guard lock(mutex_);
      const auto it = by_owner_.find(owner);
      if (it == by_owner_.end()) {
        return;
      }
      const std::unordered_set<FfiSubscriptionHandle> handles = std::move(it->second);
      by_owner_.erase(it);
      for (const FfiSubscriptionHandle handle : handles) {
        if (auto removed = table_.remove(handle)) {
          released.push_back(std::move(removed->subscription));
        }
      }
    }
  }

  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mutex_);
    return table_.size();
  }

 private:
  struct Entry {
    Pointer subscription;
    SdkHandle owner;
  };

  void forget_handle(SdkHandle owner, FfiSubscriptionHandle handle) {
    const auto it = by_owner_.find(owner);
    if (it == by_owner_.end()) {
      return;
    }
    it->second.erase(handle);
    if (it->second.empty()) {
      by_owner_.erase(it);
    }
  }

  mutable std::mutex mutex_;
  HandleRegistry<Entry> table_;
  std::unordered_map<SdkHandle, std::unordered_set<FfiSubscriptionHandle>> by_owner_;
};

}  // namespace movra::ffi
