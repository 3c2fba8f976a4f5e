#pragma once
// The driver of one physical device behind its own lock, shared by the
// device's entry in the robot system and by every source handle of the
// device. Every call into the driver, by either road, holds the lock for the
// duration of the call; no caller holds two drivers' locks at once.
//
// A driver call that ends by an exception (an unexpected internal failure)
// poisons the lock on its way out: the driver may be half-updated, so later
// calls are refused with "physical driver lock poisoned" or answered with
// nothing, never run on it.

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/device/physical_driver.hpp"
#include "core/errors/device_runtime_error.hpp"
#include "core/ids/ids.hpp"
#include "platform/mutex.hpp"

namespace movra {

class SharedPhysicalDriver {
 public:
  // Takes the driver over. A null driver stops with InvariantFailure.
  [[nodiscard]] static std::shared_ptr<SharedPhysicalDriver> create(std::unique_ptr<PhysicalDriver> driver);

  explicit SharedPhysicalDriver(std::unique_ptr<PhysicalDriver> driver);
  SharedPhysicalDriver(const SharedPhysicalDriver&) = delete;
  SharedPhysicalDriver& operator=(const SharedPhysicalDriver&) = delete;

  // The error of every fallible operation on a poisoned lock, without cause.
  [[nodiscard]] static DeviceRuntimeError lock_poisoned_error() {
    return DeviceRuntimeError(std::string(kPhysicalDriverLockPoisoned));
  }

  // Runs `call(driver)` under the lock and returns its result. When an earlier
  // holder failed, returns `on_poisoned()` instead, without calling the
  // driver. An exception from `call` passes through and poisons the lock.
  template <class Call, class OnPoisoned>
  std::invoke_result_t<Call, PhysicalDriver&> with_driver(Call&& call, OnPoisoned&& on_poisoned) {
    auto guard = driver_.lock_ignoring_poison();
    if (guard.mutex_poisoned()) {
      return std::forward<OnPoisoned>(on_poisoned)();
    }
    return std::forward<Call>(call)(**guard);
  }

  [[nodiscard]] bool is_poisoned() const noexcept { return driver_.is_poisoned(); }

  // The device-level operations, each one locked driver call. Where the
  // lock is poisoned: attach_runtime stops with InvariantFailure("physical
  // driver lock should remain available"); connect, disconnect,
  // any_source_connected and start_recovery fail with lock_poisoned_error();
  // the polls answer none; report_connection, cancel_recovery and
  // release_source do nothing.
  void attach_runtime(const SourceId& source, const DeviceRuntimeContext& context);
  std::expected<void, DeviceRuntimeError> connect();
  std::expected<void, DeviceRuntimeError> disconnect();
  // Asks device_status of each source in the given order, stopping at the
  // first connected one; answers whether there was one.
  std::expected<bool, DeviceRuntimeError> any_source_connected(std::span<const SourceId> sources);
  void report_connection(std::span<const SourceId> sources);
  std::optional<DeviceRuntimeError> poll_transport_failure();
  std::optional<PeerHealthChange> poll_peer_health();
  std::expected<void, DeviceRuntimeError> start_recovery(std::span<const SourceId> sources,
                                                         std::span<const SourceId> resume);
  std::optional<RecoveryOutcome> poll_recovery();
  void cancel_recovery();
  void release_source(const SourceId& source);

 private:
  platform::Mutex<std::unique_ptr<PhysicalDriver>> driver_;
};

// A device as the robot system keeps it: its sources in the driver's output
// order and its shared driver.
struct PhysicalDeviceEntry {
  std::vector<SourceId> sources;
  std::shared_ptr<SharedPhysicalDriver> driver;

  // Whether the driver reports one of the device's sources connected.
  [[nodiscard]] std::expected<bool, DeviceRuntimeError> any_source_connected() const {
    return driver->any_source_connected(sources);
  }
};

}  // namespace movra
