// Forwarding of the per-source operations to the shared driver.

#include "core/device/physical_source.hpp"

#include <string>
#include <utility>

#include "platform/invariant.hpp"

namespace movra {

// Runs each source operation as a lambda inside the shared driver's with_driver, which takes a
// second callable for a poisoned lock. Operations that can fail go through forward, which turns
// that case into an error result; attach_runtime and device_status have no error to return, so
// they throw. connect and disconnect pass no source and therefore act on the whole device. The
// constructor refuses a null driver, so the methods use driver_ without a check.
PhysicalSourceHandle::PhysicalSourceHandle(DeviceSpec record, std::shared_ptr<SharedPhysicalDriver> driver)
    : record_(std::move(record)), driver_(std::move(driver)) {
  // Tests the member, because the parameter of the same purpose has been moved from and is null by
  // now.
  if (!driver_) {
    throw InvariantFailure("physical source handle requires a driver");
  }
}

template <class Call>
std::expected<void, DeviceRuntimeError> PhysicalSourceHandle::forward(Call&& call) {
  // The return type is spelled out because the lambda would otherwise yield a bare
  // std::unexpected.
  return driver_->with_driver(std::forward<Call>(call), []() -> std::expected<void, DeviceRuntimeError> {
    return std::unexpected(SharedPhysicalDriver::lock_poisoned_error());
  });
}

void PhysicalSourceHandle::attach_runtime(const DeviceRuntimeContext& context) {
  driver_->with_driver([&](PhysicalDriver& driver) { driver.attach_runtime(record_.source, context); },
                       [] { throw InvariantFailure(std::string(kPhysicalDriverLockUnavailable)); });
}

std::expected<void, DeviceRuntimeError> PhysicalSourceHandle::connect() {
  return forward([](PhysicalDriver& driver) { return driver.connect(); });
}

std::expected<void, DeviceRuntimeError> PhysicalSourceHandle::start() {
  return forward([&](PhysicalDriver& driver) { return driver.start(record_.source); });
}

std::expected<void, DeviceRuntimeError> PhysicalSourceHandle::stop_streams() {
  return forward([&](PhysicalDriver& driver) { return driver.stop_streams(record_.source); });
}

std::expected<void, DeviceRuntimeError> PhysicalSourceHandle::stop() {
  return forward([&](PhysicalDriver& driver) { return driver.stop(record_.source); });
}

std::expected<void, DeviceRuntimeError> PhysicalSourceHandle::disconnect() {
  return forward([](PhysicalDriver& driver) { return driver.disconnect(); });
}

DeviceStatus PhysicalSourceHandle::device_status() {
  // The second lambda only throws, so without its stated return type it would be deduced as void.
  return driver_->with_driver(
      [&](PhysicalDriver& driver) { return driver.device_status(record_.source); },
      []() -> DeviceStatus { throw InvariantFailure(std::string(kPhysicalDriverLockUnavailable)); });
}

std::expected<void, DeviceRuntimeError> PhysicalSourceHandle::enable_stream(std::string_view topic_key) {
  return forward([&](PhysicalDriver& driver) { return driver.enable_stream(record_.source, topic_key); });
}

std::expected<void, DeviceRuntimeError> PhysicalSourceHandle::clear() {
  return forward([&](PhysicalDriver& driver) { return driver.clear(record_.source); });
}

}  // namespace movra
