/*
 * Checks how a capture session's state turns into snapshots and how commits turn snapshots into
 * published progress. The tests do not drive the session's own operations: they edit
 * CaptureSessionData directly under the state lock, build a snapshot from it and, through the
 * fixture's change helper, commit it and compare the rows the recorder received. The helpers open
 * and fill put single stages into common states, so a case reads as a short list of edits. Further
 * tests cover the JSON form, a source generation that moves, a session with no sink, and data a
 * snapshot refuses.
 */
#include "algorithms/capture/session/session.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "algorithms/capture/plan/testing/capture_run.hpp"
#include "algorithms/capture/session/testing/progress_recorder.hpp"
#include "core/json/writer.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::algorithms {
namespace {

using Phase = CaptureSessionPhase;
using SS = CaptureStageState;
using Origin = CaptureStageOrigin;
using K = CaptureActionKind;

using Recorder = testing::ProgressRecorder;

// (stage_id, stage state, session state, count, request id or "-")
using Row = std::tuple<std::string, std::string, std::string, std::uint64_t, std::string>;

// The run is edited while it is still mutable and then returned as a pointer to const. The package
// set here, p at 1.0.0, is the one the expected plan text of the JSON test contains.
std::shared_ptr<const PreparedCaptureRun> run_with(std::vector<CaptureStagePlan> stages) {
  auto run = testing::prepared_capture_run({.stages = std::move(stages)});
  run->plan.resolved_packages = {{"p", "1.0.0"}};
  return run;
}

// The fields are stage id, prompt, required sample count and optional. One frame leaves s0
// part-way, since it needs two, and s1 is the optional stage; the expected rows and JSON below
// rest on these values.
const std::vector<CaptureStagePlan> kThree = {
    {"s0", "zero", 2, false}, {"s1", "one", 1, true}, {"s2", "two", 1, false}};

// GoogleTest builds a new fixture for each test, so the folder and the recorder start afresh;
// within one test, all sessions from make share the same recorder.
class CaptureSessionTest : public ::testing::Test {
 protected:
  // Leaving the stages out gives kThree, while an explicit empty list gives a plan without stages.
  std::shared_ptr<CaptureSession> make(std::vector<CaptureStagePlan> stages = kThree,
                                       std::optional<SourceGenerationGuard> guard = std::nullopt) {
    return std::make_shared<CaptureSession>("sess", *CaptureStore::open(folder_.path() / "captures"),
                                            run_with(std::move(stages)), std::move(guard), recorder_);
  }

  // One operation: change the state under the state lock, snapshot, commit;
  // the rows published by it.
  std::vector<Row> change(CaptureSession& session, const std::function<void(CaptureSessionData&)>& edit) {
    // The operation lock spans the edit, the snapshot and the commit, so no other operation comes
    // between them. The state lock ends with the inner block, before commit runs.
    const auto operation = session.lock_operation();
    CaptureSessionSnapshot snapshot;
    {
      auto state = session.lock_state();
      edit(*state);
      snapshot = CaptureSessionSnapshot::build(session.session_id(), *state);
    }
    // The recorder keeps the values of earlier changes too, so the rows are taken from this
    // position onward.
    const std::size_t before = recorder_->values().size();
    session.commit(snapshot);
    std::vector<Row> rows;
    for (std::size_t i = before; i < recorder_->values().size(); ++i) {
      const CaptureProgress v = recorder_->values()[i];
      rows.emplace_back(v.stage().stage_id(), std::string(name(v.stage().state())),
                        std::string(name(v.session_state())), v.stage().collected_sample_count(),
                        v.stage().request_id().value_or("-"));
    }
    return rows;
  }

  // Sets current stage, stage state, request id and phase together so that they agree. Frames are
  // not cleared: a stage that already holds some has to be reset first, as the retry step further
  // down does.
  static void open(CaptureSessionData& s, std::size_t i, std::string request) {
    s.current = i;
    s.stages[i].state = SS::AwaitingConfirmation;
    s.stages[i].request_id = std::move(request);
    s.stages[i].origin = Origin::NewCapture;
    s.phase = Phase::AwaitingConfirmation;
  }
  // Replaces the frames instead of adding to them, so filling with 2 after one collected frame
  // gives 2, not 3. Current stage, phase, request id and origin stay as they were, and callers set
  // those themselves.
  static void fill(CaptureSessionData& s, std::size_t i, std::size_t frames) {
    s.stages[i].frames.assign(frames, CaptureFrame{json::Value::object(), 0.5});
    s.stages[i].state = SS::Completed;
  }

  platform::testing::TemporaryFolder folder_{"capture-session"};
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

// Each case edits a new session and builds its snapshot directly. Nothing is committed, so no
// progress is published here.
TEST_F(CaptureSessionTest, SnapshotTable) {
  struct Case {
    const char* what;
    std::function<void(CaptureSessionData&)> edit;
    std::vector<K> allowed;
    CaptureNextAction next;
    std::vector<std::string> remaining;
    std::optional<std::string> reported;  // stage of current_capture_progress
  };
  // In these rows Skip and Retry are allowed where optional s1 waits and s0 is already finished,
  // and the ended phases allow nothing. Stages neither completed nor skipped count as remaining.
  // The reported stage is the current one or, with none current, the last completed one: s0 in the
  // failed case, none in the initial and cancelled ones.
  const std::vector<Case> cases = {
      {"initial",
       [](CaptureSessionData&) {},
       {K::Cancel},
       CaptureNextAction::Confirm,
       {"s0", "s1", "s2"},
       {}},
      {"required awaiting, nothing finished",
       [](CaptureSessionData& s) { open(s, 0, "r0"); },
       {K::Confirm, K::Cancel},
       CaptureNextAction::Confirm,
       {"s0", "s1", "s2"},
       "s0"},
      {"optional awaiting after a finished stage",
       [](CaptureSessionData& s) { fill(s, 0, 2), open(s, 1, "r1"); },
       {K::Confirm, K::Skip, K::Retry, K::Cancel},
       CaptureNextAction::Confirm,
       {"s1", "s2"},
       "s1"},
      {"collecting",
       [](CaptureSessionData& s) {
         // open leaves both the phase and the stage awaiting confirmation, so the two are
         // overwritten after it, while the current stage and request id it set are kept.
         open(s, 0, "r0"), s.phase = Phase::Collecting, s.stages[0].state = SS::Collecting;
       },
       {K::Cancel},
       CaptureNextAction::Collecting,
       {"s0", "s1", "s2"},
       "s0"},
      {"reused first, second awaiting",
       [](CaptureSessionData& s) { fill(s, 0, 2), s.stages[0].origin = Origin::Reused, open(s, 1, "r1"); },
       {K::Confirm, K::Skip, K::Retry, K::Cancel},
       CaptureNextAction::Confirm,
       {"s1", "s2"},
       "s1"},
      {"completed",
       [](CaptureSessionData& s) {
         // open is not called here, so no stage is current and the reported progress comes from
         // the finished stages: s2, the last of them.
         fill(s, 0, 2), s.stages[1].state = SS::Skipped, fill(s, 2, 1), s.phase = Phase::Completed;
       },
       {},
       CaptureNextAction::Complete,
       {},
       "s2"},
      {"failed after the first stage",
       [](CaptureSessionData& s) { fill(s, 0, 2), s.phase = Phase::Failed, s.failure = "disk full"; },
       {},
       CaptureNextAction::Failed,
       {"s1", "s2"},
       "s0"},
      {"cancelled",
       [](CaptureSessionData& s) { s.phase = Phase::Cancelled; },
       {},
       CaptureNextAction::Cancelled,
       {"s0", "s1", "s2"},
       {}},
  };
  for (const Case& c : cases) {
    auto session = make();
    // Held to the end of the pass because the checks below still read the state; declared after
    // session, it is released before the session goes away.
    auto state = session->lock_state();
    c.edit(*state);
    const auto snapshot = CaptureSessionSnapshot::build("sess", *state);
    EXPECT_EQ(snapshot.allowed_operations, c.allowed) << c.what;
    EXPECT_EQ(snapshot.next_action, c.next) << c.what;
    EXPECT_EQ(snapshot.remaining_stages, c.remaining) << c.what;
    ASSERT_EQ(snapshot.stage_progress.size(), 3u);
    // An ASSERT and not an EXPECT, since the lines below dereference the optional when the case
    // names a stage.
    ASSERT_EQ(snapshot.current_capture_progress.has_value(), c.reported.has_value()) << c.what;
    if (c.reported) {
      EXPECT_EQ(snapshot.current_capture_progress->stage().stage_id(), *c.reported) << c.what;
      EXPECT_EQ(snapshot.current_capture_progress->failure(), snapshot.failure) << c.what;
    }
    // The counts describe the current stage, not the whole session: the completed case holds three
    // frames, yet both counts are 0 because no stage is current.
    if (!state->current) {
      EXPECT_FALSE(snapshot.current_stage || snapshot.request_id) << c.what;
      EXPECT_EQ(snapshot.collected_sample_count + snapshot.required_sample_count, 0u) << c.what;
    }
  }
  // A failed session carries its failure; a plan without stages has nothing.
  auto failed = make();
  {
    auto state = failed->lock_state();
    fill(*state, 0, 2);
    state->phase = Phase::Failed;
    state->failure = "disk full";
    const auto snapshot = CaptureSessionSnapshot::build("sess", *state);
    EXPECT_EQ(snapshot.state, CaptureSessionState::Failed);
    // The state holds just a text; the snapshot pairs it with the persistence failure code.
    EXPECT_EQ(snapshot.failure, (CaptureFailure{CaptureFailureCode::Persistence, "disk full"}));
  }
  auto empty = make({});
  // The state lock is a temporary that ends with this statement, so change can take it again
  // below.
  const auto snapshot = CaptureSessionSnapshot::build("sess", *empty->lock_state());
  EXPECT_TRUE(snapshot.stage_progress.empty() && snapshot.remaining_stages.empty());
  EXPECT_FALSE(snapshot.current_capture_progress.has_value());
  EXPECT_EQ(change(*empty, [](CaptureSessionData&) {}), std::vector<Row>{});
}

TEST_F(CaptureSessionTest, SnapshotValueHasItsSixteenKeysInByteOrder) {
  auto session = make();
  const auto snapshot = CaptureSessionSnapshot::build("sess", *session->lock_state());
  const json::Value value = snapshot.to_value();
  std::vector<std::string> keys;
  // Keys are collected in iteration order without sorting, so the comparison covers their order as
  // well as their names.
  for (const auto& [k, v] : value.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "allowed_operations", "collected_sample_count", "current_capture_progress", "current_stage",
                "failure", "next_action", "operator", "plan", "remaining_stages", "request_id",
                "required_sample_count", "session_id", "side", "source", "stage_progress", "state"}));
  // Values that are absent still have their key, written as null.
  EXPECT_TRUE(value["current_stage"].is_null() && value["failure"].is_null());
  EXPECT_EQ(json::to_compact(value["plan"]),
            R"({"package_ids":["p"],"resolved_packages":[{"id":"p","version":"1.0.0"}],"stages":[)"
            R"({"optional":false,"prompt":"zero","required_sample_count":2,"stage_id":"s0"},)"
            R"({"optional":true,"prompt":"one","required_sample_count":1,"stage_id":"s1"},)"
            R"({"optional":false,"prompt":"two","required_sample_count":1,"stage_id":"s2"}]})");
  std::string out;
  // Each call appends to out, so the expected text is three objects back to back with no
  // separator. Unlike the plan value above, this writer keeps its own member order, with stage_id
  // first.
  write_json(out, kThree[1]);
  // The last field chooses the state text: false gives reusable, true gives needs_capture.
  write_json(out, CaptureStatusStage{"s1", 1, false});
  write_json(out, CaptureStatusStage{"s2", 3, true});
  EXPECT_EQ(out, R"({"stage_id":"s1","prompt":"one","required_sample_count":1,"optional":true})"
                 R"({"stage_id":"s1","required_sample_count":1,"state":"reusable"})"
                 R"({"stage_id":"s2","required_sample_count":3,"state":"needs_capture"})");
}

TEST_F(CaptureSessionTest, CommitsPublishEachChangeOnceInOrder) {
  auto session = make();
  // An unpublished start reports its history: two reused stages, then the third.
  EXPECT_EQ(change(*session,
                   [](CaptureSessionData& s) {
                     // fill sets no request id, so the reused stages are expected with "-" in
                     // their rows.
                     fill(s, 0, 2), s.stages[0].origin = Origin::Reused;
                     fill(s, 1, 1), s.stages[1].origin = Origin::Reused;
                     open(s, 2, "r2");
                   }),
            (std::vector<Row>{{"s0", "completed", "running", 2, "-"},
                              {"s1", "completed", "running", 1, "-"},
                              {"s2", "awaiting_confirmation", "running", 0, "r2"}}));
  EXPECT_EQ(change(*session, [](CaptureSessionData&) {}), std::vector<Row>{});
  // Cancel while awaiting: the stage goes back to pending.
  EXPECT_EQ(change(*session,
                   [](CaptureSessionData& s) {
                     // A new stage value drops the request id and any frames at once, and current
                     // is cleared to match. Just s2 is published: s0 and s1 did not change, and
                     // the new session state alone does not bring their rows out again.
                     s.stages[2] = CaptureSessionStage{};
                     s.current.reset();
                     s.phase = Phase::Cancelled;
                   }),
            (std::vector<Row>{{"s2", "pending", "cancelled", 0, "-"}}));
  EXPECT_EQ(change(*session, [](CaptureSessionData&) {}), std::vector<Row>{});
}

TEST_F(CaptureSessionTest, FramesFillSkipAndRetry) {
  auto session = make();
  EXPECT_EQ(change(*session, [](CaptureSessionData& s) { open(s, 0, "r0"); }),
            (std::vector<Row>{{"s0", "awaiting_confirmation", "running", 0, "r0"}}));
  EXPECT_EQ(change(*session,
                   [](CaptureSessionData& s) {
                     // One of the two required frames is in, so the row shows a count of 1 and the
                     // stage is still collecting.
                     s.phase = Phase::Collecting, s.stages[0].state = SS::Collecting;
                     s.stages[0].frames.push_back({json::Value::object(), 0.1});
                   }),
            (std::vector<Row>{{"s0", "collecting", "running", 1, "r0"}}));
  // One commit that changes two stages gives two rows, in plan order, and the finished stage keeps
  // the request id it was opened with.
  EXPECT_EQ(change(*session, [](CaptureSessionData& s) { fill(s, 0, 2), open(s, 1, "r1"); }),
            (std::vector<Row>{{"s0", "completed", "running", 2, "r0"},
                              {"s1", "awaiting_confirmation", "running", 0, "r1"}}));
  EXPECT_EQ(
      change(*session, [](CaptureSessionData& s) { s.stages[1].state = SS::Skipped, open(s, 2, "r2"); }),
      (std::vector<Row>{{"s1", "skipped", "running", 0, "r1"},
                        {"s2", "awaiting_confirmation", "running", 0, "r2"}}));
  // Retry of stage 0 while stage 2 awaits, then stage 0 refilled.
  EXPECT_EQ(change(*session,
                   [](CaptureSessionData& s) {
                     // Both stages are reset, but the reopened s0 is the one row: here the return
                     // of s2 to pending is not published, unlike in the cancel case above.
                     s.stages[2] = CaptureSessionStage{};
                     s.stages[0] = CaptureSessionStage{};
                     open(s, 0, "r0b");
                   }),
            (std::vector<Row>{{"s0", "awaiting_confirmation", "running", 0, "r0b"}}));
  EXPECT_EQ(change(*session,
                   [](CaptureSessionData& s) {
                     s.phase = Phase::Collecting, s.stages[0].state = SS::Collecting;
                     s.stages[0].frames.push_back({json::Value::object(), 0.1});
                   }),
            (std::vector<Row>{{"s0", "collecting", "running", 1, "r0b"}}));
  // s1 is still skipped from before, so the session goes from s0 straight to s2 and no row for s1
  // appears.
  EXPECT_EQ(change(*session, [](CaptureSessionData& s) { fill(s, 0, 2), open(s, 2, "r2b"); }),
            (std::vector<Row>{{"s0", "completed", "running", 2, "r0b"},
                              {"s2", "awaiting_confirmation", "running", 0, "r2b"}}));
  EXPECT_EQ(
      change(*session,
             [](CaptureSessionData& s) { fill(s, 2, 1), s.current.reset(), s.phase = Phase::Completed; }),
      (std::vector<Row>{{"s2", "completed", "completed", 1, "r2b"}}));
  EXPECT_EQ(change(*session, [](CaptureSessionData&) {}), std::vector<Row>{});
}

TEST_F(CaptureSessionTest, AMovedGenerationStopsPublication) {
  auto cell = std::make_shared<SourceGenerationCell>();
  cell->store(7);
  // The guard pairs the cell with the generation it expects, 7; the session may publish while the
  // cell still holds that number.
  SourceGenerationGuard guard{cell, std::make_shared<platform::PoisonMutex>(), 7};
  auto session = make(kThree, guard);
  // The cell moves while the first value of a commit is published: only it
  // gets out.
  recorder_->on_publish([&] { cell->store(8); });
  // The edit changes s0 and s1 and would give two rows. The hook moves the cell to 8 after the
  // first, so the row for s1 stays out.
  EXPECT_EQ(change(*session,
                   [](CaptureSessionData& s) {
                     fill(s, 0, 2), s.stages[0].origin = Origin::Reused;
                     open(s, 1, "r1");
                   }),
            (std::vector<Row>{{"s0", "completed", "running", 2, "-"}}));
  recorder_->on_publish(nullptr);
  // The hook is gone but the cell still holds 8, so a later commit publishes nothing from its
  // start.
  EXPECT_EQ(
      change(*session, [](CaptureSessionData& s) { s.stages[1].state = SS::Skipped, open(s, 2, "r2"); }),
      std::vector<Row>{});
  // Zero differs from 7 like any other number; it does not switch the guard off.
  cell->store(0);
  EXPECT_EQ(change(*session, [](CaptureSessionData& s) { s.phase = Phase::Cancelled; }), std::vector<Row>{});
}

TEST_F(CaptureSessionTest, WithoutTopicsValuesAreDroppedAndTheCommitSaysSo) {
  // The null sink is what makes this session drop its values; it is built by hand because make
  // passes the recorder.
  auto session = std::make_shared<CaptureSession>("s", *CaptureStore::open(folder_.path() / "c"),
                                                  run_with(kThree), std::nullopt, nullptr);
  const auto operation = session->lock_operation();
  CaptureSessionSnapshot snapshot;
  {
    auto state = session->lock_state();
    open(*state, 0, "r0");
    snapshot = CaptureSessionSnapshot::build("s", *state);
  }
  EXPECT_TRUE(session->commit(snapshot));
  // The same snapshot holds no change against the first commit, so there is nothing to drop and
  // the answer is false.
  EXPECT_FALSE(session->commit(snapshot));
}

TEST(CaptureSessionInvariants, RefusedProgressStopsWithTheFixedText) {
  CaptureSessionData data;
  data.run = run_with(kThree);
  // One entry for each stage of kThree, since plan and state are matched by index.
  data.stages.resize(3);
  data.stages[0].origin = Origin::Reused;  // and still pending
  try {
    (void)CaptureSessionSnapshot::build("s", data);
    FAIL() << "no failure";
  } catch (const CaptureCommitInvariantFailure& failure) {
    // The text of what() is the same for each broken stage rule; the rule that was broken is named
    // in refusal.
    EXPECT_STREQ(failure.what(), "Capture session commits must preserve stage progress invariants");
    EXPECT_EQ(failure.refusal, "reused Capture stage origin requires completed state");
  }
  // These two lines clear the first refusal, so the next failure comes from the missing failure
  // text. Its message speaks of progress, not stage progress, which tells the two checks apart.
  data.stages[0].origin = Origin::NewCapture;
  data.stages[0].state = SS::Completed;
  data.phase = Phase::Failed;  // without a failure text
  try {
    (void)CaptureSessionSnapshot::build("s", data);
    FAIL() << "no failure";
  } catch (const CaptureCommitInvariantFailure& failure) {
    EXPECT_STREQ(failure.what(), "Capture session commits must preserve progress invariants");
  }
}

}  // namespace
}  // namespace movra::algorithms
