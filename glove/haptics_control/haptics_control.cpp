/*
 * Turns one haptics request into a link call and a typed error. Resolution looks up the glove's
 * "default" haptics capability, checks that the glove can be driven now, and packs either a live
 * link or an error to be returned later into a control. Applying the control picks the send or the
 * clear path and visits the link's outcome. Both paths end in the same two helpers for an
 * acknowledgement and a transport failure, which alone write the shared transport flag here, so
 * the flag and the diagnostics move together.
 */
#include "glove/haptics_control/haptics_control.hpp"

#include <string>
#include <utility>

#include "core/errors/overloaded.hpp"
#include "core/models/diagnostics.hpp"
#include "core/registry/kinds.hpp"
#include "core/topic/topic.hpp"
#include "glove/payload/payload.hpp"

namespace movra {
namespace {

using Outcome = std::expected<void, GloveApiError>;

// Keeps the link's error whole beside the source text, so a caller can still search its causes,
// for instance for DeviceBusy.
GloveApiError device_error(const SourceId& source, DeviceRuntimeError error) {
  return GloveApiError::RuntimeOperation{RuntimeOperationError::Device{source.text(), std::move(error)}};
}

// Only a busy link (its connection lock or command queue) leaves the
// transport out of it; any other refusal of a clear is the link's failure.
bool is_busy(const DeviceRuntimeError& error) {
  // Busy is recognised by a GloveControlError in the error's cause chain, not by its message text;
  // an error without such a cause counts as not busy.
  const auto* control = find_cause<GloveControlError>(error);
  return control != nullptr && control->get_if<GloveControlError::DeviceBusy>() != nullptr;
}

void report(const HapticsControl::Ready& control, DiagnosticLevel level, std::string_view message,
            DiagnosticCondition condition, json::Object fields) {
  // A null handle silences the event only; the flag and the returned error do not depend on it.
  if (!control.diagnostics) return;
  DiagnosticEvent event = DiagnosticEvent::create(level, kHapticsWriteFailedCode, message, std::nullopt,
                                                  control.source.text(), std::move(fields));
  event.condition = condition;
  control.diagnostics->emit(std::move(event));
}

Outcome acknowledged(const HapticsControl::Ready& control) {
  // Only the swap that sees the flag set reports, so a failure streak ends
  // in exactly one recovery even when acknowledgements race.
  if (control.transport_failed->exchange(false, std::memory_order_acq_rel)) {
    report(control, DiagnosticLevel::Info, kHapticsTransportRecoveredMessage, DiagnosticCondition::Resolved,
           {});
  }
  return {};
}

Outcome transport_failed(const HapticsControl::Ready& control, DeviceRuntimeError error) {
  // A plain store, since each failure is reported even when the flag is already set; only the
  // recovery needs to know the previous value.
  control.transport_failed->store(true, std::memory_order_release);
  json::Object fields;
  // The text is copied out before the error is moved into the return value below; the other order
  // would read a moved-from error.
  fields["error"] = error.message();
  report(control, DiagnosticLevel::Error, kHapticsTransportFailedMessage, DiagnosticCondition::Active,
         std::move(fields));
  return std::unexpected(device_error(control.source, std::move(error)));
}

Outcome apply_command(const HapticsControl::Ready& control, const Haptics& command) {
  HapticsSendResult sent = control.link->send_haptics(command.strengths, control.resolved_at);
  using R = HapticsSendResult;
  return std::visit(Overloaded{
                        [&](R::Delivered&) { return acknowledged(control); },
                        [&](R::Superseded&) -> Outcome {
                          // A superseded command tells nothing about the transport, so the flag
                          // stays as it was.
                          return std::unexpected(GloveApiError::RuntimeOperation{
                              RuntimeOperationError::Rejected{std::string(kHapticsIntentInvalidated)}});
                        },
                        [&](R::NotDelivered& e) -> Outcome {
                          // Unlike a clear, a send that was not delivered leaves the flag alone
                          // whatever the cause.
                          return std::unexpected(device_error(control.source, std::move(e.error)));
                        },
                        [&](R::TransportFailed& e) { return transport_failed(control, std::move(e.error)); },
                    },
                    sent.value);
}

Outcome apply_clear(const HapticsControl::Ready& control) {
  HapticsRefreshResult refreshed = control.link->refresh_haptics(kHapticsClearTimeout);
  using R = HapticsRefreshResult;
  return std::visit(Overloaded{
                        [&](R::Refreshed&) { return acknowledged(control); },
                        [&](R::NotDelivered& e) -> Outcome {
                          // Example: a busy link gives a plain Device error and no event, while an
                          // acknowledgement timeout sets the flag and emits an Active event.
                          if (is_busy(e.error)) {
                            return std::unexpected(device_error(control.source, std::move(e.error)));
                          }
                          return transport_failed(control, std::move(e.error));
                        },
                        [&](R::LinkClosed& e) { return transport_failed(control, std::move(e.error)); },
                        [&](R::TransportFailed& e) { return transport_failed(control, std::move(e.error)); },
                    },
                    refreshed.value);
}

GloveApiError unsupported(const SourceId& source) {
  return GloveApiError::CapabilityUnsupported{source, std::string(kHapticsControlCapability)};
}

}  // namespace

std::expected<void, GloveApiError> HapticsControl::apply(const std::optional<Haptics>& command) const {
  // Must come first: with an error held, std::get<Ready> below would throw.
  if (const auto* deferred = deferred_error()) return std::unexpected(*deferred);
  const Ready& control = std::get<Ready>(state_);
  // Only an absent command clears; a present one with empty strengths still goes out as a send.
  return command ? apply_command(control, *command) : apply_clear(control);
}

std::expected<HapticsControl, GloveApiError> resolve_haptics_control(const SystemContext& system,
                                                                     const SourceId& source) {
  const PhysicalSourceEntry* entry = system.physical_source(source);
  if (entry == nullptr) return std::unexpected(GloveApiError::DeviceNotFound{source, system.device_order()});
  const auto registered = entry->capabilities.registrations<HapticsControlCapabilityKind>("default");
  // None, several, or a single null registration all count as unsupported.
  if (registered.size() != 1 || !registered.front().value) return std::unexpected(unsupported(source));
  const std::shared_ptr<HapticsControlCapability> capability = registered.front().value;

  // Refusals that only the application reports, after the caller's own
  // checks of the source.
  if (!system.is_source_connected(source)) {
    // From here to the admission check, a refusal is wrapped in a successful result, so it shows
    // up only on apply. The first refusal wins: a disconnected glove never gets as far as the
    // topic check.
    return HapticsControl(GloveApiError(GloveApiError::Control{GloveControlError::NotConnected{}}));
  }
  if (!capability->is_live()) {
    return HapticsControl(
        GloveApiError(GloveApiError::CapabilityUnavailable{source, std::string(kHapticsControlCapability)}));
  }
  if (auto admitted = system.admit_operation(source); !admitted) {
    return HapticsControl(GloveApiError(GloveApiError::RuntimeOperation{std::move(admitted.error())}));
  }

  // Bound here so that a key taken by another value type is reported before
  // any device I/O; the link publishes on it.
  if (auto slot = system.topic_buffer()->slot<Haptics>(Topic::source(source, haptics_state_topic_key));
      !slot) {
    return std::unexpected(
        GloveApiError::RuntimeOperation{RuntimeOperationError::Buffer{share_error(std::move(slot.error()))}});
  }
  // The liveness check above is a separate call, so the connection can still go away in between;
  // that fails the resolution instead of being deferred.
  auto link = capability->upgrade();
  if (!link) return std::unexpected(GloveApiError::Control{std::move(link.error())});
  // The flag is the capability's own, not a new one: controls live for one call, and a recovery
  // must see a failure left by an earlier control.
  return HapticsControl(HapticsControl::Ready{
      .link = std::move(*link),
      .source = source,
      .diagnostics = system.diagnostics().handle(),
      .resolved_at = system.now(),
      .transport_failed = capability->transport_failed(),
  });
}

}  // namespace movra
