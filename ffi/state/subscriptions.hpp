#pragma once
// The process-wide registry of the topic subscriptions applications hold
// through the C interface, each owned by one SDK handle.

#include "core/topic_pubsub/subscription_handle.hpp"
#include "ffi-core/subscription_registry.hpp"

namespace movra::ffi {

using FfiSubscriptionRegistry = SubscriptionRegistry<SubscriptionHandle>;

// Created on first use and never destroyed, like the SDK registry.
[[nodiscard]] FfiSubscriptionRegistry& ffi_subscription_registry();

}  // namespace movra::ffi
