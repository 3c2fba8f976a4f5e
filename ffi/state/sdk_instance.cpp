// The process-wide registry of SDK instances.

#include "ffi/state/sdk_instance.hpp"

namespace movra::ffi {

SdkRegistry& sdk_handle_registry() {
  // Never destroyed: an application thread may still call in while the
  // process runs its static destructors, and instances left undestroyed at
  // exit must not be closed from there.
  static auto* registry = new SdkRegistry();
  return *registry;
}

std::expected<std::shared_ptr<SdkInstance>, FfiError> resolve_sdk_handle(SdkHandle handle) {
  return sdk_handle_registry().resolve_sdk_handle(handle);
}

}  // namespace movra::ffi
