// The terminal hook over a real topic buffer and the real capture
// interaction service: when it installs and when it silently does not, the
// value published between its seeding and its activation, start errors, and
// the session's end releasing the prompt.

#include "terminal/hook/terminal_hook.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "algorithms/keys/keys.hpp"
#include "algorithms/services/testing/fake_services.hpp"
#include "algorithms/topics/progress_topics.hpp"
#include "core/config/records.hpp"
#include "core/errors/robot_system_error.hpp"
#include "core/models/device_catalog.hpp"
#include "core/observability/diagnostics/diagnostics_hub.hpp"
#include "core/registry/kinds.hpp"
#include "core/registry/typed_registry.hpp"
#include "platform/testing/child_process.hpp"
#include "platform/testing/console.hpp"
#include "platform/testing/descriptors.hpp"
#include "platform/testing/pseudo_terminal.hpp"

#if defined(__SANITIZE_THREAD__)
// GCC announces ThreadSanitizer with this macro, Clang through __has_feature. The Clang test is
// nested because a compiler without __has_feature could not parse it in a joint condition.
#define MOVRA_HOOK_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MOVRA_HOOK_TEST_TSAN 1
#endif
#endif
#ifndef MOVRA_HOOK_TEST_TSAN
// Defined as 0 and not left undefined, so that the terminal test can use it in an ordinary if.
#define MOVRA_HOOK_TEST_TSAN 0
#endif

namespace movra::terminal {
namespace {

using algorithms::CaptureProgress;
using algorithms::CaptureSessionState;
using algorithms::CaptureStageOrigin;
using algorithms::CaptureStageProgress;
using algorithms::CaptureStageState;
using platform::testing::RecordingConsole;

// An id that does not parse makes value() throw while the statics are initialized, before any test
// runs.
const SourceId kA = SourceId::create("glove.a.left").value();
const SourceId kB = SourceId::create("glove.b.right").value();
const TargetId kHand = TargetId::parse("hand.~.left").value();

// A running capture whose stage id and request the tests choose. The stage id is the text they
// look for in the drawn output, the request shows which value an answer belongs to, and a new
// stage id alone makes the hook see a change.
CaptureProgress capture(const SourceId& source, const std::string& stage_id, CaptureStageState state,
                        std::optional<std::string> request = "r1") {
  auto stage = CaptureStageProgress::create(stage_id, "Open the hand", false, state,
                                            CaptureStageOrigin::NewCapture, 0, 3, std::move(request))
                   .value();
  return CaptureProgress::create("s1", CaptureSessionState::Running, std::nullopt, source.text(), "left",
                                 "op", std::move(stage))
      .value();
}

// The retargeting service with the given routes, each under its source.
std::shared_ptr<movra::testing::FakeRetargetingService> retargeting_with(const std::vector<Route>& routes) {
  auto retargeting = std::make_shared<movra::testing::FakeRetargetingService>();
  // Targets are grouped first, so set_routes is called once per source with its full list.
  std::map<std::string, std::vector<TargetId>> targets;
  for (const Route& route : routes) targets[route.source.text()].push_back(route.target);
  for (auto& [source, list] : targets) retargeting->set_routes(source, std::move(list));
  return retargeting;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // Moves on by one character after each match, so overlapping matches count as well: "aa" occurs
  // twice in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Hooks made here share the buffer, the prompt broker, the recording console and the input pipe,
// so a test can install a hook, release it, install again and watch the same prompt and subscriber
// counts throughout.
class TerminalHookTest : public ::testing::Test {
 protected:
  // Asks for the same topic key as the hook does, so publishing here reaches the hook's
  // subscriptions, and subscriber_count counts them.
  std::shared_ptr<TopicSlot<CaptureProgress>> capture_slot(const SourceId& source) {
    return buffer_->slot<CaptureProgress>(Topic::source(source, algorithms::capture_progress_key)).value();
  }
  // The console: interactive through MOVRA_INTERACTIVE_CONSOLE unless
  // `interactive` says otherwise for a given lookup (counted from 1).
  TerminalConsole console() {
    TerminalConsole c;
    // Input and error are both the read end of a pipe and so no terminal; the environment variable
    // alone makes this console interactive.
    c.context.input = input_.read_end();
    c.context.error = input_.read_end();
    c.context.environment = [this](std::string_view name) -> std::optional<std::string> {
      if (name != "MOVRA_INTERACTIVE_CONSOLE") return std::nullopt;
      // Other names return before this point and are not counted. During an install, call 1 is
      // therefore the hook's own look at the console and call 2 the one made by the driver's
      // start.
      const int call = ++console_lookups_;
      // Runs before the answer is given, so a test can act at exactly this point of the
      // installation.
      if (on_lookup_) on_lookup_(call);
      if (interactive_ && interactive_(call)) return "1";
      return std::nullopt;
    };
    c.output = output_;
    return c;
  }
  // The hook knows both sources whatever the routes are; which of them take part is settled by the
  // run and its routes.
  std::shared_ptr<TerminalHook> hook(bool enabled = true, std::vector<Route> routes = {{kA, kHand}}) {
    TerminalHookServices services{retargeting_with(routes), control_, interaction_};
    return std::make_shared<TerminalHook>(std::vector<SourceId>{kA, kB}, services, buffer_, nullptr, enabled,
                                          console());
  }
  std::expected<std::unique_ptr<BeforeExecuteGuard>, BeforeExecuteError> install(
      TerminalHook& hook, RunnerKind mode = RunnerKind::Foreground, std::vector<SourceId> sources = {kA}) {
    // Runs share the fixture's cancellation, so cancelling it in a test reaches the installed
    // driver.
    const BeforeExecuteRunContext context{sources, cancellation_, mode};
    return hook.install(context);
  }

  platform::testing::TestPipe input_;
  std::shared_ptr<TopicBuffer> buffer_ = TopicBuffer::create(16).value();
  std::shared_ptr<RecordingConsole> output_ =
      std::make_shared<RecordingConsole>(RecordingConsole::Options{.terminal = true});
  std::shared_ptr<movra::testing::RecordingCaptureControl> control_ =
      std::make_shared<movra::testing::RecordingCaptureControl>();
  std::shared_ptr<algorithms::CapturePromptBroker> interaction_ =
      std::make_shared<algorithms::CapturePromptBroker>();
  std::shared_ptr<ExecutionCancellation> cancellation_ = ExecutionCancellation::create();
  std::atomic<int> console_lookups_{0};
  std::function<bool(int)> interactive_ = [](int) { return true; };
  std::function<void(int)> on_lookup_;
};

TEST_F(TerminalHookTest, SilentlyNotInstalled) {
  struct Case {
    const char* name;
    bool enabled;
    RunnerKind mode;
    bool interactive;
    std::vector<Route> routes;
    bool foreign_prompt;
  };
  // Each row spoils one condition and keeps the others favorable, so a null guard can be traced to
  // the condition in its name.
  const std::vector<Case> cases = {
      {"single update", true, RunnerKind::None, true, {{kA, kHand}}, false},
      {"background run", true, RunnerKind::Background, true, {{kA, kHand}}, false},
      {"external mode", false, RunnerKind::Foreground, true, {{kA, kHand}}, false},
      {"stderr a pipe", true, RunnerKind::Foreground, false, {{kA, kHand}}, false},
      {"no routes for the run's sources", true, RunnerKind::Foreground, true, {{kB, kHand}}, false},
      {"a foreign prompt pending", true, RunnerKind::Foreground, true, {{kA, kHand}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    console_lookups_ = 0;
    // Refers to the row by reference, which holds because the table outlives every lookup made in
    // the loop.
    interactive_ = [&c](int) { return c.interactive; };
    std::optional<algorithms::CapturePromptHandle> foreign;
    if (c.foreign_prompt) foreign.emplace(*interaction_->post_prompt("external"));
    auto h = hook(c.enabled, c.routes);
    auto installed = install(*h, c.mode);
    // Staying out is a success with a null guard, so both parts are checked: there is a value, and
    // it is null.
    ASSERT_TRUE(installed.has_value());
    EXPECT_EQ(*installed, nullptr);
    // In the last row the other party's prompt must still be pending; in the others none may be
    // left behind.
    EXPECT_EQ(interaction_->has_pending_prompt(), c.foreign_prompt);
    EXPECT_EQ(capture_slot(kA)->subscriber_count(), 0u);
    // The console is looked at only for an enabled hook on a blocking run.
    if (!c.enabled || c.mode != RunnerKind::Foreground) {
      EXPECT_EQ(console_lookups_.load(), 0);
    }
  }
}

TEST_F(TerminalHookTest, ARunDrawsProgressUntilItsSessionEnds) {
  // Published before the install, so it reaches the driver through the seeded snapshot and not
  // through a subscription.
  capture_slot(kA)->publish(capture(kA, "retained", CaptureStageState::Pending));
  auto h = hook();
  auto installed = install(*h);
  ASSERT_TRUE(installed.has_value()) << installed.error().message();
  ASSERT_NE(*installed, nullptr);
  EXPECT_TRUE(interaction_->has_pending_prompt());
  // The broker refuses a second prompt while the hook holds its own.
  EXPECT_FALSE(interaction_->post_prompt("other").has_value());
  EXPECT_EQ(capture_slot(kA)->subscriber_count(), 1u);
  // A live value reaches the worker; Enter on its prompt confirms it.
  capture_slot(kA)->publish(capture(kA, "live", CaptureStageState::AwaitingConfirmation, "r7"));
  // The worker draws on its own thread, so the text is waited for; typing before the stage is
  // shown might not count as an answer to it.
  ASSERT_TRUE(output_->wait_for("live: Open the hand"));
  input_.write("\n");
  ASSERT_TRUE(control_->wait_for_calls(1));
  // The request is r7, so Enter answered the live stage and not the retained one, which carries
  // the default r1.
  EXPECT_EQ(control_->calls(), std::vector<std::string>{"confirm glove.a.left r7"});
  (*installed)->release();
  EXPECT_FALSE(interaction_->has_pending_prompt());
  EXPECT_EQ(capture_slot(kA)->subscriber_count(), 0u);
  // A later blocking run can take the console again.
  auto again = install(*h);
  // Passes only if the release freed the prompt, since install answers null while it is held.
  ASSERT_TRUE(again.has_value() && *again != nullptr);
  EXPECT_TRUE(interaction_->has_pending_prompt());
}

// The driver's start asks the console again: a value published right then,
// after the seeding and before the activation, arrives once (the replay
// hands it over, the subscription never sees it).
TEST_F(TerminalHookTest, AValuePublishedBeforeActivationArrivesOnce) {
  capture_slot(kA)->publish(capture(kA, "seeded", CaptureStageState::AwaitingConfirmation, "r1"));
  on_lookup_ = [this](int call) {
    // At the second lookup the seeding is done but the subscriptions are still inactive. If
    // "seeded" has sequence 1, "between" gets 2: the record stands at 1, so the replay lets 2
    // through.
    if (call == 2)
      capture_slot(kA)->publish(capture(kA, "between", CaptureStageState::AwaitingConfirmation, "r2"));
  };
  auto h = hook();
  auto installed = install(*h);
  ASSERT_TRUE(installed.has_value() && *installed != nullptr);
  capture_slot(kA)->publish(capture(kA, "after", CaptureStageState::AwaitingConfirmation, "r3"));
  // This value was published last, so waiting for it gives the earlier ones time to show up,
  // including any unwanted second copy.
  ASSERT_TRUE(output_->wait_for("after: ")) << output_->bytes();
  (*installed)->release();
  // Read after the release has stopped the driver, so nothing can be added while the occurrences
  // are counted.
  const std::string drawn = output_->bytes();
  EXPECT_EQ(count_of(drawn, "seeded"), 1u) << drawn;
  EXPECT_EQ(count_of(drawn, "between"), 1u) << drawn;
}

TEST_F(TerminalHookTest, StartAndSlotErrorsSurfaceAndReleaseThePrompt) {
  // Interactive at the hook's look, not at the driver's.
  interactive_ = [](int call) { return call == 1; };
  auto h = hook();
  auto refused = install(*h);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "terminal progress driver requires an interactive console");
  EXPECT_FALSE(interaction_->has_pending_prompt());
  EXPECT_EQ(capture_slot(kA)->subscriber_count(), 0u);

  // The capture key bound to another value type.
  interactive_ = [](int) { return true; };
  // The first request for a topic fixes its value type. Binding the capture key to calibration
  // progress makes the hook's own request for it fail.
  auto other = TopicBuffer::create(16).value();
  ASSERT_TRUE(
      other->slot<algorithms::CalibrationProgress>(Topic::source(kA, algorithms::capture_progress_key))
          .has_value());
  TerminalHookServices services{retargeting_with({{kA, kHand}}), control_, interaction_};
  TerminalHook mismatched({kA}, services, other, nullptr, true, console());
  auto failed = install(mismatched);
  ASSERT_FALSE(failed.has_value());
  // The rest of the message comes from the topic buffer, so just the hook's prefix is compared.
  EXPECT_TRUE(failed.error().message().starts_with("failed to store runtime operation: "))
      << failed.error().message();
  // The prompt is claimed before the slots are asked for, so this failure has a prompt to give
  // back.
  EXPECT_FALSE(interaction_->has_pending_prompt());
}

TEST_F(TerminalHookTest, TheRunsCancellationStopsTheWorker) {
  auto h = hook();
  auto installed = install(*h);
  ASSERT_TRUE(installed.has_value() && *installed != nullptr);
  // The callback registered by install sets the driver's flag; the session itself is still held
  // and is released below.
  cancellation_->cancel();
  // Values offered after the cancellation are dropped; the release joins at once.
  capture_slot(kA)->publish(capture(kA, "late", CaptureStageState::Pending));
  (*installed)->release();
  EXPECT_FALSE(interaction_->has_pending_prompt());
}

// Through the runner's own preparation: a start error is the preparation's
// failure text, and the prepared execution's release ends the session.
TEST_F(TerminalHookTest, TheRunnersPreparationCarriesTheHooksOutcome) {
  auto h = hook();
  const BeforeExecuteHooks hooks{h};
  {
    // The prepared execution owns the guards, so the end of this block ends the session without an
    // explicit release.
    auto prepared =
        run_before_execute_hooks(hooks, {kA}, ExecutionCancellation::create(), RunnerKind::Foreground);
    ASSERT_TRUE(prepared.has_value());
    EXPECT_TRUE(interaction_->has_pending_prompt());
  }  // the run ends
  EXPECT_FALSE(interaction_->has_pending_prompt());

  // The install above has already used up lookups. Without the reset no call would be number 1,
  // the hook would find no interactive console, and it would stay out silently where a failure is
  // expected.
  console_lookups_ = 0;
  interactive_ = [](int call) { return call == 1; };
  auto failed =
      run_before_execute_hooks(hooks, {kA}, ExecutionCancellation::create(), RunnerKind::Foreground);
  ASSERT_FALSE(failed.has_value());
  const BeforeExecuteError error = std::move(failed.error()).into_error();
  // The hook's text is carried unchanged; the prefix is added by RobotSystemError.
  EXPECT_EQ(RobotSystemError(RobotSystemError::BeforeExecute{error.message()}).message(),
            "before-execute preparation failed: terminal progress driver requires an interactive console");
  EXPECT_FALSE(interaction_->has_pending_prompt());
}

TEST_F(TerminalHookTest, TheFactoryReadsTheInteractionModeAndResolvesTheServices) {
  // The arm entry sits between the gloves to show that it is dropped while the gloves keep their
  // catalog order.
  const std::vector<DeviceCatalogSource> catalog = {{"glove", "a", "left", kA.text(), {}},
                                                    {"arm", "x", std::nullopt, "arm.x.~", {}},
                                                    {"glove", "b", "right", kB.text(), {}}};
  auto registry = TypedRegistry::create("service");
  const DiagnosticsHub hub = DiagnosticsHub::create(buffer_);
  const auto run_factory = [&](std::optional<json::Value> section, TerminalServiceResolver resolve) {
    MovraConfig config;
    if (section) config.set_extension("algorithms", std::move(*section));
    // The registry is empty and nothing is declared, because the resolver passed in supplies the
    // services and ignores these.
    const BeforeExecuteContext context{
        config, catalog, buffer_, hub,
        FactoryServices(registry, std::make_shared<const std::vector<ServiceDescriptor>>())};
    return terminal_hook_factory(std::move(resolve), console())(context);
  };
  // The routes are empty here, which is no obstacle: the factory does not ask for them, only
  // install does.
  const auto resolved = [this](const FactoryServices&) -> std::expected<TerminalHookServices, std::string> {
    return TerminalHookServices{retargeting_with({}), control_, interaction_};
  };
  struct Case {
    const char* name;
    std::optional<json::Value> section;
    bool enabled;
  };
  json::Value external = json::Value::object();
  external["calibration"] = json::Value::object();
  external["calibration"]["interaction"] = "external";
  // Without the section or without its calibration member the default mode applies and the hook is
  // enabled; external still yields a hook, but a disabled one.
  const std::vector<Case> cases = {{"no section", std::nullopt, true},
                                   {"no calibration member", json::Value::object(), true},
                                   {"external", external, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hooks = run_factory(c.section, resolved);
    ASSERT_TRUE(hooks.has_value()) << hooks.error();
    ASSERT_EQ(hooks->size(), 1u);
    // Casting to a reference throws std::bad_cast if the factory made some other hook, so a wrong
    // type cannot slip through.
    const auto& made = dynamic_cast<const TerminalHook&>(*hooks->front());
    EXPECT_EQ(made.enabled(), c.enabled);
    EXPECT_EQ(made.sources(), (std::vector<SourceId>{kA, kB}));
  }
  json::Value bad = json::Value::object();
  bad["calibration"] = json::Value::object();
  bad["calibration"]["interaction"] = "loud";
  // An unknown mode is an error and does not fall back to the default.
  EXPECT_FALSE(run_factory(bad, resolved).has_value());
  const auto missing = [](const FactoryServices&) -> std::expected<TerminalHookServices, std::string> {
    return std::unexpected(std::string("missing capture_control_service"));
  };
  // The resolver's text comes out of the factory word for word.
  EXPECT_EQ(run_factory(std::nullopt, missing).error(), "missing capture_control_service");
}

// The factory's own resolver over a real service registry: each service
// must be declared and listed once under "default", in the order
// retargeting, capture control, capture interaction.
TEST_F(TerminalHookTest, TheResolverNamesTheFirstMissingService) {
  const ProviderId provider = ProviderId::create("algorithms").value();
  // The first three flags choose what is registered; declared decides for all three together
  // whether the hook may see them.
  struct Case {
    const char* name;
    bool retargeting, control, interaction, declared;
    const char* error;  // null: resolved
  };
  // With none registered the error still names retargeting_service alone, because resolving stops
  // at the first gap. The last row has everything registered but gets the same error, since the
  // declared list is empty.
  const Case cases[] = {
      {"all three", true, true, true, true, nullptr},
      {"none", false, false, false, true, "missing retargeting_service"},
      {"no control", true, false, true, true, "missing capture_control_service"},
      {"no interaction", true, true, false, true, "missing capture_interaction_service"},
      {"published but not declared", true, true, true, false, "missing retargeting_service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto registry = TypedRegistry::create("service");
    if (c.retargeting) {
      ASSERT_TRUE(registry.register_<RetargetingServiceKind>(provider, "default", retargeting_with({})));
    }
    if (c.control) {
      ASSERT_TRUE(registry.register_<CaptureControlServiceKind>(provider, "default", control_));
    }
    if (c.interaction) {
      ASSERT_TRUE(registry.register_<CaptureInteractionServiceKind>(provider, "default", interaction_));
    }
    // The declared list comes from terminal_hook_services itself, so a kind left out there would
    // make the "all three" row fail.
    auto declared = std::make_shared<const std::vector<ServiceDescriptor>>(
        c.declared ? terminal_hook_services() : std::vector<ServiceDescriptor>{});
    auto resolved = resolve_terminal_services(FactoryServices(registry, declared));
    if (c.error == nullptr) {
      ASSERT_TRUE(resolved.has_value()) << resolved.error();
      // Compares the pointers, so the hook must get the registered objects themselves and not
      // copies.
      EXPECT_EQ(resolved->control, control_);
      EXPECT_EQ(resolved->interaction, interaction_);
    } else {
      ASSERT_FALSE(resolved.has_value());
      EXPECT_EQ(resolved.error(), c.error);
    }
  }
}

// The names of the calling process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  // Linux keeps one directory per thread here, and its comm file holds the thread's name.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

// A child whose standard input and error are one pseudo-terminal, its
// controlling terminal: a blocking run takes the console, draws the prompt,
// and Enter typed on the terminal's other side confirms the stage; after
// the run no worker thread is left.
TEST(TerminalHookOnATerminal, EnterOnThePseudoTerminalConfirms) {
  if (MOVRA_HOOK_TEST_TSAN) GTEST_SKIP() << "ThreadSanitizer cannot start threads in a forked child";
  platform::testing::PseudoTerminal pty;
  // Each failure has its own exit code: 2 for opening the terminal, 3 for the preparation, 4 for
  // the missing prompt text, 5 and 6 for a missing or wrong confirmation, 7 for a worker left
  // behind, 8 for a prompt still pending.
  platform::testing::ChildProcess child([&](const platform::testing::ChildSide& side) {
    const int fd = platform::testing::open_as_controlling_terminal(pty.port_name());
    if (fd < 0) return 2;
    auto buffer = TopicBuffer::create(16).value();
    auto output = std::make_shared<RecordingConsole>(RecordingConsole::Options{.terminal = true});
    auto control = std::make_shared<movra::testing::RecordingCaptureControl>();
    auto interaction = std::make_shared<algorithms::CapturePromptBroker>();
    TerminalConsole console;
    // No variable is set, so the console is interactive because of the terminal itself, not
    // through an override.
    console.context = ConsoleContext{.input = fd, .error = fd, .environment = [](std::string_view) {
                                       return std::optional<std::string>();
                                     }};
    // Drawing goes to a recording console and not to the terminal, which lets the child wait for
    // the text; the typing still comes through the terminal.
    console.output = output;
    TerminalHookServices services{retargeting_with({{kA, kHand}}), control, interaction};
    const BeforeExecuteHooks hooks{
        std::make_shared<TerminalHook>(std::vector<SourceId>{kA}, services, buffer, nullptr, true, console)};
    {
      auto prepared =
          run_before_execute_hooks(hooks, {kA}, ExecutionCancellation::create(), RunnerKind::Foreground);
      if (!prepared || prepared->guards().empty()) return 3;
      auto slot = buffer->slot<CaptureProgress>(Topic::source(kA, algorithms::capture_progress_key)).value();
      // Published once the hook is installed, so it takes the way through the activated
      // subscription.
      slot->publish(capture(kA, "open", CaptureStageState::AwaitingConfirmation, "r9"));
      if (!output->wait_for("Press Enter to begin")) return 4;
      // Signalled after the prompt has been drawn. If the parent typed earlier, Enter could be
      // read while no stage was waiting for it.
      side.ready();
      if (!control->wait_for_calls(1)) return 5;
      if (control->calls() != std::vector<std::string>{"confirm glove.a.left r9"}) return 6;
    }  // the run ends
    for (const auto& name : thread_names()) {
      // The prefix is 15 characters long, exactly as much as Linux keeps of a thread name; a
      // longer one could never match and the check would always pass.
      if (name.starts_with("movra-terminal-")) return 7;
    }
    return interaction->has_pending_prompt() ? 8 : 0;
  });
  ASSERT_TRUE(child.wait_ready());
  const std::string enter = "\n";
  // Written on the device side, the newline passes through the kernel's line editing as a typed
  // Enter would, and reaches the child as an empty line.
  ASSERT_EQ(pty.write_device({reinterpret_cast<const std::uint8_t*>(enter.data()), enter.size()},
                             std::chrono::seconds(5)),
            1u);
  // The child's checks are reported here alone; a nonzero value is one of the exit codes returned
  // above.
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace movra::terminal
