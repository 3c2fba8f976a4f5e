/*
 * Drives whole capture sessions against a store in a temporary folder and checks the state, the
 * returned errors, the saved file and the values a recorder received. A session is started with
 * one advance and a publication, then moved on by confirming the current request and feeding
 * frames until the stage has enough. Skip, retry, cancel and terminate branch off from that path.
 * Request ids are read afresh from a snapshot at each step, because a retry replaces them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "algorithms/capture/plan/testing/capture_run.hpp"
#include "algorithms/capture/session/session.hpp"
#include "algorithms/capture/session/testing/progress_recorder.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::algorithms {
namespace {

using Kind = CaptureSessionError::Kind;
using Phase = CaptureSessionPhase;

using Recorder = testing::ProgressRecorder;

// The default plan has a required stage s1 that needs two frames and a stage s2 that needs one and
// may be skipped, so confirm, two frames and a skip run it to its end.
std::shared_ptr<const PreparedCaptureRun> run_with(std::string operator_id,
                                                   std::vector<CaptureStagePlan> stages = {
                                                       {"s1", "one", 2, false}, {"s2", "two", 1, true}}) {
  return testing::prepared_capture_run({.operator_id = std::move(operator_id), .stages = std::move(stages)});
}

// Builds sessions that share the test's store folder and recorder, and stands in for the
// coordinator by taking the session's locks itself. A test that makes two sessions therefore finds
// the values of both in one recorder.
class CaptureOperationsTest : public ::testing::Test {
 protected:
  std::shared_ptr<CaptureSession> make(std::string operator_id = "op",
                                       std::optional<SourceGenerationGuard> guard = std::nullopt) {
    return std::make_shared<CaptureSession>("sess", *CaptureStore::open(root_),
                                            run_with(std::move(operator_id)), std::move(guard), recorder_);
  }
  std::shared_ptr<CaptureSession> make_with(std::vector<CaptureStagePlan> stages) {
    return std::make_shared<CaptureSession>("sess", *CaptureStore::open(root_),
                                            run_with("op", std::move(stages)), std::nullopt, recorder_);
  }
  // The coordinator's start: the first advance, then a publication.
  static void start(CaptureSession& session) {
    {
      // Both locks are confined to this block because publish_progress is a session operation of
      // its own and takes the operation lock again.
      const auto operation = session.lock_operation();
      auto state = session.lock_state();
      session.advance(*state);
    }
    session.publish_progress();
  }
  // The coordinator's frame intake while collecting.
  static void frame(CaptureSession& session, double t) {
    // Held until after the commit, so no other operation can change the session between the
    // snapshot and its publication.
    const auto operation = session.lock_operation();
    CaptureSessionSnapshot snapshot;
    {
      auto state = session.lock_state();
      // A frame that arrives outside the collecting phase is dropped without a commit, so it adds
      // no value to the recorder.
      if (state->phase != Phase::Collecting) return;
      auto& stage = state->stages[*state->current];
      stage.frames.push_back({json::Value::object(), t});
      // With two samples required, the first frame leaves 1 < 2 and the stage stays open; the
      // second gives 2 >= 2 and closes it. The stage is marked completed before advance, which may
      // go on to save the capture set, and only completed stages count as samples.
      if (stage.frames.size() >= state->run->plan.stages[*state->current].required_sample_count) {
        stage.state = CaptureStageState::Completed;
        session.advance(*state);
      }
      // Built while the state lock is held, then committed after this block, since a commit must
      // not run under the state lock.
      snapshot = CaptureSessionSnapshot::build(session.session_id(), *state);
    }
    session.commit(snapshot);
  }
  // Gives an empty string when the snapshot has no request, so a missing request shows up as a
  // refused confirm or skip in the calling test.
  static std::string request_of(CaptureSession& session) {
    return session.snapshot().request_id.value_or("");
  }

  // Declared before root_, whose initializer reads the folder's path; members are initialized in
  // declaration order.
  platform::testing::TemporaryFolder folder_{"capture-operations"};
  std::filesystem::path root_ = folder_.path() / "captures";
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

TEST_F(CaptureOperationsTest, AHostCaptureRunsToItsSavedSet) {
  auto session = make();
  start(*session);
  // Starting yields exactly one value, the first stage awaiting confirmation, and it carries the
  // same request id as the snapshot.
  ASSERT_EQ(recorder_->values().size(), 1u);
  const std::string request = request_of(*session);
  EXPECT_EQ(request.size(), 32u);
  EXPECT_EQ(recorder_->values()[0].stage().request_id(), request);
  ASSERT_TRUE(session->confirm(request).has_value());
  frame(*session, 0.1);
  frame(*session, 0.2);
  EXPECT_EQ(session->snapshot().current_stage, "s2");
  // s1 has its two frames, but nothing is completed while s2 is still open.
  EXPECT_FALSE(session->completed_capture());
  ASSERT_TRUE(session->skip(request_of(*session)).has_value());
  const auto completed = session->completed_capture();
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->run->plan.identity, session->snapshot().plan.identity);
  // Two stages were planned but one sample is saved: the skipped s2 holds no frames and
  // contributes none.
  ASSERT_EQ(completed->capture_set->stage_samples.size(), 1u);
  EXPECT_EQ(completed->capture_set->stage_samples[0].frames.size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(
      capture_file_path(root_, "op", "glove.main.left", "left", completed->run->plan.identity)));
  EXPECT_EQ(recorder_->values().back().session_state(), CaptureSessionState::Completed);
  EXPECT_EQ(session->snapshot().next_action, CaptureNextAction::Complete);
}

TEST_F(CaptureOperationsTest, RefusalsWithTheirKindsAndTexts) {
  auto session = make();
  start(*session);
  const std::string request = request_of(*session);
  struct Case {
    std::function<std::expected<void, CaptureSessionError>()> call;
    Kind kind;
    std::string text;
  };
  // The calls run later, in the loop, against a session that each refusal leaves unchanged.
  // Skipping uses the valid request of s1, so it passes the request check and is refused for the
  // stage itself.
  const std::vector<Case> cases = {
      {[&] { return session->confirm("other"); }, Kind::StaleRequest, "capture request is stale"},
      {[&] { return session->skip(request); }, Kind::RequiredStage, "capture stage s1 is required"},
      {[&] { return session->retry("zz"); }, Kind::UnknownStage, "capture plan has no stage zz"},
      {[&] { return session->retry("s1"); }, Kind::InvalidControl,
       "capture stage s1 is not available to retry"},
  };
  for (const Case& c : cases) {
    const std::size_t published = recorder_->values().size();
    auto refused = c.call();
    ASSERT_FALSE(refused.has_value()) << c.text;
    EXPECT_EQ(refused.error().kind, c.kind);
    EXPECT_EQ(refused.error().message(), c.text);
    EXPECT_EQ(recorder_->values().size(), published) << "a refusal publishes nothing";
  }
  // Confirming keeps the request id, as the check after the next loop shows, so the refusals in
  // the second table come from the phase and not from a mismatched id.
  ASSERT_TRUE(session->confirm(request).has_value());
  // While collecting: the request checks come first, then the stage's own.
  const std::vector<Case> collecting = {
      {[&] { return session->confirm(request); }, Kind::InvalidControl,
       "capture session is not awaiting confirmation"},
      {[&] { return session->skip(request); }, Kind::InvalidControl,
       "capture session is not awaiting confirmation"},
      {[&] { return session->retry("s1"); }, Kind::InvalidControl,
       "capture stage s1 is not available to retry"},
      {[&] { return session->retry("s2"); }, Kind::InvalidControl,
       "capture stage s2 is not available to retry"},
  };
  for (const Case& c : collecting) {
    const std::size_t published = recorder_->values().size();
    auto refused = c.call();
    ASSERT_FALSE(refused.has_value()) << c.text;
    EXPECT_EQ(refused.error().kind, c.kind);
    EXPECT_EQ(refused.error().message(), c.text);
    EXPECT_EQ(recorder_->values().size(), published) << "a refusal publishes nothing";
  }
  EXPECT_EQ(session->snapshot().request_id, request);  // unchanged by the refusals
  frame(*session, 0.1);
  frame(*session, 0.2);
  // A retry sends a new request id back; the old one is stale then.
  const std::string stage2 = request_of(*session);
  ASSERT_TRUE(session->retry("s1").has_value());
  EXPECT_EQ(session->snapshot().current_stage, "s1");
  // All three calls are made before the loop body first runs. The session awaits s1 under its new
  // id, so the id of s2 and the empty id are both stale.
  for (auto stale : {session->confirm(stage2), session->skip(stage2), session->skip("")}) {
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error().kind, Kind::StaleRequest);
    EXPECT_EQ(stale.error().message(), "capture request is stale");
  }
  ASSERT_TRUE(session->cancel().has_value());
  for (auto refused : {session->cancel(), session->retry("s1")}) {
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Kind::InvalidControl);
  }
  EXPECT_EQ(session->cancel().error().message(), "capture session is already terminal");
  EXPECT_EQ(session->retry("s1").error().message(),
            "completed, failed or cancelled capture session cannot retry");
  // Terminate on a terminal session still commits (nothing new to tell).
  session->terminate();
  EXPECT_EQ(session->snapshot().state, CaptureSessionState::Cancelled);
}

// Two retries of the first stage, the first while the second stage is open
// and the second while the third is: each stage reported earlier is not
// reported again on the way back.
TEST_F(CaptureOperationsTest, RetriesNeverRepeatAStageReportedEarlier) {
  // One frame per stage, so each fill closes exactly one stage.
  auto session = make_with({{"s1", "one", 1, false}, {"s2", "two", 1, false}, {"s3", "three", 1, false}});
  start(*session);
  // A failed ASSERT_TRUE in this lambda leaves only the lambda; the test is marked failed but its
  // body carries on.
  const auto fill = [&] {
    ASSERT_TRUE(session->confirm(request_of(*session)).has_value());
    frame(*session, 0.1);
  };
  fill();  // s1 done, s2 awaiting
  ASSERT_TRUE(session->retry("s1").has_value());
  fill();  // s1 done again, s2 awaiting again
  fill();  // s2 done, s3 awaiting
  // Taken after s3 has opened, so the list below covers only the second retry and the way back.
  const std::size_t mark = recorder_->values().size();
  ASSERT_TRUE(session->retry("s1").has_value());
  fill();  // s1 done again, s3 awaiting again
  std::vector<std::pair<std::string, CaptureStageState>> told;
  for (std::size_t i = mark; i < recorder_->values().size(); ++i)
    told.emplace_back(recorder_->values()[i].stage().stage_id(), recorder_->values()[i].stage().state());
  using S = CaptureStageState;
  // The retry gives the first value, the confirm the second, and the single frame the last two: s1
  // completed and s3 open again. s2 was completed and reported before the mark, so it is absent.
  EXPECT_EQ(told, (std::vector<std::pair<std::string, CaptureStageState>>{{"s1", S::AwaitingConfirmation},
                                                                          {"s1", S::Collecting},
                                                                          {"s1", S::Completed},
                                                                          {"s3", S::AwaitingConfirmation}}));
}

TEST_F(CaptureOperationsTest, ABlankOperatorFailsWithoutAFile) {
  auto session = make(" \t");
  start(*session);
  ASSERT_TRUE(session->confirm(request_of(*session)).has_value());
  frame(*session, 0.1);
  frame(*session, 0.2);
  // The skip itself succeeds although the session ends as failed: the blank operator is refused
  // only when the last stage closes and the set is built. The failure is read from the snapshot,
  // not from the returned value.
  ASSERT_TRUE(session->skip(request_of(*session)).has_value());
  const auto snapshot = session->snapshot();
  EXPECT_EQ(snapshot.state, CaptureSessionState::Failed);
  ASSERT_TRUE(snapshot.failure.has_value());
  EXPECT_EQ(snapshot.failure->message, "invalid capture set: operator and finite creation time are required");
  EXPECT_FALSE(session->completed_capture());
  // is_empty throws for a missing path, so this also requires that the store folder exists.
  EXPECT_TRUE(std::filesystem::is_empty(root_));
  EXPECT_EQ(recorder_->values().back().failure(), snapshot.failure);
}

TEST_F(CaptureOperationsTest, AMovedGenerationCancelsBeforeTheSaveAndTerminateClearsOnlyItsOwn) {
  auto cell = std::make_shared<SourceGenerationCell>();
  cell->store(3);
  SourceGenerationGuard guard{cell, std::make_shared<platform::PoisonMutex>(), 3};
  auto session = make("op", guard);
  start(*session);
  ASSERT_TRUE(session->confirm(request_of(*session)).has_value());
  frame(*session, 0.1);
  cell->store(4);  // the source moved on before the last stage
  // The frame below still completes s1 and opens s2, since the skip after it is accepted, but with
  // the cell at 4 and the guard expecting 3 neither commit reaches the recorder.
  const std::size_t published = recorder_->values().size();
  frame(*session, 0.2);
  ASSERT_TRUE(session->skip(request_of(*session)).has_value());
  EXPECT_EQ(session->snapshot().state, CaptureSessionState::Cancelled);
  EXPECT_EQ(recorder_->values().size(), published);
  EXPECT_FALSE(session->completed_capture());
  EXPECT_TRUE(std::filesystem::is_empty(root_));
  session->terminate();
  // Clearing is conditional on the expected generation: the cell holds 4, the guard expects 3, so
  // terminate leaves it alone.
  EXPECT_EQ(cell->load(), 4u);  // not this session's generation

  // The opposite case, with a cell of its own: it still holds the expected 9 when the session is
  // terminated, so it is reset to 0 and the running session is cancelled.
  auto cell2 = std::make_shared<SourceGenerationCell>();
  cell2->store(9);
  auto own = make("op", SourceGenerationGuard{cell2, std::make_shared<platform::PoisonMutex>(), 9});
  start(*own);
  own->terminate();
  EXPECT_EQ(cell2->load(), 0u);
  EXPECT_EQ(own->snapshot().state, CaptureSessionState::Cancelled);
}

}  // namespace
}  // namespace movra::algorithms
