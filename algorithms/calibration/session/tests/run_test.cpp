/*
 * Runs calibration sessions through start_calibration_session, plus a few built directly without a
 * thread, and checks their outcome, published progress and records left on disk. RunFixture
 * supplies a plan whose package hands out calibrators that run the test's script, a store in a
 * temporary folder and a recording sink. Its start() bundles these, and a test adjusts the bundle
 * before moving it into the start call. To hold a session still, a test blocks the script or the
 * callback on a latch, waits for a flag saying it got there, acts, then releases. result() blocks
 * until the session leaves Running, so it also orders the session's work before later checks.
 */
#include "algorithms/calibration/session/run.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "algorithms/calibration/plan/testing/scripted_package.hpp"
#include "algorithms/calibration/session/testing/plan_builder.hpp"
#include "algorithms/calibration/session/testing/progress_recorder.hpp"
#include "algorithms/calibration/session/testing/run_access.hpp"
#include "algorithms/calibration/session/testing/session_access.hpp"
#include "platform/testing/eventually.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::algorithms {
namespace {

using Sink = testing::CalibrationProgressRecorder;

// Calibrates by calling `script` with the target.
class ScriptedCalibrator final : public Calibrator {
 public:
  using Script = std::function<std::expected<CalibrationOutcome, CalibrationExecutionError>(const TargetId&)>;
  explicit ScriptedCalibrator(Script script) : script_(std::move(script)) {}
  // Capture samples and source are ignored, so the outcome depends on the target alone. An
  // exception from the script passes through unchanged, which the throwing test needs.
  std::expected<CalibrationOutcome, CalibrationExecutionError> calibrate(std::span<const CaptureStageSample>,
                                                                         const SourceId&,
                                                                         const TargetId& target) override {
    return script_(target);
  }

 private:
  // Runs on the session thread. Whatever the script captures by reference must outlive that
  // thread's last call.
  Script script_;
};

// The plain success script: every target gets the same small artifact. Dereferencing create()
// without a check relies on these fixed arguments being accepted.
std::expected<CalibrationOutcome, CalibrationExecutionError> good(const TargetId&) {
  return CalibrationOutcome{
      *CalibrationArtifact::create("artifacts/a.yaml", "application/yaml", "utf-8", "x: 1\n"),
      json::Value::object()};
}

// One test's plan, store and sink. Sessions started from the same fixture share the store, so a
// later one can activate records that an earlier one saved.
struct RunFixture {
  explicit RunFixture(ScriptedCalibrator::Script script, std::size_t jobs = 3) {
    testing::ScriptedPackageOptions options;
    // The factory keeps its own copy of the script and gives each calibrator another, so plain
    // values captured by a script are not shared between jobs; state captured by reference is.
    options.calibrators =
        [script](const SourceId&,
                 const TargetId&) -> std::expected<std::unique_ptr<Calibrator>, NativePackageError> {
      return std::make_unique<ScriptedCalibrator>(script);
    };
    const auto package = testing::scripted_package(std::move(options));
    // Operator, source and side repeat the values calibration_plan gives the plan, so capture and
    // plan describe the same session.
    auto capture = std::make_shared<CaptureSet>();
    capture->operator_id = "op";
    capture->source_id = "glove.main.left";
    capture->side = "left";
    plan = testing::calibration_plan(jobs, package, capture);
    store =
        std::make_shared<platform::Mutex<CalibrationStore>>(CalibrationStore(folder.path() / "calibrations"));
  }
  CalibrationSessionStart start() {
    CalibrationSessionStart s;
    s.store = store;
    s.topics = sink;
    s.plan = plan;
    // Accepts every activation, so a job with a good calibration completes. Tests of activation
    // replace it.
    s.callback = [](const CalibrationJob&, CalibrationRecord) -> std::expected<void, std::string> {
      return {};
    };
    return s;
  }
  // Counts the entries named "record-..." directly in the store folder. A folder that does not
  // exist counts as 0, since iterating it would throw.
  std::size_t record_dirs() const {
    std::size_t n = 0;
    if (!std::filesystem::exists(folder.path() / "calibrations")) return 0;
    for (const auto& e : std::filesystem::directory_iterator(folder.path() / "calibrations")) {
      n += e.path().filename().string().starts_with("record-") ? 1 : 0;
    }
    return n;
  }
  // Declared first and so destroyed last, after the store that works inside it.
  platform::testing::TemporaryFolder folder;
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  std::shared_ptr<const CalibrationPlan> plan;
  SharedCalibrationStore store;
};

TEST(CalibrationSessionThread, ASecondJobFailureDoesNotStopTheOthers) {
  RunFixture f([](const TargetId& target) -> std::expected<CalibrationOutcome, CalibrationExecutionError> {
    if (target.text() == "hand.t1.left")
      return std::unexpected(
          CalibrationExecutionError{CalibrationExecutionError::Kind::AlgorithmFailed, "boom"});
    return good(target);
  });
  auto session = start_calibration_session(f.start());
  ASSERT_TRUE(session.has_value()) << session.error().text;
  const auto result = (*session)->result();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "calibration algorithm failed: boom");
  // Three samples per job: the phases from Calibrating to Activating all show as running, and an
  // unchanged public state is not published again. The failure of hand.t1.left leaves the samples
  // of hand.t2.left as they would be otherwise.
  EXPECT_EQ(f.sink->lines(), (std::vector<std::string>{
                                 "hand.t0.left:pending", "hand.t0.left:running", "hand.t0.left:completed",
                                 "hand.t1.left:pending", "hand.t1.left:running", "hand.t1.left:failed",
                                 "hand.t2.left:pending", "hand.t2.left:running", "hand.t2.left:completed"}));
  // The result is the failure alone, yet the two completed jobs keep their records in the session
  // and on disk.
  EXPECT_EQ((*session)->records().size(), 2u);
  EXPECT_EQ(f.record_dirs(), 2u);
}

TEST(CalibrationSessionMends, SpawnFailureEndsTheSession) {
  RunFixture f(good);
  auto start = f.start();
  std::shared_ptr<CalibrationSession> attached;
  bool detached = false;
  // Keeps the session alive after the start call fails, so its final state can be examined.
  start.attach = [&](const std::shared_ptr<CalibrationSession>& s) { attached = s; };
  start.detach = [&] { detached = true; };
  CalibrationSessionStartTestAccess::set_spawn(
      start, [](std::function<void()>) -> std::expected<void, std::string> {
        // Refuses without running the body, as when the OS cannot create a thread. The text must
        // reappear after the prefix in the start error.
        return std::unexpected(std::string("Resource temporarily unavailable"));
      });
  auto session = start_calibration_session(std::move(start));
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().kind, CalibrationStartError::Kind::OrchestrationConflict);
  EXPECT_EQ(session.error().text, "failed to start calibration session: Resource temporarily unavailable");
  ASSERT_NE(attached, nullptr);
  EXPECT_TRUE(detached);
  EXPECT_TRUE(attached->is_cancelled());
  // Fatal on purpose: result() waits while the session is Running, and with no thread to finish it
  // the next check would hang.
  ASSERT_EQ(attached->state(), CalibrationSessionState::Cancelled);
  EXPECT_EQ(attached->result().error().message, "calibration session was cancelled");
}

TEST(CalibrationSessionMends, AThrowingCalibratorFailsItsJob) {
  RunFixture f(
      [](const TargetId&) -> std::expected<CalibrationOutcome, CalibrationExecutionError> {
        // The exception must be turned into a job failure on the session thread; one that escaped
        // a thread's function would end the whole test program.
        throw std::runtime_error("native crash");
      },
      1);
  auto session = start_calibration_session(f.start());
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(
      platform::testing::eventually([&] { return (*session)->state() != CalibrationSessionState::Running; }));
  const auto result = (*session)->result();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "calibration session internal failure: native crash");
  EXPECT_EQ((*session)->state(), CalibrationSessionState::Failed);
}

// Covers the gap in cancel() between setting the flag and marking the jobs. If finish() runs
// there, it already makes the session Cancelled and leaves nothing to mark, but the caller must
// still be told true.
TEST(CalibrationSessionMends, CancelRacingTheThreadsCancelledFinishIsTrue) {
  RunFixture f(good, 1);
  auto session = CalibrationSession::create("s", f.plan, f.sink, std::nullopt);
  // The hook captures the shared_ptr by reference; a copy stored inside the session would keep the
  // session alive through itself.
  CalibrationSessionTestAccess::set_cancel_hook(
      *session, [&] { session->finish(); });  // the thread saw the flag and stopped
  EXPECT_TRUE(session->cancel());
  EXPECT_TRUE(session->is_cancelled());
  EXPECT_EQ(session->state(), CalibrationSessionState::Cancelled);
}

TEST(CalibrationSessionMends, TrackerCloseWaitsForABlockedThread) {
  std::latch release(1);
  std::atomic<bool> entered{false};
  RunFixture f(
      [&](const TargetId& target) -> std::expected<CalibrationOutcome, CalibrationExecutionError> {
        entered = true;
        release.wait();
        return good(target);
      },
      1);
  CalibrationSessionTracker tracker;
  auto start = f.start();
  // Held as a raw pointer, so the tracker must outlive the session thread; close() below waits for
  // that.
  start.tracker = &tracker;
  auto session = start_calibration_session(std::move(start));
  ASSERT_TRUE(session.has_value());
  while (!entered) std::this_thread::yield();
  std::atomic<bool> closed{false};
  // close() blocks until the calibrator returns, so it needs its own thread while this one checks
  // and then opens the latch.
  std::thread closer([&] {
    tracker.close();
    closed = true;
  });
  // close() cancelled the host session at once, and still waits for its thread.
  EXPECT_FALSE((*session)->result().has_value());
  // The result() call above returned only because close() had cancelled the session, so close() is
  // known to be under way here. The checks before join() are non-fatal: an early return would
  // destroy a joinable std::thread and terminate the program.
  EXPECT_FALSE(closed.load());
  EXPECT_EQ(tracker.live(), 1u);
  release.count_down();
  closer.join();
  EXPECT_EQ(tracker.live(), 0u);
  EXPECT_EQ(f.record_dirs(), 0u);  // cancelled before its record could be committed
}

TEST(CalibrationSessionControl, HostCancelDuringABlockedCalibration) {
  std::latch release(1);
  std::atomic<bool> entered{false};
  RunFixture f([&](const TargetId& target) -> std::expected<CalibrationOutcome, CalibrationExecutionError> {
    entered = true;
    release.wait();
    return good(target);
  });
  auto session = start_calibration_session(f.start());
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(platform::testing::eventually([&] { return entered.load(); }));
  EXPECT_TRUE((*session)->cancel());
  // The first call marked all three jobs, so nothing is left to cancel and the second reports
  // false.
  EXPECT_FALSE((*session)->cancel());
  EXPECT_EQ((*session)->result().error().message, "calibration session was cancelled");
  // Only the first job had started, so the other two go straight to cancelled without a pending
  // sample. All five samples are out while the calibrator is still blocked.
  EXPECT_EQ(f.sink->lines(), (std::vector<std::string>{"hand.t0.left:pending", "hand.t0.left:running",
                                                       "hand.t0.left:cancelled", "hand.t1.left:cancelled",
                                                       "hand.t2.left:cancelled"}));
  release.count_down();
  // The thread stops without a record once the calibrator returns.
  ASSERT_TRUE(platform::testing::eventually([&] { return (*session).use_count() == 1; }));
  EXPECT_EQ(f.record_dirs(), 0u);
  // The late, successful calibration adds no sample, because a phase change is refused once the
  // session is cancelled.
  EXPECT_EQ(f.sink->lines().size(), 5u);
}

TEST(CalibrationSessionControl, CancelWhileActivatingIsRefused) {
  std::latch release(1);
  std::atomic<bool> activating{false};
  RunFixture f(good, 2);
  auto start = f.start();
  start.callback = [&](const CalibrationJob&, CalibrationRecord) -> std::expected<void, std::string> {
    activating = true;
    // The latch stays open after its single count_down, so the second job's callback passes
    // straight through.
    release.wait();
    return std::unexpected(std::string("route is gone"));
  };
  auto session = start_calibration_session(std::move(start));
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(platform::testing::eventually([&] { return activating.load(); }));
  // Jobs run in plan order, so the blocked callback belongs to job 0.
  EXPECT_EQ((*session)->phases()[0], CalibrationJobPhase::Activating);
  release.count_down();
  const auto result = (*session)->result();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (CalibrationJobFailure{CalibrationJobFailureCode::Activation, "route is gone"}));
  // Saving comes before activation, so both jobs have a directory although neither completed;
  // records() holds completed jobs only and is empty.
  EXPECT_EQ(f.record_dirs(), 2u);  // a failed activation leaves the record stored
  EXPECT_TRUE((*session)->records().empty());

  // A job whose record is ready to activate cannot be cancelled.
  auto idle = CalibrationSession::create("s", f.plan, f.sink, std::nullopt);
  // No thread drives this session, so the test sets the phases itself and can jump from Pending to
  // Activating.
  ASSERT_TRUE(idle->commit_phase(0, CalibrationJobPhase::Activating, std::nullopt));
  EXPECT_FALSE(idle->cancel());
  // A refused cancel must leave the flag clear, or the commit_phase call to Completed below would
  // be refused.
  EXPECT_FALSE(idle->is_cancelled());
  EXPECT_EQ(idle->state(), CalibrationSessionState::Running);
  ASSERT_TRUE(idle->commit_phase(0, CalibrationJobPhase::Completed, std::nullopt));
  // Job 0 is now terminal and job 1 still Pending, so there is again something to cancel.
  EXPECT_TRUE(idle->cancel());
}

TEST(CalibrationSessionThread, TheRequiredArtifactIsComparedAsAPath) {
  struct Case {
    const char* output_path;
    const char* failure;  // nullptr: the job completes
  };
  // A doubled slash and a backslash both count as the same path as artifacts/a.yaml, while another
  // file name does not.
  const Case cases[] = {
      {"artifacts//a.yaml", nullptr},
      {"artifacts\\a.yaml", nullptr},
      {"artifacts/b.yaml", "calibration artifact for package pkg must be artifacts/a.yaml"},
  };
  for (const Case& c : cases) {
    const std::string path = c.output_path;
    RunFixture f(
        [path](const TargetId&) -> std::expected<CalibrationOutcome, CalibrationExecutionError> {
          return CalibrationOutcome{*CalibrationArtifact::create(path, "application/yaml", "utf-8", "x: 1\n"),
                                    json::Value::object()};
        },
        1);
    // The fixture's plan is const and shared, so the requirement is set on a copy.
    auto plan = std::make_shared<CalibrationPlan>(*f.plan);
    plan->jobs[0].required_artifact = "artifacts/a.yaml";
    auto start = f.start();
    start.plan = plan;
    auto session = start_calibration_session(std::move(start));
    ASSERT_TRUE(session.has_value());
    const auto result = (*session)->result();
    if (c.failure == nullptr) {
      // gtest evaluates the streamed text only when the check fails, so error() is not read from a
      // result that holds records.
      EXPECT_TRUE(result.has_value()) << path << ": " << result.error().message;
    } else {
      ASSERT_FALSE(result.has_value()) << path;
      EXPECT_EQ(result.error(), (CalibrationJobFailure{CalibrationJobFailureCode::Calibration, c.failure}));
      // The artifact is checked before anything is saved, so a mismatch leaves no record
      // directory.
      EXPECT_EQ(f.record_dirs(), 0u);
    }
  }
}

TEST(CalibrationSessionControl, APlanWithoutJobsCompletesSilently) {
  RunFixture f(good, 0);
  auto session = start_calibration_session(f.start());
  ASSERT_TRUE(session.has_value());
  // Latest progress starts as the first job's pending sample; without jobs there is none to take.
  EXPECT_FALSE((*session)->snapshot().latest_progress.has_value());
  const auto result = (*session)->result();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->empty());
  EXPECT_EQ((*session)->state(), CalibrationSessionState::Completed);
  EXPECT_TRUE(f.sink->lines().empty());
  EXPECT_EQ((*session)->session_id().size(), 32u);
  EXPECT_EQ((*session)->session_id().find('-'), std::string::npos);
}

TEST(CalibrationSessionStoredRecords, ValidationAndActivation) {
  RunFixture f(good, 2);
  auto first = start_calibration_session(f.start());
  ASSERT_TRUE(first.has_value());
  auto stored = (*first)->result();
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 2u);

  auto with_plan = [&](std::shared_ptr<const CalibrationPlan> plan, std::vector<CalibrationRecord> records) {
    auto start = f.start();
    start.plan = std::move(plan);
    start.activation_records = std::move(records);
    return start_calibration_session(std::move(start));
  };
  // Starts a session expected to be turned away with this text; a null plan means the fixture's
  // own. A fatal check in here leaves only the lambda, and the test goes on with the next case.
  const auto refused = [&](std::vector<CalibrationRecord> records, const std::string& text,
                           std::shared_ptr<const CalibrationPlan> plan = nullptr) {
    auto session = with_plan(plan ? plan : f.plan, std::move(records));
    ASSERT_FALSE(session.has_value()) << text;
    EXPECT_EQ(session.error().kind, CalibrationStartError::Kind::InvalidCalibrationRecord);
    EXPECT_EQ(session.error().text, text);
  };
  const auto& a = (*stored)[0];
  const auto& b = (*stored)[1];
  // The cases follow the order of the checks, each input passing the earlier ones: one record for
  // two jobs fails on the count, while the same record twice has the right count and fails as a
  // duplicate.
  refused({a}, "activation from records requires exactly one record per calibration job");
  refused({a, a}, "activation records contain a duplicate target");
  auto digest = b;
  digest.capture_payload_sha256 = std::string(64, 'a');  // the job's capture set has none
  refused({a, digest}, "activation record does not match its retained calibration job plan");
  auto later = b;
  // The creation time is not part of the job's plan, so this record still matches its job and
  // fails only when compared with what the store holds.
  later.created_at += 1;
  refused({a, later}, "activation record is not retained by the calibration store");

  // Stored records activate through the callback, in plan order.
  std::vector<std::string> activated;
  auto start = f.start();
  // Handed over in reverse, so that activation in plan order cannot come from the order of the
  // input.
  start.activation_records = std::vector<CalibrationRecord>{b, a};
  start.callback = [&](const CalibrationJob& job, CalibrationRecord) -> std::expected<void, std::string> {
    // Written on the session thread without a lock; the test reads it only after result() has
    // returned, when the callbacks are over.
    activated.push_back(job.target.text());
    return {};
  };
  auto session = start_calibration_session(std::move(start));
  ASSERT_TRUE(session.has_value());
  auto records = (*session)->result();
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ(activated, (std::vector<std::string>{"hand.t0.left", "hand.t1.left"}));
  // The record comes back equal to the stored one, creation time included, so activating it did
  // not calibrate again.
  EXPECT_EQ(records->at(0), a);

  // Replaces b in the store: a record of the same identity without artifact.
  auto needs_artifact = std::make_shared<CalibrationPlan>(*f.plan);
  needs_artifact->jobs[1].required_artifact = "artifacts/a.yaml";
  auto bare = build_calibration_record(f.plan->jobs[1], *f.plan->jobs[1].capture, CalibratorOutput{}, 5.0);
  // No session is saving this record, so the store gets a separate gate instead of a session's
  // own.
  UnconditionalCommitGate gate;
  // The store's lock is a temporary that ends with this statement, so it is free again before the
  // next session start needs the store.
  auto persisted = f.store->lock("store")->persist_record(bare, std::nullopt, gate);
  ASSERT_TRUE(persisted.has_value());
  // Uses the record the store returned, so the refusal comes from the missing artifact and not
  // from a record the store does not hold.
  refused({a, *persisted}, "activation record is missing its required artifact", needs_artifact);
}

}  // namespace
}  // namespace movra::algorithms
