/*
 * Checks how a calibration session tracks the phases of its jobs, publishes their public state,
 * gates store commits and cancels what is left. The tests build a session through one fixture,
 * drive it directly and then compare three views of it: the stored phases, the session state and
 * the lines the sink recorded. The fixture shares the sink and the generation cell with the
 * session, so a test makes a guarded session stale just by storing another number in the cell. The
 * sink accumulates lines, so tests clear it before the step whose output they check.
 */
#include "algorithms/calibration/session/session.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "algorithms/calibration/plan/testing/scripted_package.hpp"
#include "algorithms/calibration/session/testing/plan_builder.hpp"
#include "algorithms/calibration/session/testing/progress_recorder.hpp"

namespace movra::algorithms {
namespace {

using Phase = CalibrationJobPhase;
using Code = CalibrationJobFailureCode;

using RecordingSink = testing::CalibrationProgressRecorder;

std::shared_ptr<const CalibrationPlan> plan_of(std::size_t jobs) {
  return testing::calibration_plan(jobs, testing::scripted_package({}));
}

// The sink and the cell have member initialisers, so both exist before the constructor body hands
// them to the session. With `guarded` false the guard stays empty, and changing the cell then has
// no bearing on the test.
struct SessionFixture {
  explicit SessionFixture(std::size_t jobs, bool guarded = false) {
    std::optional<SourceGenerationGuard> guard;
    if (guarded) {
      // The cell and the guard both start at 7, so a guarded session begins current. A test
      // storing 8, 9, 1 or 12 later makes the two differ.
      cell->store(7);
      guard = SourceGenerationGuard{cell, std::make_shared<platform::PoisonMutex>(), 7};
    }
    session = CalibrationSession::create("0123456789abcdef0123456789abcdef", plan_of(jobs), sink, guard);
  }
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<SourceGenerationCell> cell = std::make_shared<SourceGenerationCell>(0);
  std::shared_ptr<CalibrationSession> session;
};

CalibrationJobFailure failure(std::string message) { return {Code::Calibration, std::move(message)}; }

TEST(CalibrationSessionState, PhasesMapToJobStates) {
  // Indexed by the numeric value of the phase, so the rows must follow the declaration order of
  // the enum. Calibrating, Persisting and Activating all collapse into Running.
  const CalibrationJobState expected[] = {CalibrationJobState::Pending,   CalibrationJobState::Running,
                                          CalibrationJobState::Running,   CalibrationJobState::Running,
                                          CalibrationJobState::Completed, CalibrationJobState::Failed,
                                          CalibrationJobState::Cancelled};
  for (int p = 0; p < 7; ++p) EXPECT_EQ(job_state(static_cast<Phase>(p)), expected[p]) << p;
  SessionFixture empty(0);
  // A plan without jobs has no progress to report, while a new session with two jobs already
  // reports its first one. That initial progress is held by the session and is not sent to the
  // sink, as the empty line list below shows.
  EXPECT_FALSE(empty.session->latest_progress().has_value());
  SessionFixture two(2);
  EXPECT_EQ(two.session->state(), CalibrationSessionState::Running);
  ASSERT_TRUE(two.session->latest_progress().has_value());
  EXPECT_EQ(two.session->latest_progress()->job.target.text(), "hand.t0.left");
  EXPECT_TRUE(two.sink->lines_with_failures().empty());
}

TEST(CalibrationSessionCommit, PublishesOnlyPublicChanges) {
  SessionFixture f(2);
  // One commit and the exact lines it must send; an empty `published` means the commit succeeds
  // silently.
  struct Step {
    std::size_t job;
    Phase phase;
    std::optional<CalibrationJobFailure> failure;
    std::vector<std::string> published;
  };
  // The rows run in order against one session, so each expectation depends on the rows before it.
  // Job 0 goes from Calibrating to Persisting to Activating without a line because its public
  // state stays Running; job 1 jumps straight to Activating and publishes "running" once.
  const std::vector<Step> steps = {
      {0, Phase::Pending, std::nullopt, {"hand.t0.left:pending"}},
      {0, Phase::Pending, std::nullopt, {"hand.t0.left:pending"}},  // Pending always publishes
      {0, Phase::Calibrating, std::nullopt, {"hand.t0.left:running"}},
      {0, Phase::Persisting, std::nullopt, {}},
      {0, Phase::Activating, std::nullopt, {}},
      {0, Phase::Completed, std::nullopt, {"hand.t0.left:completed"}},
      {1, Phase::Pending, std::nullopt, {"hand.t1.left:pending"}},
      {1, Phase::Activating, std::nullopt, {"hand.t1.left:running"}},
      {1, Phase::Failed, failure("boom"), {"hand.t1.left:failed:boom"}},
      {1, Phase::Failed, failure("boom"), {}},  // an equal failure is no change
      {1, Phase::Failed, failure("bang"), {"hand.t1.left:failed:bang"}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // Cleared for each step, so the comparison sees the lines of this commit alone.
    f.sink->clear();
    EXPECT_TRUE(f.session->commit_phase(steps[i].job, steps[i].phase, steps[i].failure)) << i;
    EXPECT_EQ(f.sink->lines_with_failures(), steps[i].published) << i;
    EXPECT_EQ(f.session->phases()[steps[i].job], steps[i].phase) << i;
  }
  // The last published change wins: "bang" replaced "boom" because a different failure text counts
  // as a change even though the phase stayed Failed.
  EXPECT_EQ(f.session->latest_progress()->job.failure, failure("bang"));
  // A pair breaking the invariant is a programming error.
  SessionFixture g(1);
  // Failed must come with a failure. The session throws here instead of returning false, which is
  // kept for stale or cancelled sessions.
  EXPECT_THROW(g.session->commit_phase(0, Phase::Failed, std::nullopt), InvariantFailure);
}

TEST(CalibrationSessionCommit, StaleOrCancelledSessionsChangeNothing) {
  SessionFixture stale(1, true);
  // The guard expects 7, so 8 makes the session stale.
  stale.cell->store(8);
  EXPECT_TRUE(stale.session->is_stale());
  EXPECT_FALSE(stale.session->commit_phase(0, Phase::Calibrating, std::nullopt));
  SessionFixture cancelled(1);
  cancelled.session->set_cancelled();
  EXPECT_FALSE(cancelled.session->commit_phase(0, Phase::Calibrating, std::nullopt));
  // A refused commit must leave both the phase and the sink untouched, whichever reason refused
  // it.
  for (SessionFixture* f : {&stale, &cancelled}) {
    EXPECT_EQ(f->session->phases()[0], Phase::Pending);
    EXPECT_TRUE(f->sink->lines_with_failures().empty());
  }
}

TEST(CalibrationSessionCommit, GateNamesCancellationBeforeStaleness) {
  SessionFixture f(1, true);
  int commits = 0;
  // The operation counts its calls and always fails with its own text. The message therefore tells
  // whether the gate let it run, and the counter confirms it.
  const CalibrationCommitGate::CommitOperation operation =
      [&]() -> std::expected<void, CalibrationStoreError> {
    ++commits;
    return std::unexpected(CalibrationStoreError::io_text("disk full"));
  };
  EXPECT_EQ(f.session->commit(operation).error().message(), "calibration store I/O failed: disk full");
  // From here the session is stale but not cancelled, so the gate answers with the generation
  // message.
  f.cell->store(9);
  EXPECT_EQ(f.session->commit(operation).error().message(),
            "invalid calibration record: calibration source generation changed before persistence commit");
  // Now both reasons hold, and the cancellation message must be the one returned.
  f.session->set_cancelled();
  EXPECT_EQ(f.session->commit(operation).error().message(),
            "invalid calibration record: calibration session was cancelled before persistence commit");
  // Only the first call reached the operation; the two refused ones returned before running it.
  EXPECT_EQ(commits, 1);
}

TEST(CalibrationSessionCancel, GuardedKeepsAnActivatingJob) {
  SessionFixture f(3);
  ASSERT_TRUE(f.session->commit_phase(0, Phase::Activating, std::nullopt));
  f.sink->clear();
  // One activating job blocks the whole guarded cancellation: jobs 1 and 2 stay Pending too, not
  // just job 0.
  EXPECT_FALSE(f.session->cancel_pending_jobs(CalibrationCancelMode::Guarded, true));
  EXPECT_EQ(f.session->phases(), (std::vector<Phase>{Phase::Activating, Phase::Pending, Phase::Pending}));
  EXPECT_EQ(f.session->state(), CalibrationSessionState::Running);

  // Completing job 0 removes the obstacle, so the same call now succeeds. Job 1 is in Calibrating,
  // which a guarded cancellation may mark.
  ASSERT_TRUE(f.session->commit_phase(0, Phase::Completed, std::nullopt));
  ASSERT_TRUE(f.session->commit_phase(1, Phase::Calibrating, std::nullopt));
  f.sink->clear();
  EXPECT_TRUE(f.session->cancel_pending_jobs(CalibrationCancelMode::Guarded, true));
  EXPECT_EQ(f.session->phases(), (std::vector<Phase>{Phase::Completed, Phase::Cancelled, Phase::Cancelled}));
  EXPECT_EQ(f.session->state(), CalibrationSessionState::Cancelled);
  // Each newly cancelled job gets one line, in job order, and the completed job gets none. The
  // latest progress is therefore that of the last job marked.
  EXPECT_EQ(f.sink->lines_with_failures(),
            (std::vector<std::string>{"hand.t1.left:cancelled", "hand.t2.left:cancelled"}));
  EXPECT_EQ(f.session->latest_progress()->job.target.text(), "hand.t2.left");
  // Repeating the call finds no job left to mark and returns false.
  EXPECT_FALSE(f.session->cancel_pending_jobs(CalibrationCancelMode::Guarded, true));
}

TEST(CalibrationSessionCancel, NothingToMark) {
  SessionFixture f(1);
  ASSERT_TRUE(f.session->commit_phase(0, Phase::Failed, failure("x")));
  // The only job has already failed, so nothing is marked and the session state stays Running
  // instead of becoming Cancelled.
  EXPECT_FALSE(f.session->cancel_pending_jobs(CalibrationCancelMode::Guarded, true));
  EXPECT_EQ(f.session->state(), CalibrationSessionState::Running);
  SessionFixture stale(1, true);
  // Here the job could be marked, but the cell holds 1 and the guard expects 7, so a guarded
  // cancellation does nothing.
  stale.cell->store(1);
  EXPECT_FALSE(stale.session->cancel_pending_jobs(CalibrationCancelMode::Guarded, true));
  EXPECT_EQ(stale.session->phases()[0], Phase::Pending);
}

TEST(CalibrationSessionCancel, ForcedMarksActivatingAndRetiresOnlyItsGeneration) {
  SessionFixture f(2, true);
  ASSERT_TRUE(f.session->commit_phase(0, Phase::Activating, std::nullopt));
  f.sink->clear();
  // Being cancelled already makes commit_phase refuse, yet the forced cancellation still marks the
  // jobs and publishes them.
  f.session->set_cancelled();
  EXPECT_TRUE(f.session->cancel_pending_jobs(CalibrationCancelMode::Forced, false));
  EXPECT_EQ(f.session->phases(), (std::vector<Phase>{Phase::Cancelled, Phase::Cancelled}));
  // The cell still held the session's own 7, so the forced cancellation reset it to 0.
  EXPECT_EQ(f.cell->load(), 0u);
  EXPECT_EQ(f.sink->lines_with_failures(),
            (std::vector<std::string>{"hand.t0.left:cancelled", "hand.t1.left:cancelled"}));

  // Stale already: Forced still marks, and leaves a newer generation alone.
  SessionFixture moved(1, true);
  // 12 stands for a generation that replaced 7; resetting it would retire a generation this
  // session does not own.
  moved.cell->store(12);
  EXPECT_TRUE(moved.session->cancel_pending_jobs(CalibrationCancelMode::Forced, false));
  EXPECT_EQ(moved.cell->load(), 12u);
  EXPECT_EQ(moved.session->state(), CalibrationSessionState::Cancelled);
}

}  // namespace
}  // namespace movra::algorithms
