#include "ffi/state/subscriptions.hpp"

namespace movra::ffi {

FfiSubscriptionRegistry& ffi_subscription_registry() {
  static auto* registry = new FfiSubscriptionRegistry();
  return *registry;
}

}  // namespace movra::ffi
