/*
 * Checks how before-execute hooks are installed in order, how their guards are released, and how
 * the cancellation they share fires. Scripted hooks and the guards they return write into one log,
 * so a test proves the order of install, cancel and release by comparing strings. The fixture's
 * tests fill `hooks`, call run(), and then let the prepared result go out of scope, release its
 * guards or take the error out of the failure. The last tests drive ExecutionCancellation alone,
 * without hooks.
 */
#include "core/system/before_execute.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/device/testing/fake_driver.hpp"
#include "platform/invariant.hpp"

namespace movra {
namespace {

using Log = std::vector<std::string>;

// Logs its installs; registers a flag, then hands back a guard that logs its
// release, or refuses or throws, as told.
class ScriptedHook final : public BeforeExecuteHook {
 public:
  enum class Mode { Guard, NoGuard, Refuse, Throw };

  ScriptedHook(std::string name, std::shared_ptr<Log> log, Mode mode = Mode::Guard)
      : name_(std::move(name)), log_(std::move(log)), mode_(mode) {}

  std::expected<std::unique_ptr<BeforeExecuteGuard>, BeforeExecuteError> install(
      const BeforeExecuteRunContext& context) override {
    // The first number is the runner kind's underlying value and the second the source count:
    // Background with two sources gives "install first 2 2". Renumbering RunnerKind changes the
    // expected strings.
    log_->push_back("install " + name_ + " " + std::to_string(static_cast<int>(context.mode)) + " " +
                    std::to_string(context.sources.size()));
    // Registered before the mode is looked at, so a hook that refuses or throws has registered its
    // flag too.
    context.cancellation->register_flag(flag);
    switch (mode_) {
      case Mode::Guard:
        // The guard captures its own copies and needs nothing from the hook. The flag is copied
        // while still clear, so "after cancel" can only be logged if copies of a flag share their
        // state.
        return std::make_unique<FunctionGuard>([log = log_, name = name_, flag = flag] {
          log->push_back("release " + name + (flag.is_set() ? " after cancel" : " before cancel"));
        });
      case Mode::NoGuard:
        // A null guard is a success with nothing to release, and it is not counted among the
        // guards.
        return nullptr;
      case Mode::Refuse:
        return std::unexpected(BeforeExecuteError::Message{"terminal unavailable"});
      case Mode::Throw:
        throw std::runtime_error("hook failed");
    }
    // Not reached for the four modes, since each case returns or throws; it gives the function a
    // return on every path.
    return nullptr;
  }

  CancellationFlag flag;

 private:
  std::string name_;
  std::shared_ptr<Log> log_;
  Mode mode_;
};

class ThrowingGuard final : public BeforeExecuteGuard {
 public:
  // Throws on release, to show that teardown carries on to the older guards.
  void release() override { throw std::runtime_error("guard failed"); }
};

class ThrowingGuardHook final : public BeforeExecuteHook {
 public:
  std::expected<std::unique_ptr<BeforeExecuteGuard>, BeforeExecuteError> install(
      const BeforeExecuteRunContext&) override {
    return std::make_unique<ThrowingGuard>();
  }
};

class BeforeExecuteTest : public ::testing::Test {
 protected:
  // The hook is kept in `hooks` in call order, which is the install order; the returned pointer
  // lets a test look at its flag afterwards.
  std::shared_ptr<ScriptedHook> hook(std::string name, ScriptedHook::Mode mode = ScriptedHook::Mode::Guard) {
    auto made = std::make_shared<ScriptedHook>(std::move(name), log, mode);
    hooks.push_back(made);
    return made;
  }
  auto run(RunnerKind mode = RunnerKind::None) {
    return run_before_execute_hooks(hooks, sources, cancellation, mode);
  }

  std::shared_ptr<Log> log = std::make_shared<Log>();
  BeforeExecuteHooks hooks;
  std::vector<SourceId> sources{testing::source_id("left"), testing::source_id("right")};
  std::shared_ptr<ExecutionCancellation> cancellation = ExecutionCancellation::create();
};

TEST_F(BeforeExecuteTest, NoHooksPrepareWithAnEmptyGuardList) {
  auto prepared = run();
  ASSERT_TRUE(prepared.has_value());
  EXPECT_TRUE(prepared->guards().empty());
  EXPECT_EQ(prepared->cancellation(), cancellation);
}

TEST_F(BeforeExecuteTest, GuardsAreReleasedNewestFirstAfterTheCancellationFired) {
  auto first = hook("first");
  hook("silent", ScriptedHook::Mode::NoGuard);
  auto third = hook("third");
  {
    // Scoped so that its destructor does the teardown before the log is compared: it cancels
    // first, then releases the guards.
    auto prepared = run(RunnerKind::Background);
    ASSERT_TRUE(prepared.has_value());
    // Three hooks were installed, but the silent one gave no guard.
    EXPECT_EQ(prepared->guards().size(), 2u);
    EXPECT_FALSE(first->flag.is_set());
  }
  EXPECT_EQ(*log, (Log{"install first 2 2", "install silent 2 2", "install third 2 2",
                       "release third after cancel", "release first after cancel"}));
  EXPECT_TRUE(first->flag.is_set());
  EXPECT_TRUE(cancellation->is_cancelled());
}

TEST_F(BeforeExecuteTest, AFailingHookStopsTheLaterOnesAndTearsDownTheEarlierOnes) {
  auto first = hook("first");
  hook("second", ScriptedHook::Mode::Refuse);
  auto third = hook("third");
  auto prepared = run();
  ASSERT_FALSE(prepared.has_value());
  // The failure carries the guards installed so far, here only the first hook's.
  EXPECT_EQ(prepared.error().guards().size(), 1u);
  // Taking the error out also runs the teardown, so the release is in the log once this returns.
  const BeforeExecuteError error = std::move(prepared.error()).into_error();
  EXPECT_EQ(error.message(), "terminal unavailable");
  EXPECT_FALSE(error.is_fault());
  EXPECT_EQ(*log, (Log{"install first 0 2", "install second 0 2", "release first after cancel"}));
  EXPECT_TRUE(first->flag.is_set());
  // The third hook was never installed, so its flag was never registered and the cancellation
  // could not reach it.
  EXPECT_FALSE(third->flag.is_set());
}

TEST_F(BeforeExecuteTest, AHookThatThrowsIsAFault) {
  hook("first");
  hook("broken", ScriptedHook::Mode::Throw);
  auto prepared = run();
  ASSERT_FALSE(prepared.has_value());
  const BeforeExecuteError error = std::move(prepared.error()).into_error();
  EXPECT_TRUE(error.is_fault());
  // The text of the exception, "hook failed", is replaced by a fixed message.
  EXPECT_EQ(error.message(), "before-execute hook panicked");
  EXPECT_EQ(log->back(), "release first after cancel");
}

TEST_F(BeforeExecuteTest, AFailingTeardownTurnsTheRefusalIntoAFault) {
  hook("first");
  // Installed after "first", so its guard is released before that one and fails while an older
  // guard is still waiting.
  hooks.push_back(std::make_shared<ThrowingGuardHook>());
  hook("refusing", ScriptedHook::Mode::Refuse);
  auto prepared = run();
  ASSERT_FALSE(prepared.has_value());
  const BeforeExecuteError error = std::move(prepared.error()).into_error();
  EXPECT_TRUE(error.is_fault());
  // The older guard is released although the newer one failed.
  EXPECT_EQ(log->back(), "release first after cancel");
}

TEST_F(BeforeExecuteTest, ReleaseGuardsGoesOnPastAFailureAndReportsIt) {
  hook("first");
  hooks.push_back(std::make_shared<ThrowingGuardHook>());
  auto prepared = run();
  ASSERT_TRUE(prepared.has_value());
  // True reports that a guard failed, not that the release succeeded.
  EXPECT_TRUE(prepared->release_guards());
  EXPECT_TRUE(prepared->guards().empty());
  // Releasing the guards by hand does not fire the cancellation, unlike destroying the prepared
  // result.
  EXPECT_EQ(log->back(), "release first before cancel");
  // The list is already empty, so the second call has nothing that could fail.
  EXPECT_FALSE(prepared->release_guards());
}

TEST_F(BeforeExecuteTest, AFailureWhoseErrorWasTakenStops) {
  hook("refusing", ScriptedHook::Mode::Refuse);
  auto prepared = run();
  ASSERT_FALSE(prepared.has_value());
  // Moved into a named object so that into_error() can be called twice on the same failure.
  BeforeExecuteFailure failure = std::move(prepared.error());
  (void)std::move(failure).into_error();
  try {
    (void)std::move(failure).into_error();
    ADD_FAILURE() << "expected InvariantFailure";
  } catch (const InvariantFailure& stop) {
    EXPECT_STREQ(stop.what(), "before-execute failure must retain its original error");
  }
}

TEST(ExecutionCancellation, AFlagRegisteredAfterTheCancellationIsSetAtOnce) {
  auto cancellation = ExecutionCancellation::create();
  // False means no callback failed; the cancellation has fired all the same.
  EXPECT_FALSE(cancellation->cancel());
  CancellationFlag late;
  cancellation->register_flag(late);
  EXPECT_TRUE(late.is_set());
}

TEST(ExecutionCancellation, CallbacksRunOnceInOrderAndAFailureIsRemembered) {
  auto cancellation = ExecutionCancellation::create();
  Log log;
  cancellation->register_callback([&] { log.push_back("a"); });
  cancellation->register_callback([] { throw std::runtime_error("callback failed"); });
  cancellation->register_callback([&] { log.push_back("c"); });
  EXPECT_TRUE(cancellation->cancel());
  // The second call runs no callback again, as the log shows, but still returns the remembered
  // failure.
  EXPECT_TRUE(cancellation->cancel());
  EXPECT_EQ(log, (Log{"a", "c"}));
}

TEST(ExecutionCancellation, ACallbackMayRegisterAnotherWithoutDeadlock) {
  auto cancellation = ExecutionCancellation::create();
  CancellationFlag inner;
  // Registers on the cancellation that is just firing. A plain mutex held by cancel() across its
  // callbacks would block here.
  cancellation->register_callback([&] { cancellation->register_flag(inner); });
  cancellation->cancel();
  EXPECT_TRUE(inner.is_set());
}

}  // namespace
}  // namespace movra
