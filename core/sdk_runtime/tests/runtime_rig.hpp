#pragma once
// An SDK runtime over the lifecycle rig (journalled fake drivers per planned
// device, one fake task per source) with, on request, an active debug trace
// in a temporary folder. The tests keep the buffer, hub and trace handles to
// watch what the closes do to them.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/sdk/sdk_core.hpp"
#include "core/sdk_runtime/sdk_runtime.hpp"
#include "core/system/testing/lifecycle_rig.hpp"
#include "platform/testing/eventually.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::testing {

class RuntimeTest : public ::testing::Test {
 protected:
  ~RuntimeTest() override { runtime.reset(); }

  // May be called again after the runtime was reset and `tasks` emptied.
  void build(std::vector<DevicePlan> plan, bool with_trace = false) {
    if (with_trace) {
      folder.emplace("movra-runtime");
      rig.trace = DebugTraceRecorder::create(DebugConfig{}, folder->path());
    }
    rig.build(std::move(plan));
    runtime = SdkRuntime::create(SdkCore{std::move(*rig.system), {}, std::nullopt, std::nullopt});
  }

  static std::vector<SourceId> ids(std::initializer_list<std::string> texts) {
    return LifecycleRig::ids(texts);
  }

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
    out.handle.emplace(out.slot->subscribe(
        hub.handle(), DeliveryPolicy::latest_only(),
        SubscriberCallbacks<std::string>::create([callback](SharedTopicSample<std::string>) {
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
    return platform::testing::eventually(condition);
  }

  // Declared first: the trace's folder outlives the rig and the runtime.
  std::optional<platform::testing::TemporaryFolder> folder;
  LifecycleRig rig;
  std::shared_ptr<TopicBuffer>& buffer = rig.buffer;
  DiagnosticsHub& hub = rig.hub;
  std::shared_ptr<std::vector<std::string>>& journal = rig.journal;
  std::map<std::string, std::shared_ptr<FakeDriverScript>>& scripts = rig.scripts;
  FakeTaskSet& tasks = rig.tasks;
  DebugTraceRecorder& trace = rig.trace;
  std::shared_ptr<SdkRuntime> runtime;
};

}  // namespace movra::testing
