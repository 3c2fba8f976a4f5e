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
#include "core/system/physical_device.hpp"
#include "core/system/physical_driver.hpp"
#include "platform/invariant.hpp"

namespace movra::testing {

// A valid source identifier; stops the test's setup on an invalid text.
inline SourceId source_id(std::string text) {
  auto source = SourceId::create(std::move(text));
  if (!source) {
    throw InvariantFailure("test source identifiers are valid");
  }
  return *source;
}

// A normalized glove device record for `source` with connection `kind`.
inline DeviceSpec device_spec(std::string source, std::string kind = "serial") {
  auto type = DeviceType::create("glove");
  auto connection = ConnectionType::create(std::move(kind));
  if (!type || !connection) {
    throw InvariantFailure("test device records are valid");
  }
  return DeviceSpec{
      .type = *type,
      .name = std::nullopt,
      .side = std::nullopt,
      .source = source_id(std::move(source)),
      .connection = ConnectionSpec{.kind = *connection, .options = {}},
      .settings = {},
      .enabled = true,
  };
}

// One output per source, with an empty capability registry.
inline std::vector<DeviceCapabilities> outputs_for(std::initializer_list<std::string_view> sources) {
  std::vector<DeviceCapabilities> outputs;
  for (std::string_view source : sources) {
    outputs.push_back(DeviceCapabilities{.record = device_spec(std::string(source))});
  }
  return outputs;
}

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

  void fail(std::string key, std::string message, SharedError cause = nullptr) {
    failures.insert_or_assign(std::move(key), DeviceRuntimeError(std::move(message), std::move(cause)));
  }
};

// Implements all sixteen operations, logging each call into the script.
class FakePhysicalDriver final : public PhysicalDriver {
 public:
  explicit FakePhysicalDriver(std::shared_ptr<FakeDriverScript> script = std::make_shared<FakeDriverScript>())
      : script_(std::move(script)) {}

  [[nodiscard]] const std::shared_ptr<FakeDriverScript>& script() const noexcept { return script_; }

  void attach_runtime(const SourceId& source, const DeviceRuntimeContext& context) override {
    call("attach_runtime", source.text());
    script_->attached.insert_or_assign(source.text(), context);
  }
  std::expected<void, DeviceRuntimeError> connect() override { return fallible("connect"); }
  void report_connection(std::span<const SourceId> sources) override { call("report_connection", join(sources)); }
  std::expected<void, DeviceRuntimeError> start(const SourceId& source) override {
    return fallible("start", source.text());
  }
  std::expected<void, DeviceRuntimeError> stop_streams(const SourceId& source) override {
    return fallible("stop_streams", source.text());
  }
  std::expected<void, DeviceRuntimeError> stop(const SourceId& source) override {
    return fallible("stop", source.text());
  }
  std::expected<void, DeviceRuntimeError> disconnect() override { return fallible("disconnect"); }
  DeviceStatus device_status(const SourceId& source) override {
    call("device_status", source.text());
    return DeviceStatus{.device_type = "glove",
                        .connected = script_->connected.contains(source.text()),
                        .stale = false,
                        .timestamp = 0.0,
                        .last_error = std::nullopt,
                        .reconnect_count = 0,
                        .fields = {}};
  }
  std::optional<DeviceRuntimeError> poll_transport_failure() override {
    call("poll_transport_failure");
    return pop(script_->transport_failures);
  }
  std::optional<PeerHealthChange> poll_peer_health() override {
    call("poll_peer_health");
    return pop(script_->peer_changes);
  }
  std::expected<void, DeviceRuntimeError> start_recovery(std::span<const SourceId> sources,
                                                         std::span<const SourceId> resume) override {
    return fallible("start_recovery", join(sources) + " | " + join(resume), "start_recovery");
  }
  std::optional<RecoveryOutcome> poll_recovery() override {
    call("poll_recovery");
    return pop(script_->recovery_outcomes);
  }
  void cancel_recovery() override { call("cancel_recovery"); }
  void release_source(const SourceId& source) override { call("release_source", source.text()); }
  std::expected<void, DeviceRuntimeError> enable_stream(const SourceId& source, std::string_view topic_key) override {
    return fallible("enable_stream", source.text() + " " + std::string(topic_key), "enable_stream " + source.text());
  }
  std::expected<void, DeviceRuntimeError> clear(const SourceId& source) override {
    return fallible("clear", source.text());
  }

 private:
  static std::string join(std::span<const SourceId> sources) {
    std::string out;
    for (const SourceId& source : sources) {
      out += out.empty() ? source.text() : " " + source.text();
    }
    return out;
  }

  template <class T>
  static std::optional<T> pop(std::deque<T>& queue) {
    if (queue.empty()) {
      return std::nullopt;
    }
    T front = std::move(queue.front());
    queue.pop_front();
    return front;
  }

  // Logs the call and throws when the script says so.
  void call(const std::string& operation, const std::string& arguments = {}, const std::string& key = {}) {
    script_->calls.push_back(arguments.empty() ? operation : operation + " " + arguments);
    const std::string source_key = key.empty() ? script_->calls.back() : key;
    if (script_->throws.contains(source_key) || script_->throws.contains(operation)) {
      throw std::runtime_error("fake driver failed in " + operation);
    }
  }

  std::expected<void, DeviceRuntimeError> fallible(const std::string& operation, const std::string& arguments = {},
                                                   const std::string& key = {}) {
    call(operation, arguments, key);
    const std::string source_key = key.empty() ? script_->calls.back() : key;
    if (const auto failure = script_->failures.find(source_key); failure != script_->failures.end()) {
      return std::unexpected(failure->second);
    }
    if (const auto failure = script_->failures.find(operation); failure != script_->failures.end()) {
      return std::unexpected(failure->second);
    }
    return {};
  }

  std::shared_ptr<FakeDriverScript> script_;
};

// Implements only the required operations, like a host-fed driver that keeps
// every default; logs them into the script.
class RequiredOnlyDriver final : public PhysicalDriver {
 public:
  explicit RequiredOnlyDriver(std::shared_ptr<FakeDriverScript> script = std::make_shared<FakeDriverScript>())
      : script_(std::move(script)) {}

  void attach_runtime(const SourceId& source, const DeviceRuntimeContext& /*context*/) override {
    script_->calls.push_back("attach_runtime " + source.text());
  }
  std::expected<void, DeviceRuntimeError> connect() override {
    script_->calls.push_back("connect");
    return {};
  }
  std::expected<void, DeviceRuntimeError> start(const SourceId& source) override {
    script_->calls.push_back("start " + source.text());
    return {};
  }
  std::expected<void, DeviceRuntimeError> disconnect() override {
    script_->calls.push_back("disconnect");
    return {};
  }
  DeviceStatus device_status(const SourceId& source) override {
    script_->calls.push_back("device_status " + source.text());
    return DeviceStatus{.device_type = "glove",
                        .connected = script_->connected.contains(source.text()),
                        .stale = false,
                        .timestamp = 0.0,
                        .last_error = std::nullopt,
                        .reconnect_count = 0,
                        .fields = {}};
  }

 private:
  std::shared_ptr<FakeDriverScript> script_;
};

}  // namespace movra::testing
