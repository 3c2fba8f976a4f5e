#pragma once
// One source as the core addresses it: the per-source face of a physical
// driver. The core's own implementation, PhysicalSourceHandle, pairs the
// source's device record with the device's shared driver and forwards each
// operation to the driver with the source's identifier.
//
// The core calls a source only for start, stop_streams, stop, enable_stream
// and clear; it connects, disconnects, queries and attaches through the
// device entry. Recovery is driven per device on the driver itself, so the
// source-level recovery operations keep their defaults.

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "core/config/records.hpp"
#include "core/device/physical_driver.hpp"
#include "core/device/shared_physical_driver.hpp"
#include "core/errors/device_runtime_error.hpp"
#include "core/models/status.hpp"

namespace movra {

// The fourteen per-source operations, in contract order.
class PhysicalSource {
 public:
  virtual ~PhysicalSource() = default;

  PhysicalSource(const PhysicalSource&) = delete;
  PhysicalSource& operator=(const PhysicalSource&) = delete;

  [[nodiscard]] virtual const DeviceSpec& record() const = 0;
  virtual void attach_runtime(const DeviceRuntimeContext& context) = 0;
  virtual std::expected<void, DeviceRuntimeError> connect() = 0;
  virtual std::expected<void, DeviceRuntimeError> start() = 0;
  virtual std::expected<void, DeviceRuntimeError> stop_streams() = 0;
  virtual std::expected<void, DeviceRuntimeError> stop() = 0;
  virtual std::expected<void, DeviceRuntimeError> disconnect() = 0;
  virtual DeviceStatus device_status() = 0;
  virtual std::optional<DeviceRuntimeError> poll_transport_failure() { return std::nullopt; }
  virtual std::expected<void, DeviceRuntimeError> start_recovery() {
    return std::unexpected(DeviceRuntimeError(std::string(kPhysicalSourceRecoveryUnsupported)));
  }
  virtual std::optional<RecoveryOutcome> poll_recovery() { return std::nullopt; }
  virtual void cancel_recovery() {}
  virtual std::expected<void, DeviceRuntimeError> enable_stream(std::string_view topic_key) = 0;
  virtual std::expected<void, DeviceRuntimeError> clear() = 0;

 protected:
  PhysicalSource() = default;
};

// A source of a shared driver. Each forwarded call locks the driver for the
// call and passes the driver's result (with its cause) back unchanged. On a
// poisoned lock attach_runtime and device_status stop with
// InvariantFailure("physical driver lock should remain available"); every
// other forwarded operation fails with "physical driver lock poisoned".
// Thread-safe as far as the driver's lock makes it.
class PhysicalSourceHandle final : public PhysicalSource {
 public:
  // `driver` must not be null (InvariantFailure otherwise).
  PhysicalSourceHandle(DeviceSpec record, std::shared_ptr<SharedPhysicalDriver> driver);

  [[nodiscard]] const DeviceSpec& record() const override { return record_; }
  [[nodiscard]] const SourceId& source() const noexcept { return record_.source; }
  [[nodiscard]] const std::shared_ptr<SharedPhysicalDriver>& driver() const noexcept { return driver_; }

  void attach_runtime(const DeviceRuntimeContext& context) override;
  std::expected<void, DeviceRuntimeError> connect() override;
  std::expected<void, DeviceRuntimeError> start() override;
  std::expected<void, DeviceRuntimeError> stop_streams() override;
  std::expected<void, DeviceRuntimeError> stop() override;
  std::expected<void, DeviceRuntimeError> disconnect() override;
  DeviceStatus device_status() override;
  std::expected<void, DeviceRuntimeError> enable_stream(std::string_view topic_key) override;
  std::expected<void, DeviceRuntimeError> clear() override;

 private:
  // One fallible driver call with this source, or the poisoned-lock error.
  template <class Call>
  std::expected<void, DeviceRuntimeError> forward(Call&& call);

  DeviceSpec record_;
  std::shared_ptr<SharedPhysicalDriver> driver_;
};

}  // namespace movra
