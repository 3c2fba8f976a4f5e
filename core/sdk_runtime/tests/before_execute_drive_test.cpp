// A before-execute hook that refuses or fails stops an update, a foreground
// runner and a background runner before any task runs: the hooks installed
// before it are undone, no runner stays registered, and the next execution
// with the hook willing goes ahead.

#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/sdk_runtime/tests/drive_fixture.hpp"
#include "core/system/before_execute.hpp"

namespace movra::testing {
namespace {

// Installs a guard that counts its releases, or refuses as scripted.
class ScriptedHook final : public BeforeExecuteHook {
 public:
  enum class Answer { Install, Refuse, Throw };

  std::expected<std::unique_ptr<BeforeExecuteGuard>, BeforeExecuteError> install(
      const BeforeExecuteRunContext& context) override {
    ++installs;
    last_cancellation = context.cancellation;
    switch (answer.load()) {
      case Answer::Refuse:
        return std::unexpected(BeforeExecuteError::Message{"no console for the progress view"});
      case Answer::Throw:
        throw std::runtime_error("hook broke");
      case Answer::Install:
        break;
    }
    return std::make_unique<FunctionGuard>([this] { ++releases; });
  }

  std::atomic<Answer> answer{Answer::Install};
  std::atomic<int> installs{0};
  std::atomic<int> releases{0};
  std::shared_ptr<ExecutionCancellation> last_cancellation;  // of the latest install
};

class BeforeExecuteDriveTest : public DriveTest {
 protected:
  void SetUp() override {
    rig.hooks = {first, second};
    build_started();
  }

  std::shared_ptr<ScriptedHook> first = std::make_shared<ScriptedHook>();
  std::shared_ptr<ScriptedHook> second = std::make_shared<ScriptedHook>();
};

struct Execution {
  const char* name;
  std::function<std::expected<void, SdkRuntimeError>(SdkRuntime&)> run;
};

const Execution kExecutions[] = {
    {"update",
     [](SdkRuntime& r) -> std::expected<void, SdkRuntimeError> {
       auto outcome = r.update();
       if (!outcome) return std::unexpected(outcome.error());
       return {};
     }},
    {"run_forever", [](SdkRuntime& r) { return r.run_forever(); }},
    {"run_background", [](SdkRuntime& r) { return r.run_background(); }},
};

TEST_F(BeforeExecuteDriveTest, ARefusingOrFailingHookStopsEveryKindOfExecutionBeforeItsTasks) {
  const struct {
    ScriptedHook::Answer answer;
    const char* error;
  } answers[] = {
      {ScriptedHook::Answer::Refuse, "before-execute preparation failed: no console for the progress view"},
      {ScriptedHook::Answer::Throw, "before-execute hook panicked"},
  };
  for (const Execution& execution : kExecutions) {
    for (const auto& answer : answers) {
      SCOPED_TRACE(std::string(execution.name) + ": " + answer.error);
      second->answer = answer.answer;
      const int released_before = first->releases.load();
      const int runs_before = runs("left");

      EXPECT_EQ(text(execution.run(*runtime)), answer.error);
      // The first hook's guard was undone once; the refusing hook has none.
      EXPECT_EQ(first->releases.load(), released_before + 1);
      EXPECT_EQ(runs("left"), runs_before);
      EXPECT_EQ(runner_kind(), RunnerKind::None);
      ASSERT_TRUE(second->last_cancellation);
      EXPECT_TRUE(second->last_cancellation->is_cancelled());
      under_lock([](RuntimeGuard& g) { EXPECT_FALSE(g.update_state().pending); });
    }
  }

  // Willing again: an update installs both hooks, runs and undoes them.
  second->answer = ScriptedHook::Answer::Install;
  const int released_before = first->releases.load();
  auto outcome = runtime->update();
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->tasks_run, 2u);
  EXPECT_EQ(first->releases.load(), released_before + 1);
  EXPECT_EQ(second->releases.load(), 1);
}

}  // namespace
}  // namespace movra::testing
