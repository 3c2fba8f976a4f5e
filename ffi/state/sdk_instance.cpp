// The process-wide registry of SDK instances.

#include "ffi/state/sdk_instance.hpp"

#include <optional>

#include "core/models/diagnostics.hpp"
#include "core/observability/diagnostics/diagnostics_hub.hpp"

namespace movra::ffi {

void RuntimeBody::close_quietly() noexcept {
  if (!runtime_) return;
  try {
    (void)runtime_->close_quietly();
  } catch (...) {
    // A close that stops unexpectedly still lets the instance go.
  }
}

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

void notify_connect_deprecated(SdkInstance& instance) noexcept {
  if (!instance.claim_connect_notice()) return;
  // The notice never reaches the caller of connect: a refusing runtime or a
  // failing emission is dropped here.
  try {
    std::optional<DiagnosticsHub> hub;
    {
      auto guard = instance.body().runtime().lock();
      if (!guard) return;
      hub = guard->system().diagnostics();
    }
    DiagnosticEvent notice;
    notice.level = DiagnosticLevel::Warning;
    notice.code = "sdk_connect_deprecated";
    notice.message =
        "connect() is deprecated and has no effect; call start() to connect and begin runtime work";
    notice.target = "system";
    hub->emit(std::move(notice));
  } catch (...) {
  }
}

}  // namespace movra::ffi
