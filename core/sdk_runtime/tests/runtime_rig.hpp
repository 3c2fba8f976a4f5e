#pragma once
// An SDK runtime over a hand-built robot system: journalled fake drivers per
// planned device, one fake task per source, and, on request, an active debug
// trace in a scratch data root. The tests keep the buffer, hub and trace
// handles to watch what the closes do to them.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/sdk/sdk_core.hpp"
#include "core/sdk_runtime/sdk_runtime.hpp"
#include "core/system/testing/lifecycle_rig.hpp"

namespace movra::testing {

class RuntimeTest : public ::testing::Test {
 protected:
  ~RuntimeTest() override {
    runtime.reset();
    if (!data_root.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(data_root, ignored);
    }
  }

  void build(std::vector<DevicePlan> plan, bool with_trace = false) {
    if (with_trace) {
      data_root = std::filesystem::temp_directory_path() /
                  ("movra-runtime-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
      trace = DebugTraceRecorder::create(DebugConfig{}, data_root);
    }
    MovraConfig config;
    PhysicalDeviceSet set;
    for (const DevicePlan& device : plan) {
      auto script = std::make_shared<FakeDriverScript>();
      scripts[device.id] = script;
      auto driver = SharedPhysicalDriver::create(std::make_unique<JournalledDriver>(device.id, script, journal));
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
        tasks.add("task", id, 0.01);
      }
      set.physical_device_order.push_back(device.id);
      set.physical_devices.insert_or_assign(device.id, std::move(entry));
    }
    RobotSystem system = RobotSystem::create(RobotSystemParts{
        .config = std::move(config),
        .extension_registry = TypedRegistry::create("extension"),
        .service_registry = TypedRegistry::create("service"),
        .topic_buffer = buffer,
        .debug_trace = trace,
        .diagnostics = hub,
        .admission = operation_admission::bind_safety_topic(buffer),
        .devices = std::move(set),
        .before_execute_hooks = {},
        .scheduler = RuntimeScheduler::create(tasks.order, tasks.installed, tasks.sources),
        .runtime_observers = std::nullopt,
    });
    runtime = SdkRuntime::create(SdkCore{std::move(system), {}, std::nullopt, std::nullopt});
  }

  static std::vector<SourceId> ids(std::initializer_list<std::string> texts) { return LifecycleRig::ids(texts); }

  // The error text of a refused call, or "ok".
  template <class T>
  static std::string outcome(const std::expected<T, SdkRuntimeError>& result) {
    return result ? "ok" : result.error().message();
  }

  // A topic of `source` with one active subscriber that runs `callback`.
  struct Subscribed {
    std::shared_ptr<TopicSlot<std::string>> slot;
    std::optional<SubscriptionHandle> handle;
  };
  Subscribed subscribe(const std::string& source, std::function<void()> callback = {}) {
    Subscribed out;
    out.slot = *buffer->slot<std::string>(
        Topic::create("test/" + source + "/probe", TopicIdentity::source(source_id(source))));
    out.handle.emplace(out.slot->subscribe(hub.handle(), DeliveryPolicy::latest_only(),
                                           SubscriberCallbacks<std::string>::create(
                                               [callback](SharedTopicSample<std::string>) {
                                                 if (callback) callback();
                                               })));
    out.handle->activate();
    return out;
  }

  // Whether the console subscription still listens on "diagnostics/events"
  // (only it subscribes there in these tests).
  [[nodiscard]] bool terminal_listening() const { return hub.slot()->subscriber_count() > 0; }
  [[nodiscard]] bool trace_open() const { return trace.runtime()->accepting.load(); }

  [[nodiscard]] std::set<std::string> connected() {
    auto guard = runtime->lock_directly();
    std::set<std::string> out;
    for (const SourceId& s : guard.system().connected_sources()) out.insert(s.text());
    return out;
  }

  // Runs `call` on a thread of its own.
  template <class Call>
  static auto on_thread(Call call) {
    return std::async(std::launch::async, std::move(call));
  }

  // Polls `condition` for up to 10 s.
  template <class Condition>
  static bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  std::shared_ptr<TopicBuffer> buffer = *TopicBuffer::create(128);
  DiagnosticsHub hub = DiagnosticsHub::create(buffer);
  std::shared_ptr<std::vector<std::string>> journal = std::make_shared<std::vector<std::string>>();
  std::map<std::string, std::shared_ptr<FakeDriverScript>> scripts;
  FakeTaskSet tasks;
  DebugTraceRecorder trace;
  std::filesystem::path data_root;
  std::shared_ptr<SdkRuntime> runtime;
};

}  // namespace movra::testing
