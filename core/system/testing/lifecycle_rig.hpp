#pragma once
// A robot system assembled by hand, without a module registry or a system
// build: planned physical devices with fake drivers, one fake task per source
// and targets consuming chosen sources. Used by the lifecycle, connection
// and runtime cycle tests and by benchmarks that need a running system; it
// does not depend on any test framework.
//
//   movra::testing::LifecycleRig rig;
//   rig.build({{"receiver", {"left", "right"}}, {"solo", {"solo"}}}, {"left"});
//   lifecycle::connect(rig.sys(), LifecycleRig::ids({"left", "right"}));
//   ... rig.journal, rig.scripts.at("receiver")->connected, rig.tasks ...
//
// A caller that wants the system's debug records sets `trace` to an active
// recorder before build() and reads them back with trace_records().
//
// By default every device gets a JournalledDriver, which logs each driver
// call into its script and into the shared journal. A caller that wants
// other drivers (a benchmark that must not allocate on every poll, say) sets
// `make_driver` before build().
//
// Not thread-safe: build and drive the system from one thread, as the
// runtime's own lock would have it.

#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/records.hpp"
#include "core/device/physical_driver.hpp"
#include "core/device/physical_source.hpp"
#include "core/device/shared_physical_driver.hpp"
#include "core/device/testing/fake_driver.hpp"
#include "core/ids/ids.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/observability/debug/recorder.hpp"
#include "core/observability/diagnostics/diagnostics_hub.hpp"
#include "core/registry/typed_registry.hpp"
#include "core/system/before_execute.hpp"
#include "core/system/execution/runtime_scheduler.hpp"
#include "core/system/lifecycle.hpp"
#include "core/system/operation_admission.hpp"
#include "core/system/robot_system.hpp"
#include "core/system/testing/fake_task.hpp"
#include "core/topic_pubsub/topic_buffer.hpp"

namespace movra::testing {

// Forwards to a FakePhysicalDriver and copies each call it logs into a shared
// journal as "{device}: {call}".
class JournalledDriver final : public PhysicalDriver {
 public:
  JournalledDriver(std::string id, std::shared_ptr<FakeDriverScript> script,
                   std::shared_ptr<std::vector<std::string>> journal)
      : id_(std::move(id)), script_(script), inner_(std::move(script)), journal_(std::move(journal)) {}

  void attach_runtime(const SourceId& s, const DeviceRuntimeContext& c) override {
    logged([&] { inner_.attach_runtime(s, c); });
  }
  std::expected<void, DeviceRuntimeError> connect() override {
    return logged([&] { return inner_.connect(); });
  }
  void report_connection(std::span<const SourceId> s) override {
    logged([&] { inner_.report_connection(s); });
  }
  std::expected<void, DeviceRuntimeError> start(const SourceId& s) override {
    return logged([&] { return inner_.start(s); });
  }
  std::expected<void, DeviceRuntimeError> stop_streams(const SourceId& s) override {
    return logged([&] { return inner_.stop_streams(s); });
  }
  std::expected<void, DeviceRuntimeError> stop(const SourceId& s) override {
    return logged([&] { return inner_.stop(s); });
  }
  std::expected<void, DeviceRuntimeError> disconnect() override {
    return logged([&] { return inner_.disconnect(); });
  }
  DeviceStatus device_status(const SourceId& s) override {
    return logged([&] { return inner_.device_status(s); });
  }
  std::optional<DeviceRuntimeError> poll_transport_failure() override {
    return logged([&] { return inner_.poll_transport_failure(); });
  }
  std::optional<PeerHealthChange> poll_peer_health() override {
    return logged([&] { return inner_.poll_peer_health(); });
  }
  std::expected<void, DeviceRuntimeError> start_recovery(std::span<const SourceId> s,
                                                         std::span<const SourceId> r) override {
    return logged([&] { return inner_.start_recovery(s, r); });
  }
  std::optional<RecoveryOutcome> poll_recovery() override {
    return logged([&] { return inner_.poll_recovery(); });
  }
  void cancel_recovery() override {
    logged([&] { inner_.cancel_recovery(); });
  }
  void release_source(const SourceId& s) override {
    logged([&] { inner_.release_source(s); });
  }
  std::expected<void, DeviceRuntimeError> enable_stream(const SourceId& s, std::string_view key) override {
    return logged([&] { return inner_.enable_stream(s, key); });
  }
  std::expected<void, DeviceRuntimeError> clear(const SourceId& s) override {
    return logged([&] { return inner_.clear(s); });
  }

 private:
  template <class Call>
  auto logged(Call&& call) -> decltype(call()) {
    const std::size_t before = script_->calls.size();
    struct Copy {
      JournalledDriver& self;
      std::size_t before;
      ~Copy() {
        for (std::size_t i = before; i < self.script_->calls.size(); ++i) {
          self.journal_->push_back(self.id_ + ": " + self.script_->calls[i]);
        }
      }
    } copy{*this, before};
    return call();
  }

  std::string id_;
  std::shared_ptr<FakeDriverScript> script_;
  FakePhysicalDriver inner_;
  std::shared_ptr<std::vector<std::string>> journal_;
};

// One physical device of a rig: its identifier and the sources it serves,
// in device order.
struct DevicePlan {
  std::string id;
  std::vector<std::string> sources;
};

// Owns the system and everything the tests look at around it. Members are
// public: tests read and script them directly.
class LifecycleRig {
 public:
  // Makes the driver of device `id`; `script` is the one stored in
  // `scripts[id]`.
  using DriverMaker = std::function<std::unique_ptr<PhysicalDriver>(
      const std::string& id, std::shared_ptr<FakeDriverScript> script)>;

  // Devices in plan order, their sources in device_order in the same order;
  // one "task" per source with the given period; a target per consumed
  // source. Call once per rig.
  void build(std::vector<DevicePlan> plan, std::vector<std::string> consumed = {}, double period = 0.01) {
    MovraConfig config;
    PhysicalDeviceSet set;
    for (const DevicePlan& device : plan) {
      auto script = std::make_shared<FakeDriverScript>();
      scripts[device.id] = script;
      auto driver = SharedPhysicalDriver::create(
          make_driver ? make_driver(device.id, script)
                      : std::make_unique<JournalledDriver>(device.id, script, journal));
      PhysicalDeviceEntry entry{.sources = {}, .driver = driver};
      for (const std::string& source : device.sources) {
        const SourceId id = source_id(source);
        DeviceSpec record = device_spec(source);
        config.devices.push_back(record);
        set.device_order.push_back(id);
        set.source_devices.insert_or_assign(id, device.id);
        set.physical_sources.insert_or_assign(
            id, PhysicalSourceEntry{.record = record,
                                    .capabilities = TypedRegistry::capability(),
                                    .source = std::make_unique<PhysicalSourceHandle>(record, driver)});
        entry.sources.push_back(id);
        tasks.add("task", id, period);
      }
      set.physical_device_order.push_back(device.id);
      set.physical_devices.insert_or_assign(device.id, std::move(entry));
    }
    for (const std::string& source : consumed) {
      config.targets.push_back(
          Target{*TargetType::create("hand"), std::nullopt, std::nullopt, source_id(source), {}, {}});
    }
    system.emplace(RobotSystem::create(RobotSystemParts{
        .config = std::move(config),
        .extension_registry = TypedRegistry::create("extension"),
        .service_registry = TypedRegistry::create("service"),
        .topic_buffer = buffer,
        .debug_trace = trace,
        .diagnostics = hub,
        .admission = operation_admission::bind_safety_topic(buffer),
        .devices = std::move(set),
        .before_execute_hooks = hooks,
        .scheduler = RuntimeScheduler::create(tasks.order, tasks.installed, tasks.sources),
        .runtime_observers = std::nullopt,
    }));
  }

  static std::vector<SourceId> ids(std::initializer_list<std::string> texts) {
    std::vector<SourceId> out;
    for (const std::string& text : texts) out.push_back(source_id(text));
    return out;
  }

  // The calls of `device`'s driver (without the journal prefix) that start
  // with `prefix`.
  [[nodiscard]] std::vector<std::string> calls_of(const std::string& device,
                                                  const std::string& prefix = "") const {
    std::vector<std::string> out;
    for (const std::string& call : scripts.at(device)->calls) {
      if (call.starts_with(prefix)) out.push_back(call);
    }
    return out;
  }

  // The shared journal without status queries and reports, for order checks.
  [[nodiscard]] std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const std::string& entry : *journal) {
      if (entry.find(": device_status") == std::string::npos &&
          entry.find(": report_connection") == std::string::npos) {
        out.push_back(entry);
      }
    }
    return out;
  }

  [[nodiscard]] std::set<std::string> texts(const SourceSet& set) const {
    std::set<std::string> out;
    for (const SourceId& s : set) out.insert(s.text());
    return out;
  }
  [[nodiscard]] std::set<std::string> texts(const DeviceIdSet& set) const { return {set.begin(), set.end()}; }

  // The lines of the trace's "{module}.jsonl" written so far, after the
  // writer has caught up; empty without an active trace.
  [[nodiscard]] std::vector<json::Value> trace_records(const std::string& module) const {
    std::vector<json::Value> out;
    if (!trace.is_active()) return out;
    trace.wait_idle();
    std::ifstream in(trace.runtime()->directory / (module + ".jsonl"));
    for (std::string line; std::getline(in, line);) {
      if (auto value = json::parse(line)) out.push_back(std::move(*value));
    }
    return out;
  }

  // The built system; build() first.
  RobotSystem& sys() { return *system; }

  std::shared_ptr<TopicBuffer> buffer = *TopicBuffer::create(128);
  DiagnosticsHub hub = DiagnosticsHub::create(buffer);
  // Every JournalledDriver call as "{device}: {call}", across devices.
  std::shared_ptr<std::vector<std::string>> journal = std::make_shared<std::vector<std::string>>();
  // Driver scripts by device identifier.
  std::map<std::string, std::shared_ptr<FakeDriverScript>> scripts;
  // The fake tasks, labelled "task.{source}".
  FakeTaskSet tasks;
  // Left empty, build() gives each device a JournalledDriver.
  DriverMaker make_driver;
  // Handed to the system as its debug trace; set before build() (empty: no
  // records).
  DebugTraceRecorder trace;
  // Handed to the system as its before-execute hooks; set before build().
  BeforeExecuteHooks hooks;
  std::optional<RobotSystem> system;
};

}  // namespace movra::testing
