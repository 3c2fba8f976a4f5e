// The C interface's subscription registry and the waits on its callbacks.
#include "ffi/state/subscriptions.hpp"

#include <cstdint>
#include <vector>

namespace movra::ffi {

FfiSubscriptionRegistry& ffi_subscription_registry() {
  static auto* registry = new FfiSubscriptionRegistry();
  return *registry;
}

std::expected<CallbackWait, CallbackWaitCycle> wait_for_sdk_callbacks(SdkHandle owner) {
  std::vector<std::uint64_t> workers;
  for (const auto& subscription : ffi_subscription_registry().collect_sdk_subscriptions(owner)) {
    workers.push_back(subscription->worker_thread_id());
  }
  return begin_callback_wait(workers);
}

}  // namespace movra::ffi
