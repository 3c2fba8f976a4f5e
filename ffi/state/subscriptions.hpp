#pragma once
// The process-wide registry of the topic subscriptions applications hold
// through the C interface, each owned by one SDK handle.

#include <expected>

#include "core/topic_pubsub/callback_waits.hpp"
#include "core/topic_pubsub/subscription_handle.hpp"
#include "ffi-core/subscription_registry.hpp"

namespace movra::ffi {

using FfiSubscriptionRegistry = SubscriptionRegistry<SubscriptionHandle>;

// Created on first use and never destroyed, like the SDK registry.
[[nodiscard]] FfiSubscriptionRegistry& ffi_subscription_registry();

// Enters the calling thread's wait for the callback workers of every
// subscription `owner` has now, or refuses when one of them is already
// waiting, directly or through other waits, for the calling thread (a
// destroy from such a callback could never end). Held for as long as the
// caller may wait for those callbacks.
[[nodiscard]] std::expected<CallbackWait, CallbackWaitCycle> wait_for_sdk_callbacks(SdkHandle owner);

}  // namespace movra::ffi
