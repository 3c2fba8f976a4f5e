// The terminal progress driver and its worker over a pipe-fed line reader
// and a recording console: the start checks, the one-slot hand-over with its
// per-key sequences, the prompt rules and the worker's failure.

#include "terminal/progress/progress_driver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "algorithms/services/testing/fake_services.hpp"
#include "platform/testing/console.hpp"
#include "platform/testing/descriptors.hpp"
#include "platform/testing/eventually.hpp"

namespace movra::terminal {
namespace {

using algorithms::CalibrationJobProgress;
using algorithms::CalibrationJobState;
using algorithms::CalibrationProgress;
using algorithms::CaptureProgress;
using algorithms::CaptureSessionState;
using algorithms::CaptureStageOrigin;
using algorithms::CaptureStageProgress;
using algorithms::CaptureStageState;
using platform::testing::RecordingConsole;
using Kind = TerminalProgressErrorKind;

// Runs the driver and its worker thread against a pipe as the operator's input, a recording
// console as output and a recording control service. Tests build their arguments with args(),
// change them where needed and start the driver; lines written to the pipe are answers, and values
// published through the handle are progress. The worker runs at its own pace, so a test waits for
// a recorded call or a drawn text before it relies on the worker having got that far. stop() ends
// a run, and its result carries the count of failed actions or the worker's failure.
const SourceId kA = SourceId::create("glove.a.left").value();
const SourceId kB = SourceId::create("glove.b.right").value();

// The session state is always Running, which the worker requires before it serves a prompt. The
// request id tells one prompt from the next within a session: the worker remembers an answered
// prompt by source, session and request, so a new "r2" is asked although "r1" was answered.
CaptureProgress capture(const SourceId& source, CaptureStageState state,
                        std::optional<std::string> request = "r1", bool optional = false,
                        const std::string& session = "s1") {
  auto stage = CaptureStageProgress::create("open", "Open the hand", optional, state,
                                            CaptureStageOrigin::NewCapture, 0, 3, std::move(request))
                   .value();
  return CaptureProgress::create(session, CaptureSessionState::Running, std::nullopt, source.text(), "left",
                                 "op", std::move(stage))
      .value();
}

Route route_of(const SourceId& source) { return Route{source, TargetId::parse("hand.~.left").value()}; }

// The session id is "c1" throughout, because the renderer keeps to the first calibration session
// it sees for a source and drops others; the package name is what makes two values differ.
CalibrationProgress calibration(const SourceId& source, const std::string& package) {
  return CalibrationProgress{"c1", source.text(),
                             CalibrationJobProgress{TargetId::parse("hand.~.left").value(), package, "1",
                                                    CalibrationJobState::Running, std::nullopt}};
}

class DriverTest : public ::testing::Test {
 protected:
  // The input is a pipe, so it is the environment variable that makes the console count as
  // interactive; with false the variable is absent and start() refuses.
  ConsoleContext console(bool interactive = true) {
    ConsoleContext context;
    context.input = input_.read_end();
    context.error = input_.read_end();  // not a terminal: no colours
    // The flag is captured by value because the function is kept in the context and called after
    // console() has returned.
    context.environment = [interactive](std::string_view name) -> std::optional<std::string> {
      if (interactive && name == "MOVRA_INTERACTIVE_CONSOLE") return "1";
      return std::nullopt;
    };
    return context;
  }
  // Builds arguments that pass the start checks when sources and routes are unique and sources is
  // not empty; the refusal cases then spoil one or two things in them.
  TerminalProgressStart args(std::vector<SourceId> sources,
                             std::vector<std::optional<CaptureProgress>> initial = {},
                             std::vector<Route> routes = {}) {
    TerminalProgressStart start;
    start.sources = sources;
    // Sources beyond the end of initial get an entry without a value, so the snapshot still names
    // each source once, as start() demands.
    for (std::size_t i = 0; i < sources.size(); ++i)
      start.capture_snapshot.emplace_back(sources[i], i < initial.size() ? initial[i] : std::nullopt);
    start.routes = routes;
    // A route needs its snapshot entry even when no calibration has been seen for it.
    for (const Route& route : routes) start.calibration_snapshot.emplace_back(route, std::nullopt);
    start.console = console();
    start.output = output_;
    start.control = control_;
    start.cancelled = cancelled_;
    return start;
  }
  TerminalProgressDriver run(TerminalProgressStart start) {
    auto driver = TerminalProgressDriver::start(std::move(start));
    // ASSERT macros need a function returning void, so a refused start is raised as an exception,
    // which fails the test with the driver's own text.
    if (!driver) throw std::runtime_error(driver.error().message());
    return std::move(*driver);
  }

  // The driver is a local of the test body, so it is destroyed before the pipe and the other
  // members here that its worker uses.
  platform::testing::TestPipe input_;
  std::shared_ptr<RecordingConsole> output_ =
      std::make_shared<RecordingConsole>(RecordingConsole::Options{.terminal = true});
  std::shared_ptr<movra::testing::RecordingCaptureControl> control_ =
      std::make_shared<movra::testing::RecordingCaptureControl>();
  // Shared with the worker, which leaves its loop once it reads true. No test sets it directly.
  TerminalCancellation cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

// Where a case breaks two rules at once, the expected kind shows which check comes first: empty or
// repeated sources, then the console, then the size of the snapshot, then its contents.
TEST_F(DriverTest, StartChecksInOrder) {
  struct Case {
    const char* name;
    TerminalProgressStart start;
    Kind kind;
    const char* text;
  };
  std::vector<Case> cases;
  {
    // Both the source list and the console are wrong here; SourcesEmpty must win.
    auto start = args({});
    start.console = console(false);
    cases.push_back({"no sources, not interactive", std::move(start), Kind::SourcesEmpty,
                     "terminal progress sources must not be empty"});
  }
  {
    auto start = args({kA, kA});
    start.console = console(false);
    cases.push_back({"duplicate source before the console", std::move(start), Kind::NotUnique,
                     "terminal progress sources and routes must be unique"});
  }
  {
    auto start = args({kA}, {}, {route_of(kA), route_of(kA)});
    cases.push_back({"duplicate route", std::move(start), Kind::NotUnique,
                     "terminal progress sources and routes must be unique"});
  }
  {
    auto start = args({kA});
    // The empty snapshot is a second error that must stay hidden behind the console check; the
    // next case has the same snapshot with a good console.
    start.capture_snapshot.clear();
    start.console = console(false);
    cases.push_back({"short snapshot, not interactive", std::move(start), Kind::NotInteractive,
                     "terminal progress driver requires an interactive console"});
  }
  {
    auto start = args({kA});
    start.capture_snapshot.clear();
    cases.push_back({"short snapshot", std::move(start), Kind::SnapshotIncomplete,
                     "retained progress snapshot must include every source and route"});
  }
  {
    auto start = args({kA}, {}, {route_of(kA)});
    start.calibration_snapshot.clear();
    cases.push_back({"short route snapshot", std::move(start), Kind::SnapshotIncomplete,
                     "retained progress snapshot must include every source and route"});
  }
  {
    auto start = args({kA});
    // One entry for one source, so the size is right and only the name is wrong.
    start.capture_snapshot[0].first = kB;
    cases.push_back({"foreign source", std::move(start), Kind::InitialNotConfigured,
                     "initial progress source or route is not configured"});
  }
  {
    auto start = args({kA, kB});
    // Two entries for two sources pass the size check, but kA appears twice and kB is left without
    // an entry.
    start.capture_snapshot[1].first = kA;
    cases.push_back({"source twice", std::move(start), Kind::InitialNotConfigured,
                     "initial progress source or route is not configured"});
  }
  // Taken by non-const reference because the arguments are moved into start().
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = TerminalProgressDriver::start(std::move(c.start));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, c.kind);
    EXPECT_EQ(refused.error().message(), c.text);
  }
  // start() does not give this kind in the cases above, so only its text is compared here;
  // AThrowingControlServiceFailsTheWorker gets it from a real run.
  EXPECT_EQ(TerminalProgressError{Kind::WorkerFailed}.message(), "terminal progress driver worker panicked");
}

TEST_F(DriverTest, StaleEqualAndForeignValuesAreDropped) {
  auto driver = run(args({kA, kB}, {}, {route_of(kA)}));
  const auto handle = driver.handle();
  // The number orders the values of one source. True means that the value was handed over, not
  // that it has been drawn.
  EXPECT_TRUE(handle.update_capture(7, capture(kA, CaptureStageState::Pending)));
  EXPECT_FALSE(handle.update_capture(7, capture(kA, CaptureStageState::Pending)));  // equal
  EXPECT_FALSE(handle.update_capture(5, capture(kA, CaptureStageState::Pending)));  // older
  EXPECT_TRUE(handle.update_capture(5, capture(kB, CaptureStageState::Pending)));   // another source's own
  EXPECT_FALSE(handle.update_capture(
      9, capture(SourceId::create("glove.c.left").value(), CaptureStageState::Pending)));
  EXPECT_TRUE(handle.update_calibration(3, calibration(kA, "pkg-one")));
  // The package differs from the accepted value, but the number 3 is the same: the number decides,
  // not the content.
  EXPECT_FALSE(handle.update_calibration(3, calibration(kA, "pkg-two")));
  EXPECT_FALSE(handle.update_calibration(4, calibration(kB, "pkg-three")));  // route not configured
  // The renderer draws a calibration only for a source whose capture session it knows. The Pending
  // capture of kA made it known, although Pending itself draws nothing.
  EXPECT_TRUE(output_->wait_for("[Calibration] glove.a.left -> hand.~.left running"));
  auto report = driver.stop();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->failed_actions, 0u);
  // 8 is newer than the accepted 7, so only the stop can be the reason for the refusal.
  EXPECT_FALSE(handle.update_capture(8, capture(kA, CaptureStageState::Pending)));  // stopped
}

// A worker busy in a control call takes nothing: a first value fills the
// slot, a second waits for it and gives up once the run is cancelled.
TEST_F(DriverTest, ASecondPublishWaitsForTheSlotAndGivesUpOnCancel) {
  // Starts at zero, so the worker blocks inside its first confirm until the test releases it.
  std::binary_semaphore gate{0};
  control_->set_on_call([&](const std::string& line) {
    if (line.starts_with("confirm ")) gate.acquire();
  });
  auto driver = run(args({kA}, {capture(kA, CaptureStageState::AwaitingConfirmation)}));
  const auto handle = driver.handle();
  input_.write("\n");
  ASSERT_TRUE(control_->wait_for_calls(1));
  // The worker is held in confirm and cannot empty the slot, so this value goes in and stays
  // there.
  EXPECT_TRUE(handle.update_capture(1, capture(kA, CaptureStageState::Collecting)));
  std::atomic<bool> second_done{false};
  // Starts as true so that the later check proves the call returned false. A plain bool is enough
  // because it is read only after the join.
  bool second = true;
  std::thread publisher([&] {
    second = handle.update_capture(2, capture(kA, CaptureStageState::Collecting, "r2"));
    second_done = true;
  });
  EXPECT_FALSE(second_done.load());  // the first value is still pending
  // stop() waits for the worker, which the gate still holds, so it needs its own thread; called
  // here directly it would never reach the release below.
  std::thread stopper([&] { EXPECT_TRUE(driver.stop().has_value()); });
  publisher.join();  // released by the stop's cancellation, the worker still busy
  EXPECT_FALSE(second);
  // The worker returns from confirm, finds the run stopped and leaves its loop without drawing the
  // value it takes from the slot.
  gate.release();
  stopper.join();
}

TEST_F(DriverTest, OnlyTheFirstAwaitingSourceIsPrompted) {
  auto driver = run(args({kA, kB}, {capture(kA, CaptureStageState::AwaitingConfirmation, "ra"),
                                    capture(kB, CaptureStageState::AwaitingConfirmation, "rb")}));
  // Both lines are there from the start, so the single call below shows that kB is held back by
  // the prompt rule and not by missing input.
  input_.write("\n\n");
  ASSERT_TRUE(control_->wait_for_calls(1));
  // A's prompt is answered and still awaits: B waits for A's next value.
  EXPECT_EQ(control_->calls(), std::vector<std::string>{"confirm glove.a.left ra"});
  // Collecting ends kA's wait, so the worker's search in list order now reaches kB, and the second
  // line answers it.
  ASSERT_TRUE(driver.handle().update_capture(5, capture(kA, CaptureStageState::Collecting, "ra")));
  ASSERT_TRUE(control_->wait_for_calls(2));
  EXPECT_EQ(control_->calls(),
            (std::vector<std::string>{"confirm glove.a.left ra", "confirm glove.b.right rb"}));
  EXPECT_TRUE(driver.stop().has_value());
}

TEST_F(DriverTest, AnswersOnOptionalAndRequiredStages) {
  auto driver = run(args({kA}, {capture(kA, CaptureStageState::AwaitingConfirmation, "r1", true)}));
  const auto handle = driver.handle();
  // On an optional stage "maybe", the empty line and "yes" are not answers, so the prompt stays
  // open. "\t Y " is trimmed and lower-cased to "y" and confirms, which makes one call out of four
  // lines.
  input_.write("maybe\n\nyes\n\t Y \n");
  ASSERT_TRUE(control_->wait_for_calls(1));
  EXPECT_EQ(control_->calls(), std::vector<std::string>{"confirm glove.a.left r1"});
  // A new optional prompt: "n" skips.
  ASSERT_TRUE(handle.update_capture(2, capture(kA, CaptureStageState::AwaitingConfirmation, "r2", true)));
  // Upper case on purpose: the answer is lower-cased before it is compared with "n".
  input_.write("N\n");
  ASSERT_TRUE(control_->wait_for_calls(2));
  // A required stage: an empty line confirms.
  ASSERT_TRUE(handle.update_capture(3, capture(kA, CaptureStageState::AwaitingConfirmation, "r3")));
  input_.write("\n");
  ASSERT_TRUE(control_->wait_for_calls(3));
  EXPECT_EQ(control_->calls(), (std::vector<std::string>{"confirm glove.a.left r1", "skip glove.a.left r2",
                                                         "confirm glove.a.left r3"}));
  auto report = driver.stop();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->failed_actions, 0u);
}

TEST_F(DriverTest, ARefusedConfirmKeepsThePromptAndIsCounted) {
  control_->refuse_next(1);
  auto driver = run(args({kA}, {capture(kA, CaptureStageState::AwaitingConfirmation, "r1")}));
  input_.write("\n");
  ASSERT_TRUE(control_->wait_for_calls(1));
  // A refused confirm is not remembered as answered, so the same prompt reads this line too. The
  // second call succeeds, which leaves the count at 1.
  input_.write("\n");
  ASSERT_TRUE(control_->wait_for_calls(2));
  EXPECT_EQ(control_->calls(),
            (std::vector<std::string>{"confirm glove.a.left r1", "confirm glove.a.left r1"}));
  auto report = driver.stop();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->failed_actions, 1u);
}

TEST_F(DriverTest, ClosedInputCancelsOnce) {
  // The route is there so that calibration values can be published as a visible sign of further
  // passes.
  auto driver = run(args({kA}, {capture(kA, CaptureStageState::AwaitingConfirmation, "r1")}, {route_of(kA)}));
  input_.close_write();
  ASSERT_TRUE(control_->wait_for_calls(1));
  // Later passes (one draws this value) do not cancel again.
  ASSERT_TRUE(driver.handle().update_calibration(1, calibration(kA, "p")));
  ASSERT_TRUE(output_->wait_for("[Calibration]"));
  ASSERT_TRUE(driver.handle().update_calibration(2, calibration(kA, "q")));
  EXPECT_EQ(control_->calls(), std::vector<std::string>{"cancel glove.a.left r1"});
  EXPECT_TRUE(driver.stop().has_value());
}

// Counts matches that do not overlap. The part must not be empty, since the search moves forward
// by its length.
std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// An input at its end can never answer: the open prompt is cancelled, the
// operator told once, and a later capture's prompt is neither drawn nor
// cancelled, however many captures follow, but handed over to the
// application, once, and not before a capture other than the cancelled one
// awaits an answer.
TEST_F(DriverTest, EndedInputCancelsOnceAndHandsLaterCapturesOver) {
  auto start = args({kA}, {capture(kA, CaptureStageState::AwaitingConfirmation, "r1")}, {route_of(kA)});
  // The worker's thread calls the function, hence the atomic; the function holds its own share of
  // the counter.
  auto handed_over = std::make_shared<std::atomic<int>>(0);
  start.hand_over = [handed_over] { handed_over->fetch_add(1); };
  auto driver = run(std::move(start));
  input_.close_write();
  ASSERT_TRUE(control_->wait_for_calls(1));
  ASSERT_TRUE(output_->wait_for("console input has ended"));
  const auto handle = driver.handle();
  // Values are taken in order: once this one is drawn, the worker has been
  // idle with only the cancelled prompt in view.
  ASSERT_TRUE(handle.update_calibration(1, calibration(kA, "p")));
  ASSERT_TRUE(output_->wait_for("[Calibration]"));
  EXPECT_EQ(handed_over->load(), 0);
  ASSERT_TRUE(
      handle.update_capture(1, capture(kA, CaptureStageState::AwaitingConfirmation, "r2", false, "s2")));
  ASSERT_TRUE(platform::testing::eventually([&] { return handed_over->load() == 1; }));
  // A third session with a new request. The worker emptied its hand-over function at the first
  // call, so this capture cannot trigger a second.
  ASSERT_TRUE(
      handle.update_capture(2, capture(kA, CaptureStageState::AwaitingConfirmation, "r3", true, "s3")));
  ASSERT_TRUE(handle.update_calibration(2, calibration(kA, "q")));
  // Once the second calibration is drawn, r3 has been taken from the slot before it, so a prompt
  // for r3 would already be in the output.
  ASSERT_TRUE(
      platform::testing::eventually([&] { return occurrences(output_->bytes(), "[Calibration]") == 2; }));
  EXPECT_TRUE(driver.stop().has_value());
  EXPECT_EQ(handed_over->load(), 1);
  EXPECT_EQ(control_->calls(), std::vector<std::string>{"cancel glove.a.left r1"});
  // The single "Open the hand" is r1's prompt from the replayed snapshot; r2 and r3 arrived after
  // the end of input and drew nothing.
  const std::string drawn = output_->bytes();
  EXPECT_EQ(occurrences(drawn, "Open the hand"), 1u) << drawn;
  EXPECT_EQ(occurrences(drawn, kConsoleInputEndedText), 1u) << drawn;
}

TEST_F(DriverTest, AThrowingControlServiceFailsTheWorker) {
  control_->throw_from_now_on();
  auto driver = run(args({kA}, {capture(kA, CaptureStageState::AwaitingConfirmation, "r1")}));
  input_.write("\n");
  ASSERT_TRUE(control_->wait_for_calls(1));  // the call that throws
  // The exception ends the worker but does not escape its thread: stop() returns it as an error in
  // place of a report.
  auto stopped = driver.stop();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "terminal progress driver worker panicked");
}

}  // namespace
}  // namespace movra::terminal
