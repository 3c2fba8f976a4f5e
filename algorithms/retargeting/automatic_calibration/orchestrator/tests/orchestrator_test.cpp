/*
 * Checks the orchestrator's state changes one call at a time, on an orchestrator from
 * create_unstarted. Tests arm the routes with a generation, write a phase by hand under the state
 * lock and then call the orchestrator or its runner directly, so each outcome can be read right
 * after the call. Scripted steps only log what would be started, while the route workers are real
 * and show readiness and failure outputs. The last two tests need no orchestrator: they cover the
 * summaries of failed jobs and the claim of the shared owner by a session start.
 */
#include "algorithms/retargeting/automatic_calibration/orchestrator/orchestrator.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algorithms/capture/plan/testing/capture_run.hpp"
#include "algorithms/retargeting/automatic_calibration/orchestrator/runner.hpp"
#include "algorithms/retargeting/automatic_calibration/orchestrator/testing/route_fixture.hpp"
#include "algorithms/retargeting/automatic_calibration/orchestrator/testing/scripted_steps.hpp"
#include "algorithms/retargeting/route/worker/testing/submit.hpp"
#include "platform/testing/eventually.hpp"

namespace movra::algorithms {
namespace {

using testing::AutomaticRoutes;
using testing::ScriptedSteps;
using testing::StepKind;

// Gives each test two routes, index 0 for "hand.one.left" and index 1 for "hand.two.left". The
// batches and entries in the tests refer to routes by these indexes.
class Orchestrator : public ::testing::Test {
 protected:
  // Each call makes a separate orchestrator with its own unclaimed owner, but all of them share
  // the fixture's route workers and scripted steps. A test that makes two therefore sees the
  // worker state the first one left.
  std::shared_ptr<AutomaticCalibrationOrchestrator> make(bool force = false) {
    AutomaticCalibrationContext context;
    context.operator_id = "op";
    context.steps = steps_;
    context.owner = std::make_shared<platform::Mutex<OrchestrationOwner>>(OrchestrationOwner::Unclaimed);
    context.calibration_force = force;
    return AutomaticCalibrationOrchestrator::create_unstarted(std::string(testing::kAutomaticSource),
                                                              std::move(context), routes_.specs());
  }

  // The list is copied into routes before it is moved into capture_routes; the other order would
  // leave routes empty. batch(1, {0}) gives run 1 with route 0 in both lists.
  static AutomaticCalibrationBatch batch(std::uint64_t id, std::vector<std::size_t> capture_routes) {
    AutomaticCalibrationBatch batch;
    batch.run = id;
    batch.routes = capture_routes;
    batch.capture_routes = std::move(capture_routes);
    return batch;
  }

  // Enters a phase without the steps that normally lead to it. It signals no change, so the phase
  // is all that differs afterwards.
  static void set_phase(AutomaticCalibrationOrchestrator& o, AutomaticCalibrationPhase phase) {
    auto state = o.lock_state();
    state->phase = std::move(phase);
  }

  AutomaticRoutes routes_{{"hand.one.left", "hand.two.left"}};
  std::shared_ptr<ScriptedSteps> steps_ = std::make_shared<ScriptedSteps>();
};

TEST_F(Orchestrator, NewGenerationsArmAndForceResetsDoneRoutes) {
  auto plain = make();
  plain->on_new_generation(1);
  {
    auto state = plain->lock_state();
    for (const AutomaticRouteEntry& entry : state->entries) {
      EXPECT_EQ(entry.generation, 1u);
      EXPECT_TRUE(entry.pending);
    }
    // Route 0 is marked finished by hand, so generation 2 meets one done and one open route and
    // the two cases can be told apart.
    state->entries[0].done = true;
    state->entries[0].pending = false;
  }
  EXPECT_EQ(plain->current_generation(), 1u);
  plain->on_new_generation(2);
  {
    auto state = plain->lock_state();
    EXPECT_FALSE(state->entries[0].pending) << "a done route stays done without force";
    EXPECT_TRUE(state->entries[1].pending);
  }
  EXPECT_EQ(routes_.workers()[0]->readiness(), CalibrationReadinessState::NeedsCalibration);

  // The forced orchestrator below uses this same worker, so its readiness is written here and the
  // last check shows what the forced generation made of it.
  routes_.workers()[0]->set_readiness(false);
  auto forced = make(true);
  forced->on_new_generation(1);
  // The guard is a temporary that ends with this statement, so the state is unlocked again before
  // the next generation is announced.
  forced->lock_state()->entries[0].done = true;
  forced->on_new_generation(2);
  // Declared after forced and so destroyed before it, which releases the lock while the
  // orchestrator still exists.
  auto state = forced->lock_state();
  EXPECT_FALSE(state->entries[0].done);
  EXPECT_TRUE(state->entries[0].pending);
  EXPECT_EQ(routes_.workers()[0]->readiness(), CalibrationReadinessState::NeedsCalibration)
      << "a forced generation resets the route's worker";
}

TEST_F(Orchestrator, EnableRouteFramesAndStop) {
  auto o = make();
  // The count is sampled first and compared after each call, which shows a wakeup even when no
  // entry changed.
  const std::uint64_t before = o->lock_state()->change_count;
  o->enable_route(TargetId::parse("hand.skeleton.left").value(), 1);
  EXPECT_EQ(o->lock_state()->change_count, before) << "an unknown target changes and wakes nothing";
  o->notify_frame();
  EXPECT_EQ(o->lock_state()->change_count, before) << "nothing armed: a frame wakes nobody";

  // Nothing armed: the stop writes no cell.
  o->generation_cell()->store(5);
  // The 5 was put there by hand, so a write by this stop would show in the next check.
  o->stop_source();
  EXPECT_EQ(o->generation_cell()->load(), 5u);

  o->on_new_generation(1);
  // Clears the flag by hand to stand for a route that failed or was cancelled during generation 1.
  o->lock_state()->entries[1].pending = false;
  o->notify_frame();
  EXPECT_FALSE(o->lock_state()->entries[1].pending)
      << "a route that stopped being pending (failed or cancelled) waits for the next generation";
  o->on_new_generation(2);
  EXPECT_TRUE(o->lock_state()->entries[1].pending) << "the next generation arms it again";

  o->generation_cell()->store(3);  // a newer generation wrote the cell
  // The entries are armed for generation 2 while the cell says 3. The stop has to leave the 3
  // alone and still clear generation and pending of both entries and end the phase.
  o->stop_source();
  EXPECT_EQ(o->generation_cell()->load(), 3u);
  auto state = o->lock_state();
  for (const AutomaticRouteEntry& entry : state->entries) {
    EXPECT_FALSE(entry.generation.has_value());
    EXPECT_FALSE(entry.pending);
  }
  EXPECT_TRUE(std::holds_alternative<automatic_phase::Idle>(state->phase));
}

// Each refused call gets past one more check than the call before it: first the phase, then
// membership in the batch, then the record. A matching record then succeeds, and a final call
// fails on the generation alone.
TEST_F(Orchestrator, CompleteJobChecksInOrder) {
  auto o = make();
  o->on_new_generation(1);
  for (const auto& worker : routes_.workers()) {
    worker->activate(1);
  }
  const CalibrationRecord record = routes_.record(0);

  // No calibration phase yet.
  EXPECT_EQ(AutomaticCalibrationRunner::complete_job(*o, routes_.target(0), 1, record).error(),
            "automatic calibration session became stale");
  // The batch holds route 0 only. Route 1 is refused below although its record is its own and its
  // generation is right.
  set_phase(*o, automatic_phase::CalibrationStarting{
                    .from_capture = true, .generation = 1, .batch = batch(1, {0})});
  EXPECT_EQ(AutomaticCalibrationRunner::complete_job(*o, routes_.target(1), 1, routes_.record(1)).error(),
            "calibration target is outside the source batch");
  // A job of a record whose source does not match.
  CalibrationRecord foreign = record;
  // Only this field differs from the record that is accepted later, so the refusal comes from
  // comparing the algorithm and not from source or target.
  foreign.calibration_algorithm_id = "another";
  EXPECT_EQ(AutomaticCalibrationRunner::complete_job(*o, routes_.target(0), 1, foreign).error(),
            "calibration job result does not match its automatic route");

  // The refused calls left the phase and the entry as they were, so the matching record still
  // completes in the same phase.
  ASSERT_TRUE(AutomaticCalibrationRunner::complete_job(*o, routes_.target(0), 1, record).has_value());
  {
    auto state = o->lock_state();
    EXPECT_TRUE(state->entries[0].done);
    EXPECT_FALSE(state->entries[0].pending);
    EXPECT_TRUE(state->entries[0].lifecycle->holds_record(record));
  }
  EXPECT_EQ(routes_.workers()[0]->readiness(), CalibrationReadinessState::Ready);
  // The mend: the worker holds the new record's capture digest, so
  // readiness checks this capture and not the previous one.
  EXPECT_EQ(routes_.workers()[0]->capture_payload_hashes(),
            std::vector<std::string>{*record.capture_payload_sha256});
  // The chain is active: a frame comes back through the echoing retargeter.
  testing::submit(*routes_.workers()[0], json::Value::object(), 1.5);
  // The worker answers on its own thread, so the output may arrive after several polls. Each poll
  // moves what it took into this list, which keeps outputs from being lost between polls.
  std::vector<RouteOutput> outputs;
  ASSERT_TRUE(platform::testing::eventually([&] {
    for (RouteOutput& output : routes_.workers()[0]->take_results()) outputs.push_back(std::move(output));
    return !outputs.empty();
  }));
  ASSERT_TRUE(std::holds_alternative<RouteOutputCompleted>(outputs[0]));

  // After a stop and generation 2 the job of generation 1 is stale.
  o->stop_source();
  o->on_new_generation(2);
  // Phase and job both say generation 1 while the entry is armed for 2. The phase check therefore
  // passes, and the entry's generation is what makes the job stale.
  set_phase(*o, automatic_phase::CalibrationStarting{
                    .from_capture = true, .generation = 1, .batch = batch(2, {0})});
  EXPECT_EQ(AutomaticCalibrationRunner::complete_job(*o, routes_.target(0), 1, routes_.record(0)).error(),
            "automatic calibration source generation became stale");
}

TEST_F(Orchestrator, ActivationFromRecordsNeedsTheHeldRecord) {
  auto o = make();
  // Kept in a variable because a second call to record(1) gives a record that does not count as
  // this one, though it is for the same route. The first refusal below relies on that.
  const CalibrationRecord held = routes_.record(1);
  {
    auto state = o->lock_state();
    ASSERT_TRUE(state->entries[1].lifecycle->apply_record(held).has_value());
  }
  o->on_new_generation(3);
  routes_.workers()[1]->activate(3);
  AutomaticCalibrationBatch records;
  records.run = 1;
  records.routes = {1};
  records.record_routes = {{1, held}};
  // With from_capture false the record has to be the one the route's lifecycle already holds; a
  // fresh record for the same route is not enough. No session is needed for complete_job here, so
  // it stays null.
  set_phase(*o, automatic_phase::Calibrating{
                    .from_capture = false, .generation = 3, .session = nullptr, .batch = records});

  EXPECT_EQ(AutomaticCalibrationRunner::complete_job(*o, routes_.target(1), 3, routes_.record(1)).error(),
            "activation from records record does not match its automatic route");
  ASSERT_TRUE(AutomaticCalibrationRunner::complete_job(*o, routes_.target(1), 3, held).has_value());
  EXPECT_TRUE(o->lock_state()->entries[1].done);

  // Losing the lifecycle is its own failure.
  o->lock_state()->entries[1].lifecycle.reset();
  // This is the same call that succeeded above. The lost lifecycle is reported with its own
  // message and not as a mismatch of the record.
  EXPECT_EQ(AutomaticCalibrationRunner::complete_job(*o, routes_.target(1), 3, held).error(),
            "automatic route lost its calibration lifecycle");
  // A callback whose orchestrator is gone drops the record.
  std::weak_ptr<AutomaticCalibrationOrchestrator> gone = o;
  // Drops the test's only shared pointer, so the weak pointer given to the callback has expired.
  // The callback then returns an error instead of reaching for the orchestrator.
  o.reset();
  EXPECT_EQ(automatic_activation_callback(gone, 3, routes_.target(1), held).error(),
            "automatic calibration orchestrator stopped");
}

TEST_F(Orchestrator, AdvanceWalksDirectRoutesThenRecordsThenCapture) {
  auto o = make();
  o->on_new_generation(1);
  // Route 0 activates directly, and route 1 is in both the record list and the capture list. The
  // batch thus has work left at each of the three stages.
  AutomaticCalibrationBatch b;
  b.run = 7;
  b.routes = {0, 1};
  b.activation_routes = {0};
  b.record_routes = {{1, routes_.record(1)}};
  b.capture_routes = {1};
  set_phase(*o, automatic_phase::Activating{.route = 0, .generation = 1, .position = 0, .batch = b});

  AutomaticCalibrationRunner::advance_activation(o, b, 1, 1);  // a stale position changes nothing
  EXPECT_TRUE(std::holds_alternative<automatic_phase::Activating>(o->lock_state()->phase));
  // Position 0 matches the phase and is the last direct route, so the records come next. The
  // scripted step only logs the start, which leaves the phase at CalibrationStarting until the
  // test goes on.
  AutomaticCalibrationRunner::advance_activation(o, b, 1, 0);
  EXPECT_TRUE(std::holds_alternative<automatic_phase::CalibrationStarting>(o->lock_state()->phase));
  ASSERT_EQ(steps_->steps().size(), 1u);
  EXPECT_EQ(steps_->steps()[0].kind, StepKind::Records);

  // Finishing the records empties record_routes in the batch that is carried on. The remaining
  // capture route is why a capture start follows and the phase does not become Idle.
  AutomaticCalibrationRunner::finish_record_activation(o, b, 1);
  {
    auto state = o->lock_state();
    const auto* starting = std::get_if<automatic_phase::CaptureStarting>(&state->phase);
    ASSERT_NE(starting, nullptr);
    EXPECT_TRUE(starting->batch.record_routes.empty());
  }
  ASSERT_EQ(steps_->steps().size(), 2u);
  EXPECT_EQ(steps_->steps()[1].kind, StepKind::Capture);

  // The last direct route of a batch with nothing else ends it.
  AutomaticCalibrationBatch last;
  last.run = 8;
  last.routes = {0, 1};
  // Route 0 belongs to the batch but is in none of its work lists. It must still stop being
  // pending when the batch ends, which the last checks cover.
  last.activation_routes = {1};
  set_phase(*o, automatic_phase::Activating{.route = 1, .generation = 1, .position = 0, .batch = last});
  AutomaticCalibrationRunner::advance_activation(o, last, 1, 0);
  auto state = o->lock_state();
  EXPECT_TRUE(std::holds_alternative<automatic_phase::Idle>(state->phase));
  EXPECT_FALSE(state->entries[0].pending);
  EXPECT_FALSE(state->entries[1].pending);
}

TEST_F(Orchestrator, FailuresReachOnlyArmedRoutes) {
  auto o = make();
  o->on_new_generation(1);
  for (const auto& worker : routes_.workers()) {
    worker->activate(1);
  }
  set_phase(*o, automatic_phase::CaptureStarting{.generation = 1, .batch = batch(1, {0})});
  // Run 2 is not the run of the current phase, so this failure is ignored. Had it counted, worker
  // 0 would report "other batch" and the next call would find the phase already Idle.
  o->fail_capture_if_current(batch(2, {0}), 1, "other batch");
  o->fail_capture_if_current(batch(1, {0}), 1, "capture failed");
  auto first = routes_.workers()[0]->take_results();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(std::get<RouteOutputFailed>(first[0]).message, "capture failed");
  // Route 1 is armed for the same generation but is outside the failed batch, so it gets no
  // failure and stays pending.
  EXPECT_TRUE(routes_.workers()[1]->take_results().empty());
  {
    auto state = o->lock_state();
    EXPECT_TRUE(std::holds_alternative<automatic_phase::Idle>(state->phase));
    EXPECT_FALSE(state->entries[0].pending);
    EXPECT_TRUE(state->entries[1].pending);
  }
  // Route 1 is still pending, but for generation 1. A failure for generation 9 must not reach its
  // worker.
  o->fail_route(1, 9, "not armed for 9");
  EXPECT_TRUE(routes_.workers()[1]->take_results().empty());
}

TEST(AutomaticRunner, FailedJobSummaries) {
  const TargetId target = TargetId::parse("hand.~.left").value();
  // Builds a job in the given state from a pending one. All jobs share one target, so the
  // summaries differ only in kind and message.
  const auto job = [&](CalibrationJobState state, std::optional<CalibrationJobFailure> failure) {
    CalibrationJobProgress progress = CalibrationJobProgress::pending(target, "pkg", "1.0.0");
    progress.state = state;
    progress.failure = std::move(failure);
    return progress;
  };
  using Code = CalibrationJobFailureCode;
  const std::vector<CalibrationJobProgress> jobs = {
      job(CalibrationJobState::Completed, std::nullopt),
      job(CalibrationJobState::Failed, CalibrationJobFailure{Code::CalibratorCreation, "no calibrator"}),
      job(CalibrationJobState::Failed, CalibrationJobFailure{Code::Calibration, "fit failed"}),
      job(CalibrationJobState::Failed, CalibrationJobFailure{Code::Persistence, "disk full"}),
      job(CalibrationJobState::Failed, CalibrationJobFailure{Code::Activation, "stale"}),
      job(CalibrationJobState::Failed, std::nullopt),
  };
  // Six jobs go in and five summaries come out: the completed job is dropped and the failed ones
  // keep their order.
  const auto summaries = failed_calibration_jobs(jobs);
  ASSERT_EQ(summaries.size(), 5u);
  // Creation and calibration failures share kind 1, persistence is 2 and activation is 3. A failed
  // job without failure details falls back to kind 1 and a general message.
  const std::vector<std::pair<int, std::string>> expected = {
      {1, "no calibrator"}, {1, "fit failed"}, {2, "disk full"}, {3, "stale"}, {1, "calibration failed"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(summaries[i].kind, expected[i].first) << i;
    EXPECT_EQ(summaries[i].message, expected[i].second) << i;
    EXPECT_EQ(summaries[i].target, target);
  }
}

TEST(AutomaticRunner, OwnerConflictStartsNoSessionAndSuccessClaims) {
  platform::testing::TemporaryFolder folder{"automatic-owner"};
  auto coordinator = std::make_shared<CaptureSessionCoordinator>(*CaptureStore::open(folder.path()), nullptr);
  std::shared_ptr<const PreparedCaptureRun> run =
      testing::prepared_capture_run({.stages = {{"s1", "one", 1, false}}});
  auto cell = std::make_shared<SourceGenerationCell>(1);
  auto lock = std::make_shared<platform::PoisonMutex>();
  // Makes a fresh start for each call, over the same coordinator, run and generation cell. The
  // guard's generation 1 equals the cell's value, so the generation does not stand in the way of a
  // start.
  const auto start = [&] {
    return AutomaticCaptureStart{coordinator, run, AutomaticCaptureOptions{false, {cell, lock, 1}}};
  };

  platform::Mutex<OrchestrationOwner> host(OrchestrationOwner::Host);
  // The owner is looked at before a session is opened. The error names the current owner, Host,
  // and not the one that asked.
  auto refused = start_automatic_capture_session(host, OrchestrationOwner::Automatic, start());
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(std::holds_alternative<OwnerConflict>(refused.error()));
  EXPECT_EQ(std::get<OwnerConflict>(refused.error()).owner, OrchestrationOwner::Host);
  // The calibration start is refused before the (empty) start is looked at.
  EXPECT_FALSE(start_automatic_activation_session(host, OrchestrationOwner::Automatic, {}).has_value());

  platform::Mutex<OrchestrationOwner> free(OrchestrationOwner::Unclaimed);
  // Uses the coordinator of the refused start, so a session left behind there would make this
  // start fail. The owner becomes Automatic along with the successful start.
  auto started = start_automatic_capture_session(free, OrchestrationOwner::Automatic, start());
  ASSERT_TRUE(started.has_value()) << "no session was left by the refused start";
  EXPECT_EQ(*free.lock(kOrchestrationOwnerLockPoisoned), OrchestrationOwner::Automatic);
  // A failed start leaves the owner as it was.
  platform::Mutex<OrchestrationOwner> again(OrchestrationOwner::Unclaimed);
  // This owner is free, but the coordinator still has the session started above. The failure is
  // therefore a capture session error and not an owner conflict, and the claim must not remain.
  auto conflict = start_automatic_capture_session(again, OrchestrationOwner::Automatic, start());
  ASSERT_FALSE(conflict.has_value());
  EXPECT_TRUE(std::holds_alternative<CaptureSessionError>(conflict.error()));
  EXPECT_EQ(*again.lock(kOrchestrationOwnerLockPoisoned), OrchestrationOwner::Unclaimed);

  // A holder that failed inside the owner lock does not stop the next start.
  platform::Mutex<OrchestrationOwner> poisoned(OrchestrationOwner::Unclaimed);
  // The exception leaves the scope while the guard is held, and that is what poisons the mutex.
  EXPECT_THROW(
      {
        auto held = poisoned.lock(kOrchestrationOwnerLockPoisoned);
        throw std::runtime_error("start failed inside the owner lock");
      },
      std::runtime_error);
  // Makes sure the mutex really is poisoned; otherwise the start below would succeed without
  // showing anything.
  ASSERT_TRUE(poisoned.lock_ignoring_poison().mutex_poisoned());
  platform::testing::TemporaryFolder other{"automatic-owner-poisoned"};
  // The first coordinator still has its session, which would refuse another start for a reason
  // unrelated to the poison. A new folder and coordinator leave the poison as the only difference.
  auto fresh = std::make_shared<CaptureSessionCoordinator>(*CaptureStore::open(other.path()), nullptr);
  auto after = start_automatic_capture_session(
      poisoned, OrchestrationOwner::Automatic,
      AutomaticCaptureStart{fresh, run, AutomaticCaptureOptions{false, {cell, lock, 1}}});
  ASSERT_TRUE(after.has_value());
  // Reads the owner whether or not the start cleared the poison.
  EXPECT_EQ(*poisoned.lock_ignoring_poison(), OrchestrationOwner::Automatic);
}

}  // namespace
}  // namespace movra::algorithms
