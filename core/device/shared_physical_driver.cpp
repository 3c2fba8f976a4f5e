// The device-level driver operations and what each answers on a poisoned lock.

#include "core/device/shared_physical_driver.hpp"

#include "platform/invariant.hpp"

namespace movra {

namespace {

// Gives only the error half of a result. std::unexpected converts to std::expected with any value
// type, so this one helper serves both the void operations and any_source_connected.
std::unexpected<DeviceRuntimeError> poisoned() {
  return std::unexpected(SharedPhysicalDriver::lock_poisoned_error());
}

}  // namespace

std::shared_ptr<SharedPhysicalDriver> SharedPhysicalDriver::create(std::unique_ptr<PhysicalDriver> driver) {
  return std::make_shared<SharedPhysicalDriver>(std::move(driver));
}

SharedPhysicalDriver::SharedPhysicalDriver(std::unique_ptr<PhysicalDriver> driver)
    : driver_(std::move(driver)) {
  // The parameter has been moved from by now, so the test must look at the member. with_driver
  // dereferences the pointer without a null check and relies on this constructor having refused
  // null.
  if (!driver_.lock_ignoring_poison()->get()) {
    throw InvariantFailure("shared physical driver requires a driver");
  }
}

void SharedPhysicalDriver::attach_runtime(const SourceId& source, const DeviceRuntimeContext& context) {
  // There is no result to carry an error, so a poisoned lock has to surface as an exception here.
  with_driver([&](PhysicalDriver& driver) { driver.attach_runtime(source, context); },
              [] { throw InvariantFailure(std::string(kPhysicalDriverLockUnavailable)); });
}

std::expected<void, DeviceRuntimeError> SharedPhysicalDriver::connect() {
  return with_driver([](PhysicalDriver& driver) { return driver.connect(); },
                     []() -> std::expected<void, DeviceRuntimeError> { return poisoned(); });
}

std::expected<void, DeviceRuntimeError> SharedPhysicalDriver::disconnect() {
  return with_driver([](PhysicalDriver& driver) { return driver.disconnect(); },
                     []() -> std::expected<void, DeviceRuntimeError> { return poisoned(); });
}

std::expected<bool, DeviceRuntimeError> SharedPhysicalDriver::any_source_connected(
    std::span<const SourceId> sources) {
  // The whole loop runs under one lock, so no other driver call can slip in between two status
  // queries. The call's return type is spelled out because with_driver takes its own from it: a
  // deduced plain bool could not carry the poison error.
  return with_driver(
      [&](PhysicalDriver& driver) -> std::expected<bool, DeviceRuntimeError> {
        for (const SourceId& source : sources) {
          if (driver.device_status(source).connected) {
            return true;
          }
        }
        // Also the answer for an empty list, which asks the driver nothing.
        return false;
      },
      []() -> std::expected<bool, DeviceRuntimeError> { return poisoned(); });
}

void SharedPhysicalDriver::report_connection(std::span<const SourceId> sources) {
  with_driver([&](PhysicalDriver& driver) { driver.report_connection(sources); }, [] {});
}

std::optional<DeviceRuntimeError> SharedPhysicalDriver::poll_transport_failure() {
  // A poisoned lock gives the same empty answer as a driver with nothing to report; a caller that
  // must tell them apart has to ask is_poisoned().
  return with_driver([](PhysicalDriver& driver) { return driver.poll_transport_failure(); },
                     []() -> std::optional<DeviceRuntimeError> { return std::nullopt; });
}

std::optional<PeerHealthChange> SharedPhysicalDriver::poll_peer_health() {
  return with_driver([](PhysicalDriver& driver) { return driver.poll_peer_health(); },
                     []() -> std::optional<PeerHealthChange> { return std::nullopt; });
}

std::expected<void, DeviceRuntimeError> SharedPhysicalDriver::start_recovery(
    std::span<const SourceId> sources, std::span<const SourceId> resume) {
  // Both spans are captured by reference, which holds because with_driver runs the call before it
  // returns.
  return with_driver([&](PhysicalDriver& driver) { return driver.start_recovery(sources, resume); },
                     []() -> std::expected<void, DeviceRuntimeError> { return poisoned(); });
}

std::optional<RecoveryOutcome> SharedPhysicalDriver::poll_recovery() {
  return with_driver([](PhysicalDriver& driver) { return driver.poll_recovery(); },
                     []() -> std::optional<RecoveryOutcome> { return std::nullopt; });
}

void SharedPhysicalDriver::cancel_recovery() {
  with_driver([](PhysicalDriver& driver) { driver.cancel_recovery(); }, [] {});
}

void SharedPhysicalDriver::release_source(const SourceId& source) {
  with_driver([&](PhysicalDriver& driver) { driver.release_source(source); }, [] {});
}

}  // namespace movra
