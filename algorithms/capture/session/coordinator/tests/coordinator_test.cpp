/*
 * Tests the coordinator against a store in a temporary folder, with a recorder or no sink at all
 * as the receiver of progress. The cases cover reuse and conflicts, automatic starts, cancelling
 * by source, a store that cannot be searched, and sessions that ended early. The last one drives a
 * single session from three threads and then checks the recorded sequence. The tests hold the
 * returned pointers on purpose, because the coordinator's own reference does not keep a session
 * alive.
 */
#include "algorithms/capture/session/coordinator/coordinator.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "algorithms/capture/plan/testing/capture_run.hpp"
#include "algorithms/capture/session/testing/progress_recorder.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::algorithms {
namespace {

using Recorder = testing::ProgressRecorder;

// Stage s1 is required and needs 2 frames; s2 is optional and needs 1. Each call builds a new run,
// and the tests count on two of them having the same source and plan.
std::shared_ptr<const PreparedCaptureRun> run() {
  return testing::prepared_capture_run({.stages = {{"s1", "one", 2, false}, {"s2", "two", 1, true}}});
}

TEST(CaptureCoordinator, AHostCaptureAndItsReuse) {
  platform::testing::TemporaryFolder folder{"capture-coordinator"};
  const auto root = folder.path() / "captures";
  auto recorder = std::make_shared<Recorder>();
  CaptureSessionCoordinator coordinator(*CaptureStore::open(root), recorder);
  const auto source = run()->source;

  auto first = coordinator.start(run(), false, std::nullopt, true);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // Only s1 has something to tell: s2 is still pending, and a pending stage of a running session
  // is not published.
  ASSERT_EQ(recorder->values().size(), 1u);
  const auto request = (*first)->snapshot().request_id;
  ASSERT_TRUE(request && request->size() == 32);
  // A second start while awaiting conflicts; frames while awaiting are dropped.
  auto conflict = coordinator.start(run(), false, std::nullopt, true);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().kind, CaptureSessionError::Kind::CaptureConflict);
  EXPECT_EQ(conflict.error().message(), "another capture session is active for source glove.main.left");
  // The session still awaits confirmation, so this frame must leave the count at 0.
  coordinator.submit_frame(source, json::Value::object(), 0.1);
  EXPECT_EQ((*first)->snapshot().collected_sample_count, 0u);
  ASSERT_TRUE((*first)->confirm(*request).has_value());
  EXPECT_FALSE(coordinator.start(run(), false, std::nullopt, true).has_value());  // collecting
  coordinator.submit_frame(source, json::Value::object(), 0.1);
  // The second frame fills s1, which opens s2 with a request id of its own. That is why the skip
  // below reads the id from a new snapshot and does not use the first one.
  coordinator.submit_frame(source, json::Value::object(), 0.2);
  // Skipping the last open stage leaves nothing pending, so this call also saves the set; the file
  // must exist right after it.
  ASSERT_TRUE((*first)->skip(*(*first)->snapshot().request_id).has_value());
  const auto completed = (*first)->completed_capture();
  ASSERT_TRUE(completed);
  const auto file = capture_file_path(root, "op", source, "left", run()->plan.identity);
  ASSERT_TRUE(std::filesystem::exists(file));
  // Kept to compare with the time after the second start, which saves its reused samples again.
  const auto first_write = std::filesystem::last_write_time(file);

  // The second start reuses stage 1, skips stage 2 and completes at once.
  recorder->clear();
  auto second = coordinator.start(run(), false, std::nullopt, true);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ((*second)->snapshot().state, CaptureSessionState::Completed);
  // One publication gives both values: the cursor passes the finished s1 and goes on to s2 within
  // the same commit.
  ASSERT_EQ(recorder->values().size(), 2u);
  EXPECT_EQ(recorder->values()[0].stage().origin(), CaptureStageOrigin::Reused);
  EXPECT_EQ(recorder->values()[1].stage().state(), CaptureStageState::Skipped);
  EXPECT_TRUE((*second)->completed_capture());
  // The reused set must land under the same file name as the first one.
  EXPECT_EQ(std::filesystem::directory_iterator(root)->path().filename(), file.filename());
  // Equal times are accepted, since two quick writes can fall within one tick of the file clock.
  EXPECT_GE(std::filesystem::last_write_time(file), first_write);

  // Force skips the store; nobody holding the old session lets a new start in.
  auto forced = coordinator.start(run(), true, std::nullopt, false);
  // The first two sessions are still held here but are completed, so they cause no conflict.
  ASSERT_TRUE(forced.has_value());
  EXPECT_EQ((*forced)->snapshot().current_stage, "s1");
  // Drops the pointer to a session that still awaits confirmation. The coordinator's weak
  // reference expires with it, so the next start finds nothing live.
  forced->reset();
  EXPECT_TRUE(coordinator.start(run(), true, std::nullopt, false).has_value());
}

// Automatic calibration's start keeps the guard and the interaction mode on
// the session and publishes nothing; the host's start has no mode.
TEST(CaptureCoordinator, AnAutomaticStartCarriesItsModeAndPublishesNothing) {
  platform::testing::TemporaryFolder folder{"capture-coordinator"};
  auto recorder = std::make_shared<Recorder>();
  CaptureSessionCoordinator coordinator(*CaptureStore::open(folder.path() / "captures"), recorder);
  // The cell starts at generation 3 and the guard below expects 3, so the session is not stale.
  auto cell = std::make_shared<SourceGenerationCell>(3);
  auto lock = std::make_shared<platform::PoisonMutex>();
  for (const auto mode : {CalibrationInteractionMode::AutoTerminal, CalibrationInteractionMode::External}) {
    // The cancel at the end of each round publishes a value of its own, which would otherwise
    // spoil the check for an empty recorder in the next round.
    recorder->clear();
    auto session = coordinator.start(run(), AutomaticCaptureOptions{true, {cell, lock, 3}, mode});
    ASSERT_TRUE(session.has_value()) << session.error().message();
    EXPECT_EQ((*session)->interaction(), mode);
    ASSERT_TRUE((*session)->guard().has_value());
    EXPECT_EQ((*session)->guard()->expected, 3u);
    EXPECT_EQ((*session)->snapshot().current_stage, "s1") << "forced: nothing reused";
    EXPECT_TRUE(recorder->values().empty());
    ASSERT_TRUE((*session)->cancel().has_value());
  }
  recorder->clear();
  auto host = coordinator.start(run(), false, std::nullopt, true);
  ASSERT_TRUE(host.has_value());
  EXPECT_FALSE((*host)->interaction().has_value());
  EXPECT_EQ(recorder->values().size(), 1u);
}

TEST(CaptureCoordinator, CancelSourceCancelsOnlyThatSource) {
  platform::testing::TemporaryFolder folder{"capture-coordinator"};
  const auto root = folder.path() / "captures";
  // With no sink the session still computes its progress values but hands them to nobody.
  CaptureSessionCoordinator coordinator(*CaptureStore::open(root), nullptr);
  auto session = coordinator.start(run(), false, std::nullopt, true);
  ASSERT_TRUE(session.has_value());
  // No session was started for this source, so the lookup gives null and the call does nothing.
  coordinator.cancel_source("glove.other.left");
  EXPECT_EQ((*session)->snapshot().state, CaptureSessionState::Running);
  coordinator.cancel_source(run()->source);
  EXPECT_EQ((*session)->snapshot().state, CaptureSessionState::Cancelled);
  coordinator.cancel_source(run()->source);  // terminal: ignored
}

TEST(CaptureCoordinator, AStoreThatCannotBeSearchedRefusesTheStart) {
  platform::testing::TemporaryFolder folder{"capture-coordinator"};
  const auto root = folder.path() / "captures";
  // The store has to be opened while its folder still exists, so that the failure comes from the
  // search and not from opening.
  auto store = CaptureStore::open(root);
  ASSERT_TRUE(store.has_value());
  // The capture folder is replaced by a file: listing it fails.
  std::filesystem::remove_all(root);
  // The temporary stream closes at the end of this statement, so the file is in place before the
  // store is searched.
  std::ofstream(root) << "not a folder";
  auto recorder = std::make_shared<Recorder>();
  CaptureSessionCoordinator coordinator(*store, recorder);
  auto refused = coordinator.start(run(), false, std::nullopt, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, CaptureSessionError::Kind::Persistence);
  EXPECT_TRUE(refused.error().message().starts_with("capture store I/O failed: "))
      << refused.error().message();
  // The start returned before a session was made, so there was nothing to publish.
  EXPECT_TRUE(recorder->values().empty());
  // Nothing was registered: a forced start (no search) is no conflict.
  auto forced = coordinator.start(run(), true, std::nullopt, true);
  ASSERT_TRUE(forced.has_value()) << forced.error().message();
  EXPECT_EQ((*forced)->snapshot().current_stage, "s1");
}

TEST(CaptureCoordinator, FailedAndCancelledSessionsDoNotBlockAStart) {
  platform::testing::TemporaryFolder folder{"capture-coordinator"};
  CaptureSessionCoordinator coordinator(*CaptureStore::open(folder.path() / "captures"), nullptr);
  // A blank operator with nothing to capture fails during the start.
  auto blank = std::make_shared<PreparedCaptureRun>(*run());
  blank->operator_id = "  ";
  // Without stages the first advance goes straight to the saving step, where the blank operator is
  // refused before the store is called.
  blank->plan.stages.clear();
  auto failed = coordinator.start(blank, false, std::nullopt, true);
  // The start itself succeeds; the failure shows only in the state of the session.
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ((*failed)->snapshot().state, CaptureSessionState::Failed);
  // The failed session is still held by its pointer, so this start passes because of its terminal
  // phase and not because the weak reference expired.
  auto cancelled = coordinator.start(run(), false, std::nullopt, true);
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().message();
  ASSERT_TRUE((*cancelled)->cancel().has_value());
  auto next = coordinator.start(run(), false, std::nullopt, true);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ((*next)->snapshot().current_stage, "s1");
}

// Frames from one thread, confirmations from a second, retries and a cancel
// from a third: every published value is new, counts only grow within one
// request, and nothing follows the terminal value.
TEST(CaptureCoordinator, FramesAndControlsFromThreeThreadsPublishInChangeOrder) {
  platform::testing::TemporaryFolder folder{"capture-coordinator"};
  auto recorder = std::make_shared<Recorder>();
  CaptureSessionCoordinator coordinator(*CaptureStore::open(folder.path() / "captures"), recorder);
  auto plan_run = std::make_shared<PreparedCaptureRun>(*run());
  // Twenty frames a stage leave room for controls to arrive while a stage is collecting.
  plan_run->plan.stages = {{"s1", "one", 20, false}, {"s2", "two", 20, true}, {"s3", "three", 20, false}};
  auto started = coordinator.start(plan_run, true, std::nullopt, true);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  const std::shared_ptr<CaptureSession> session = *started;
  const auto terminal = [&] { return session->snapshot().state != CaptureSessionState::Running; };

  std::thread frames([&] {
    // Frames are sent without pause, and those that arrive outside the collecting phase are
    // dropped.
    for (double t = 0; !terminal(); t += 0.01)
      coordinator.submit_frame(plan_run->source, json::Value::object(), t);
  });
  std::thread confirmer([&] {
    while (!terminal()) {
      const auto snapshot = session->snapshot();
      if (snapshot.next_action == CaptureNextAction::Confirm && snapshot.request_id)
        (void)session->confirm(*snapshot.request_id);  // stale when another thread came first
      std::this_thread::yield();
    }
  });
  // Written by the controller thread alone, so it needs no atomic.
  int retries = 0;
  std::thread controller([&] {
    while (!terminal()) {
      // After three successful retries the cancel ends the session, which also lets the other two
      // loops finish.
      if (retries >= 3) {
        (void)session->cancel();  // refused only when the capture completed first
        break;
      }
      // The session may change between the snapshot and the retry, so only a retry that was
      // accepted counts.
      if (session->snapshot().stage_progress.at(0).state() == CaptureStageState::Completed &&
          session->retry("s1").has_value())
        ++retries;
      std::this_thread::yield();
    }
  });
  // All three threads are joined before the recorded values are read, so the list is complete.
  frames.join();
  confirmer.join();
  controller.join();

  const auto values = recorder->values();
  ASSERT_GE(values.size(), 2u);
  std::set<std::string> seen;
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    // Whole values are compared as text. A retried stage passes through the same counts again, but
    // its new request id keeps the values different.
    EXPECT_TRUE(seen.insert(values[i].to_json()).second) << "repeated: " << values[i].to_json();
    // Checks both directions at once: the last value is terminal and no earlier one is.
    EXPECT_EQ(values[i].session_state() != CaptureSessionState::Running, i + 1 == values.size());
    if (i == 0) continue;
    const auto& before = values[i - 1].stage();
    const auto& now = values[i].stage();
    // Counts are compared only within one request, since a retry starts again from 0 under a new
    // id.
    if (before.stage_id() == now.stage_id() && before.request_id() == now.request_id() && now.request_id()) {
      EXPECT_GE(now.collected_sample_count(), before.collected_sample_count());
    }
  }
  const auto last = session->snapshot().state;
  EXPECT_EQ(values.back().session_state(), last);
  EXPECT_TRUE(last == CaptureSessionState::Cancelled || last == CaptureSessionState::Completed);
}

}  // namespace
}  // namespace movra::algorithms
