// Serial control of a directly attached glove and factory calibration.
#include "ffi/api/glove/serial_control.hpp"

#include <utility>

#include "core/errors/overloaded.hpp"
#include "core/registry/kinds.hpp"
#include "core/sdk_runtime/operation_tracker.hpp"
#include "core/system/lifecycle.hpp"
#include "core/system/robot_system.hpp"
#include "ffi/state/glove_runtime.hpp"
#include "glove/module/capabilities.hpp"
#include "glove/serial/direct/broker/broker.hpp"

namespace movra::ffi {
namespace {

// Runs factory calibration exchanges with a glove over its serial link. Each GloveDeviceHandle
// method first goes through take_serial_control, which checks the capability, connects the source,
// and acquires a SerialControl that still holds the runtime lock. That object is consumed by
// run_factory_exchange, which takes a source lease under the lock, unlocks, talks to the broker,
// and undoes its steps in order. The first two steps each take and drop the lock themselves, so
// acquisition looks everything up again. Results of zero or several capability registrations count
// as unsupported.
std::span<const Registration<std::shared_ptr<SerialControlCapability>>> serial_control_registrations(
    const PhysicalSourceEntry& entry) {
  return entry.capabilities.registrations<SerialControlCapabilityKind>("default");
}

GloveApiError unsupported(const SourceId& source) {
  return GloveApiError::CapabilityUnsupported{source, std::string(kSerialControlCapability)};
}

// A transport failure that leaves the glove's factory state unknown: the
// link's record of it no longer holds.
bool resets_serial_control_record(const GloveControlError& error) {
  // Other errors, such as a device rejection or a write failure, leave the record as it was.
  return error.get_if<GloveControlError::CommandTimeout>() != nullptr ||
         error.get_if<GloveControlError::SerialReadFailed>() != nullptr ||
         error.get_if<GloveControlError::SerialDisconnected>() != nullptr;
}

// The operation decides two things in run_factory_exchange: Status alone skips the
// stopped-telemetry requirement, and Authorize alone has its errors rewritten.
enum class FactoryOperation { Authorize, Status, Exit };

// The steps the three operations share once control is acquired.
template <class Exchange>
std::expected<GloveFactoryCalibrationStatus, GloveApiError> run_factory_exchange(SerialControl control,
                                                                                 FactoryOperation operation,
                                                                                 Exchange&& exchange) {
  // runtime and source refer into control, which this function owns by value, so they stay valid
  // after the lock is given up.
  SdkRuntime& runtime = *control.scope.runtime();
  const SourceId& source = control.scope.source();
  // Taken while the lock from acquire_serial_control is still held, leaving no gap between the
  // checks made there and the lease.
  auto lease = runtime.acquire_source_lease(control.guard, source);
  // The lock goes before the lease does (a lease release takes the lock).
  control.guard.unlock();
  // Looked at only after unlocking, so the refusal path leaves the lock free too.
  if (!lease) return std::unexpected(glove_runtime_error(std::move(lease).error()));
  operation_tracker::OperationMark mark = operation_tracker::enter(runtime.identity(), source);

  // Wrapped in a lambda so that a telemetry refusal becomes an ordinary result and still passes
  // through the leave and release steps below; a direct return from the function would skip them.
  std::expected<GloveFactoryCalibrationStatus, GloveControlError> result = [&]() {
    if (operation != FactoryOperation::Status) {
      const std::string_view name =
          operation == FactoryOperation::Authorize ? kAuthorizeFactoryCalibration : kExitFactoryCalibration;
      if (auto stopped = require_telemetry_stopped(control.telemetry_active, name); !stopped)
        return std::expected<GloveFactoryCalibrationStatus, GloveControlError>(
            std::unexpected(std::move(stopped).error()));
    }
    // Runs under the lease but without the runtime lock, so a slow serial reply does not keep
    // other users of that lock waiting.
    return std::forward<Exchange>(exchange)(control.handle, source.text());
  }();
  // Rewriting keeps the error's type, so the record check that follows still recognises a failed
  // read or a disconnect after its text was replaced.
  if (!result && operation == FactoryOperation::Authorize) {
    result = std::unexpected(sanitize_authorization_error(std::move(result).error()));
  }
  // Done before the lease is released, so the stale record is gone by the time the source is given
  // up.
  if (!result && resets_serial_control_record(result.error())) {
    SerialControlState::reset(control.handle, source.text());
  }
  // Cleanup runs in reverse order of setup: the operation mark, entered after the lease was taken,
  // is left before the lease is released.
  operation_tracker::leave(std::move(mark));
  lease->release();
  if (!result) return std::unexpected(GloveApiError::Control{std::move(result).error()});
  return std::move(*result);
}

// The three steps before the exchange, for the selected glove.
std::expected<SerialControl, GloveApiError> take_serial_control(const GloveDeviceHandle& device) {
  // A local copy, needed because the steps below take the id by reference and source_id() builds a
  // new one on each call.
  const SourceId source = device.source_id();
  SdkRuntime& runtime = *device.runtime();
  auto capable = has_serial_control(runtime, source);
  if (!capable) return std::unexpected(glove_runtime_error(std::move(capable).error()));
  if (!*capable) return std::unexpected(unsupported(source));
  auto prepared = prepare_serial_control(runtime, source);
  if (!prepared) return std::unexpected(glove_runtime_error(std::move(prepared).error()));
  // Two layers of failure: the outer one, handled above, is a refusal by the runtime before any
  // connecting, while this inner one is the connect itself failing. It is wrapped as a Lifecycle
  // error so that control_or_runtime_error can map it.
  if (!*prepared) {
    return std::unexpected(
        control_or_runtime_error(SdkRuntimeError(SdkRuntimeError::Lifecycle{std::move(*prepared).error()})));
  }
  // On success the runtime lock is held by the returned object, so the caller should pass it
  // straight on to an exchange.
  return acquire_serial_control(SourceScope::create(device.runtime(), source));
}

}  // namespace

// An unknown source answers false, not an error; the error side is kept for failing to get the
// lock. The answer describes the moment of the call, as the guard ends with it.
std::expected<bool, SdkRuntimeError> has_serial_control(SdkRuntime& runtime, const SourceId& source) {
  auto guard = runtime.lock();
  if (!guard) return std::unexpected(std::move(guard).error());
  const PhysicalSourceEntry* entry = guard->system().physical_source(source);
  return entry != nullptr && serial_control_registrations(*entry).size() == 1;
}

std::expected<std::expected<void, RobotSystemError>, SdkRuntimeError> prepare_serial_control(
    SdkRuntime& runtime, const SourceId& source) {
  auto guard = runtime.lock();
  if (!guard) return std::unexpected(std::move(guard).error());
  // Connecting is refused while any runner is active. This and the two checks after it come before
  // connect, so a refusal leaves the connection and the update state alone.
  if (guard->runner_state().kind != RunnerKind::None) return std::unexpected(SdkRuntimeError::RunnerActive{});
  const std::span<const SourceId> sources(&source, 1);
  if (auto checked = runtime.check_domain_sources(*guard, sources); !checked)
    return std::unexpected(std::move(checked).error());
  if (auto admitted = runtime.admit_sources(*guard, sources); !admitted)
    return std::unexpected(std::move(admitted).error());
  // The result is kept instead of being returned at once, because the invalidation and the
  // notification below must happen after a failed connect as well as a successful one.
  std::expected<void, RobotSystemError> connected = lifecycle::connect(guard->system(), sources);
  guard->update_state().invalidate();
  runtime.notify_scope_changed();
  return connected;
}

std::expected<SerialControl, GloveApiError> acquire_serial_control(const SourceScope& scope) {
  SdkRuntime& runtime = *scope.runtime();
  const SourceId& source = scope.source();
  // Asked before the lock is requested, so a source that is closing is turned away without waiting
  // for it.
  if (auto open = runtime.check_not_closing(source); !open)
    return std::unexpected(glove_runtime_error(open.error()));
  auto guard = runtime.lock();
  if (!guard) return std::unexpected(glove_runtime_error(std::move(guard).error()));
  const SystemContext system(guard->system());
  const PhysicalSourceEntry* entry = system.physical_source(source);
  // Looked up afresh because the lock was free since the earlier steps, and the source may have
  // gone in between. The error carries the known devices in order.
  if (entry == nullptr) return std::unexpected(GloveApiError::DeviceNotFound{source, system.device_order()});
  const auto registrations = serial_control_registrations(*entry);
  // The count is tested first, which makes front() valid; a single registration holding a null
  // capability is treated like none.
  if (registrations.size() != 1 || !registrations.front().value) return std::unexpected(unsupported(source));
  GloveConnectionHandle handle = registrations.front().value->handle();
  // Unsupported and unavailable differ: here the glove does have the capability, but its
  // connection is not live at present.
  if (!handle.is_live()) {
    return std::unexpected(
        GloveApiError::CapabilityUnavailable{source, std::string(kSerialControlCapability)});
  }
  // Read under the same lock that is handed on, and consulted later by run_factory_exchange once
  // that lock is gone.
  const bool telemetry_active = system.is_source_started(source);
  const std::span<const SourceId> sources(&source, 1);
  if (auto admitted = runtime.admit_sources(*guard, sources); !admitted)
    return std::unexpected(glove_runtime_error(std::move(admitted).error()));
  // The guard moves into the result, so the lock outlives this function until run_factory_exchange
  // unlocks it. All the early returns above drop it.
  return SerialControl{.scope = scope,
                       .handle = std::move(handle),
                       .telemetry_active = telemetry_active,
                       .guard = std::move(*guard)};
}

// Works from the flag recorded at acquisition and does not ask the runtime again; the operation
// name only ends up in the error.
std::expected<void, GloveControlError> require_telemetry_stopped(bool telemetry_active,
                                                                 std::string_view operation) {
  if (!telemetry_active) return {};
  return std::unexpected(GloveControlError::InvalidLifecycleState{
      .operation = std::string(operation), .expected = "telemetry stopped", .actual = "telemetry started"});
}

// Keeps the kind of failure and its structured fields but swaps free text for fixed wording, so
// nothing from the authorization reply is repeated in the message. Kinds without a case of their
// own, such as a timeout or the telemetry refusal, come back unchanged.
GloveControlError sanitize_authorization_error(GloveControlError error) {
  using E = GloveControlError;
  return std::visit(
      Overloaded{
          [](const E::MalformedResponse&) -> E {
            return E::MalformedResponse{"authorization response does not match the glove protocol"};
          },
          [](const E::UnexpectedResponse& unexpected) -> E {
            return E::UnexpectedResponse{unexpected.expected,
                                         "authorization response did not match protocol"};
          },
          [](const E::DeviceRejected& rejected) -> E {
            // Command and code survive so the caller can still tell rejections apart; the optional
            // third field is dropped.
            return E::DeviceRejected{rejected.command, rejected.code, std::nullopt};
          },
          [](const E::SerialReadFailed&) -> E {
            return E::SerialReadFailed{"authorization serial read failed"};
          },
          [](const E::SerialWriteFailed&) -> E {
            return E::SerialWriteFailed{"authorization serial write failed"};
          },
          [](const E::SerialDisconnected&) -> E {
            return E::SerialDisconnected{"authorization serial connection closed"};
          },
          [&](const auto&) -> E { return error; },
      },
      error.value());
}

std::expected<GloveFactoryCalibrationStatus, GloveApiError> authorize_factory_calibration(
    SerialControl control, ByteView ticket, ByteView signature) {
  // Capturing ticket and signature by reference is sound because the exchange is called before
  // this function returns and is not stored. The bytes they view must stay valid for that long.
  return run_factory_exchange(std::move(control), FactoryOperation::Authorize,
                              [&](const GloveConnectionHandle& handle, std::string_view source) {
                                return DirectBrokerHandle::authorize_factory_calibration(handle, source,
                                                                                         ticket, signature);
                              });
}

std::expected<GloveFactoryCalibrationStatus, GloveApiError> query_factory_calibration_status(
    SerialControl control) {
  // Allowed while telemetry is running, unlike the other two operations.
  return run_factory_exchange(std::move(control), FactoryOperation::Status,
                              [](const GloveConnectionHandle& handle, std::string_view source) {
                                return DirectBrokerHandle::factory_calibration_status(handle, source);
                              });
}

std::expected<GloveFactoryCalibrationStatus, GloveApiError> exit_factory_calibration(SerialControl control) {
  // Needs telemetry stopped, as authorizing does, but its errors reach the caller with their
  // original text.
  return run_factory_exchange(std::move(control), FactoryOperation::Exit,
                              [](const GloveConnectionHandle& handle, std::string_view source) {
                                return DirectBrokerHandle::exit_factory_calibration(handle, source);
                              });
}

std::expected<GloveFactoryCalibrationStatus, GloveApiError> GloveDeviceHandle::authorize_factory_calibration(
    ByteView ticket, ByteView signature) const {
  auto control = take_serial_control(*this);
  // A failure here means no exchange was attempted, so the link's record of the factory state is
  // not reset.
  if (!control) return std::unexpected(std::move(control).error());
  // The ffi:: prefix is needed: inside this method the bare name finds the method itself, which
  // hides the free function.
  return ffi::authorize_factory_calibration(std::move(*control), ticket, signature);
}

std::expected<GloveFactoryCalibrationStatus, GloveApiError> GloveDeviceHandle::factory_calibration_status()
    const {
  auto control = take_serial_control(*this);
  if (!control) return std::unexpected(std::move(control).error());
  // Moving hands over the held lock together with the connection handle; control must not be used
  // afterwards.
  return query_factory_calibration_status(std::move(*control));
}

std::expected<GloveFactoryCalibrationStatus, GloveApiError> GloveDeviceHandle::exit_factory_calibration()
    const {
  auto control = take_serial_control(*this);
  if (!control) return std::unexpected(std::move(control).error());
  return ffi::exit_factory_calibration(std::move(*control));
}

}  // namespace movra::ffi
