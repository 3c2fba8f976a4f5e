#pragma once
// Scriptable physical drivers for tests. A FakeDriverScript is shared between
// the test and the driver, so the test keeps seeing the driver's calls after
// the driver was handed to a device, and can change the answers between calls.

#include <deque>
#include <expected>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/records.hpp"
#include "core/device/physical_device.hpp"
#include "core/device/physical_driver.hpp"
#include "platform/invariant.hpp"

namespace movra::testing {

// A valid source identifier; stops the test's setup on an invalid text.
SourceId source_id(std::string text);

// A normalized glove device record for `source` with connection `kind`.
DeviceSpec device_spec(std::string source, std::string kind = "serial");

// One output per source, with an empty capability registry.
std::vector<DeviceCapabilities> outputs_for(std::initializer_list<std::string_view> sources);

// What a fake driver answers and what it was asked.
struct FakeDriverScript {
  // Every call in order: "connect", "start left", "enable_stream left
  // device/left/imu", "report_connection left right", "start_recovery left |
  // left", ... (operation, then its source arguments separated by spaces).
  std::vector<std::string> calls;

  // Failures by operation name, or by "operation source" for one source; the
  // per-source entry wins.
  std::map<std::string, DeviceRuntimeError> failures;
  // Operations (same keys as `failures`) that throw std::runtime_error, as an
  // unexpected internal failure of the driver would.
  std::set<std::string> throws;

  // Sources whose device_status says connected.
  std::set<std::string> connected;
  // Handed out one per poll, oldest first.
  std::deque<DeviceRuntimeError> transport_failures;
  std::deque<PeerHealthChange> peer_changes;
  std::deque<RecoveryOutcome> recovery_outcomes;

  // Contexts given to attach_runtime, by source.
  std::map<std::string, DeviceRuntimeContext> attached;

  void fail(std::string key, std::string message, SharedError cause = nullptr);
};

// Implements all sixteen operations, logging each call into the script.
class FakePhysicalDriver final : public PhysicalDriver {
 public:
  explicit FakePhysicalDriver(
      std::shared_ptr<FakeDriverScript> script = std::make_shared<FakeDriverScript>());
  ~FakePhysicalDriver() override;

  [[nodiscard]] const std::shared_ptr<FakeDriverScript>& script() const noexcept { return script_; }

  void attach_runtime(const SourceId& source, const DeviceRuntimeContext& context) override;
  std::expected<void, DeviceRuntimeError> connect() override;
  void report_connection(std::span<const SourceId> sources) override;
  std::expected<void, DeviceRuntimeError> start(const SourceId& source) override;
  std::expected<void, DeviceRuntimeError> stop_streams(const SourceId& source) override;
  std::expected<void, DeviceRuntimeError> stop(const SourceId& source) override;
  std::expected<void, DeviceRuntimeError> disconnect() override;
  DeviceStatus device_status(const SourceId& source) override;
  std::optional<DeviceRuntimeError> poll_transport_failure() override;
  std::optional<PeerHealthChange> poll_peer_health() override;
  std::expected<void, DeviceRuntimeError> start_recovery(std::span<const SourceId> sources,
                                                         std::span<const SourceId> resume) override;
  std::optional<RecoveryOutcome> poll_recovery() override;
  void cancel_recovery() override;
  void release_source(const SourceId& source) override;
  std::expected<void, DeviceRuntimeError> enable_stream(const SourceId& source,
                                                        std::string_view topic_key) override;
  std::expected<void, DeviceRuntimeError> clear(const SourceId& source) override;

 private:
  // Logs the call and throws when the script says so.
  void call(const std::string& operation, const std::string& arguments = {}, const std::string& key = {});

  std::expected<void, DeviceRuntimeError> fallible(const std::string& operation,
                                                   const std::string& arguments = {},
                                                   const std::string& key = {});

  std::shared_ptr<FakeDriverScript> script_;
};

// Implements only the required operations, like a host-fed driver that keeps
// every default; logs them into the script.
class RequiredOnlyDriver final : public PhysicalDriver {
 public:
  explicit RequiredOnlyDriver(
      std::shared_ptr<FakeDriverScript> script = std::make_shared<FakeDriverScript>());
  ~RequiredOnlyDriver() override;

  void attach_runtime(const SourceId& source, const DeviceRuntimeContext& context) override;
  std::expected<void, DeviceRuntimeError> connect() override;
  std::expected<void, DeviceRuntimeError> start(const SourceId& source) override;
  std::expected<void, DeviceRuntimeError> disconnect() override;
  DeviceStatus device_status(const SourceId& source) override;

 private:
  std::shared_ptr<FakeDriverScript> script_;
};

}  // namespace movra::testing
