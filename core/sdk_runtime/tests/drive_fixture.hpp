#pragma once
// An SDK runtime over a lifecycle rig (one device "receiver" serving "left"
// and "right", one fake task per source) on a hand-driven clock, for the
// update, wait and runner tests. With the clock standing still a cycle that
// ran its tasks is never due again on its own, so a wait or a runner sleeps
// until the test moves the clock or something wakes it.

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/sdk/sdk_core.hpp"
#include "core/sdk_runtime/sdk_runtime.hpp"
#include "core/system/execution/runtime_scheduler.hpp"
#include "core/system/testing/lifecycle_rig.hpp"
#include "core/system/testing/manual_clock.hpp"
#include "platform/testing/eventually.hpp"

namespace movra::testing {

class DriveTest : public ::testing::Test {
 protected:
  // `with_tasks` false: the scheduler has no task at all, so a cycle leaves
  // nothing due.
  void build(bool with_tasks = true, double period = 0.01) {
    rig.build({{"receiver", {"left", "right"}}}, {}, period);
    if (!with_tasks) rig.sys().scheduler() = RuntimeScheduler::create({}, {}, {});
    runtime = SdkRuntime::create(SdkCore{std::move(*rig.system), {}, std::nullopt, std::nullopt});
  }

  void build_started(bool with_tasks = true, double period = 0.01) {
    build(with_tasks, period);
    ASSERT_TRUE(runtime->start());
  }

  ~DriveTest() override {
    // Nothing may read the clock once it is uninstalled: end any runner.
    if (runtime) (void)runtime->close();
  }

  static std::vector<SourceId> ids(std::initializer_list<std::string> texts) {
    return LifecycleRig::ids(texts);
  }
  const std::vector<SourceId> both = ids({"left", "right"});

  template <class T>
  static std::string text(const std::expected<T, SdkRuntimeError>& result) {
    return result ? "ok" : result.error().message();
  }

  // Runs `call` on a thread of its own.
  template <class Call>
  static auto on_thread(Call call) {
    return std::async(std::launch::async, std::move(call));
  }

  template <class Condition>
  static bool eventually(Condition condition) {
    return platform::testing::eventually(condition);
  }

  template <class T>
  static bool ready(std::future<T>& future, std::chrono::milliseconds within = std::chrono::seconds(10)) {
    return future.wait_for(within) == std::future_status::ready;
  }

  // Reads the guarded state under the lock, taken without admission so it
  // works on a closing or closed runtime too.
  template <class Read>
  auto under_lock(Read read) {
    RuntimeGuard guard = runtime->lock_directly();
    return read(guard);
  }

  // True once a wait took the pending update over: the waiter then holds
  // it while asleep.
  bool wait_sleeping() {
    return eventually([&] {
      return under_lock(
          [](RuntimeGuard& g) { return g.update_state().pending && g.update_state().pending->waiting; });
    });
  }

  RunnerKind runner_kind() {
    return under_lock([](RuntimeGuard& g) { return g.runner_state().kind; });
  }

  // Runs of the rig's task for `source`; the tasks run under the lock.
  int runs(const std::string& source) {
    return under_lock([&](RuntimeGuard&) { return rig.tasks["task." + source].runs(); });
  }

  // Public: the case tables of the tests act on them from outside.
 public:
  // Declared first: uninstalled last, after the runtime is gone.
  InstalledManualClock clock;
  LifecycleRig rig;
  std::shared_ptr<SdkRuntime> runtime;
};

}  // namespace movra::testing
