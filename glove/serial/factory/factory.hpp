#pragma once
// The glove serial factory: turns a configured device into an endpoint,
// tells which port a device lives on and what sits behind it, and runs the
// shared glove discovery. The glove module keeps one system factory behind
// one lock; every glove driver holds a SharedSerialFactory over that lock.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/records.hpp"
#include "core/errors/device_runtime_error.hpp"
#include "core/observability/debug/recorder.hpp"
#include "glove/discovery/records.hpp"
#include "glove/serial/discovery/ports.hpp"
#include "glove/serial/endpoint.hpp"
#include "platform/mutex.hpp"

namespace movra {

// The descriptions identification reports: one for a glove of either model,
// one for the receiver dongle. Callers pick a receiver link by comparing
// with kReceiverDescription.
inline constexpr std::string_view kIdentifiedGloveDescription = kGloveMaxDescription;

inline constexpr std::string_view kSerialFactoryLockPoisoned = "glove serial factory lock poisoned";

struct IdentifiedPort {
  std::string port;
  std::string description;
  bool operator==(const IdentifiedPort&) const = default;
};

struct PortIdentity {
  std::string port;
  std::optional<std::string> description;  // none: nothing supported was recognised there
  bool operator==(const PortIdentity&) const = default;
};

class SerialFactory {
 public:
  virtual ~SerialFactory() = default;

  // An unopened endpoint for the device's port (the explicit port, or the one
  // found by serial number or automatic choice).
  [[nodiscard]] virtual std::expected<std::unique_ptr<SerialEndpoint>, DeviceRuntimeError> create_endpoint(
      const DeviceSpec& device) = 0;
  // The shared glove discovery; nothing when this factory offers none.
  // `debug_trace` may be null; it is only passed on.
  [[nodiscard]] virtual std::expected<std::optional<std::vector<DiscoveredGlove>>, DeviceRuntimeError>
  discover(const DebugTraceRecorder* debug_trace) = 0;
  // The candidate port names in the factory's order; nothing when this
  // factory offers no candidate list.
  [[nodiscard]] virtual std::expected<std::optional<std::vector<std::string>>, DeviceRuntimeError>
  list_candidates() = 0;
  // The resolved port with the description of the device behind it; nothing
  // when no supported device was recognised there.
  [[nodiscard]] virtual std::expected<std::optional<IdentifiedPort>, DeviceRuntimeError> identify_port(
      const DeviceSpec& device) = 0;
  // By default identify_port, with the description as present: a port
  // without a recognised device gives nothing, never a bare port.
  [[nodiscard]] virtual std::expected<std::optional<PortIdentity>, DeviceRuntimeError> identify_port_with(
      const DeviceSpec& device);
};

// Runs glove discovery for the system factory (with the debug trace, which
// may be null). Without one the system factory reports no shared discovery.
using GloveDiscoveryRun =
    std::function<std::expected<std::vector<DiscoveredGlove>, DeviceRuntimeError>(const DebugTraceRecorder*)>;

// The system's ports. Stateless apart from its lister; callable from any
// thread at once.
class SystemSerialFactory final : public SerialFactory {
 public:
  explicit SystemSerialFactory(std::shared_ptr<const SerialPortLister> lister = nullptr,
                               GloveDiscoveryRun discovery = nullptr);

  std::expected<std::unique_ptr<SerialEndpoint>, DeviceRuntimeError> create_endpoint(
      const DeviceSpec& device) override;
  std::expected<std::optional<std::vector<DiscoveredGlove>>, DeviceRuntimeError> discover(
      const DebugTraceRecorder* debug_trace) override;
  std::expected<std::optional<std::vector<std::string>>, DeviceRuntimeError> list_candidates() override;
  std::expected<std::optional<IdentifiedPort>, DeviceRuntimeError> identify_port(
      const DeviceSpec& device) override;
  // The resolved port always, with a description when one was recognised.
  std::expected<std::optional<PortIdentity>, DeviceRuntimeError> identify_port_with(
      const DeviceSpec& device) override;

  [[nodiscard]] const SerialPortLister& lister() const noexcept { return *lister_; }

 private:
  std::shared_ptr<const SerialPortLister> lister_;
  GloveDiscoveryRun discovery_;
};

// The glove module's one factory lock with the factory it guards.
using SerialFactoryLock = platform::Mutex<std::unique_ptr<SerialFactory>>;

[[nodiscard]] std::shared_ptr<SerialFactoryLock> make_serial_factory_lock(
    std::unique_ptr<SerialFactory> inner);

// Forwards each call to the inner factory under the shared lock, one call per
// lock. identify_port_with is the default, so it runs once, through
// identify_port. A lock poisoned by a failed holder stops the call with
// InvariantFailure("glove serial factory lock poisoned").
class SharedSerialFactory final : public SerialFactory {
 public:
  explicit SharedSerialFactory(std::shared_ptr<SerialFactoryLock> lock) : lock_(std::move(lock)) {}

  std::expected<std::unique_ptr<SerialEndpoint>, DeviceRuntimeError> create_endpoint(
      const DeviceSpec& device) override;
  std::expected<std::optional<std::vector<DiscoveredGlove>>, DeviceRuntimeError> discover(
      const DebugTraceRecorder* debug_trace) override;
  std::expected<std::optional<std::vector<std::string>>, DeviceRuntimeError> list_candidates() override;
  std::expected<std::optional<IdentifiedPort>, DeviceRuntimeError> identify_port(
      const DeviceSpec& device) override;

  [[nodiscard]] const std::shared_ptr<SerialFactoryLock>& lock() const noexcept { return lock_; }

 private:
  std::shared_ptr<SerialFactoryLock> lock_;
};

}  // namespace movra
