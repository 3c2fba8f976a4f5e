// The worker thread and the capture control, over scripted batch steps
// whose capture start opens a real capture session.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/capture/plan/testing/capture_run.hpp"
#include "algorithms/capture/session/testing/progress_recorder.hpp"
#include "algorithms/retargeting/automatic_calibration/orchestrator/orchestrator.hpp"
#include "algorithms/retargeting/automatic_calibration/orchestrator/testing/route_fixture.hpp"
#include "algorithms/retargeting/automatic_calibration/orchestrator/testing/scripted_steps.hpp"
#include "platform/testing/eventually.hpp"

namespace movra::algorithms {
namespace {

using platform::testing::eventually;
using testing::AutomaticRoutes;
using testing::awaited_request;
using testing::ProgressRecorder;
using testing::RecordedStep;
using testing::ScriptedSteps;
using testing::StepKind;

// The run's source is the one the orchestrator is made for and the one frame() submits to. Its
// single stage is enough for a capture that waits for confirmation.
std::shared_ptr<const PreparedCaptureRun> prepared_run() {
  return testing::prepared_capture_run({.source = std::string(testing::kAutomaticSource),
                                        .package_ids = {"pkg"},
                                        .stages = {{"open", "open the hand", 1, false}}});
}

// The run number is left out because ScriptedSteps::prepare sets it when the batch is handed out.
// The routes are copied before the list is moved, as both fields need it.
AutomaticCalibrationBatch capture_batch(std::vector<std::size_t> routes) {
  AutomaticCalibrationBatch batch;
  batch.routes = routes;
  batch.capture_routes = std::move(routes);
  batch.capture_plan = prepared_run();
  return batch;
}

// Runs the orchestrator with its worker thread. A test queues a batch and announces a generation;
// the thread then prepares the batch and calls the hook, which opens a session whose progress
// reaches recorder_. Since this happens on another thread, tests wait with next_request or
// eventually before they look at the state.
class AutomaticThread : public ::testing::Test {
 protected:
  AutomaticThread() {
    // The capture step: a real capture session guarded by the generation,
    // which becomes the phase while the orchestrator still expects it.
    steps_->set_hook([this](const std::shared_ptr<AutomaticCalibrationOrchestrator>& o,
                            const RecordedStep& step) {
      // Other steps are still logged by ScriptedSteps but open no session.
      if (step.kind != StepKind::Capture) {
        return;
      }
      // Opened without holding the state lock, so the phase can change in the meantime and has to
      // be checked again below.
      auto session = coordinator_->start(
          step.batch.capture_plan, true,
          SourceGenerationGuard{o->generation_cell(), o->generation_commit_lock(), step.generation}, true);
      ASSERT_TRUE(session.has_value()) << session.error().message();
      auto state = o->lock_state();
      const auto* starting = std::get_if<automatic_phase::CaptureStarting>(&state->phase);
      // The phase has moved on or belongs to another run, for example when a new generation ended
      // this batch while its session was opening. Installing the session would then overwrite
      // newer state, so it is cancelled instead.
      if (starting == nullptr || starting->batch.run != step.batch.run) {
        // Lets go of the state first, so the cancellation does not run under the state lock. The
        // starting pointer must not be used after this.
        state.unlock();
        (void)(*session)->cancel();
        return;
      }
      // Built from the step's copy of the batch, because this assignment destroys the
      // CaptureStarting value that starting points into.
      state->phase = automatic_phase::Capturing{step.generation, *session, step.batch};
      // Kept apart from the phase, so the progress can still be read after the phase has gone back
      // to Idle.
      state->visible_capture = VisibleCapture{step.generation, *session};
      // Called with the lock still held, so phase, visible capture and signal belong to one
      // change.
      o->signal_change(state);
    });
  }

  // The hook uses this fixture and its coordinator, so the thread has to end before the members
  // are destroyed. The pointer is null if a test never made an orchestrator, and a test may
  // already have called shutdown itself.
  ~AutomaticThread() override {
    if (orchestrator_) {
      orchestrator_->shutdown();
    }
  }

  // Keeps the orchestrator in the fixture as well as returning it, since frame() and the
  // destructor both need it.
  std::shared_ptr<AutomaticCalibrationOrchestrator> start() {
    AutomaticCalibrationContext context;
    context.operator_id = "op";
    context.steps = steps_;
    context.owner = std::make_shared<platform::Mutex<OrchestrationOwner>>(OrchestrationOwner::Unclaimed);
    auto created = AutomaticCalibrationOrchestrator::create(std::string(testing::kAutomaticSource),
                                                            std::move(context), routes_.specs());
    EXPECT_TRUE(created.has_value());
    orchestrator_ = *created;
    return orchestrator_;
  }

  // Submits the frame before the notification, so a thread woken by it finds the frame already
  // with the coordinator.
  void frame() {
    coordinator_->submit_frame(testing::kAutomaticSource, json::Value::object(), 0.5);
    orchestrator_->notify_frame();
  }

  // The request of the newest capture that awaits confirmation, once one
  // other than `after` appears.
  std::string next_request(const std::optional<std::string>& after = std::nullopt) {
    // Without a previous request, any awaited one matches, since a value never equals an empty
    // optional. With one given, progress that still waits on that request is passed over until a
    // different one appears.
    auto value = recorder_->wait_for([&](const CaptureProgress& v) {
      auto request = awaited_request(v);
      return request && request != after;
    });
    // On a timeout the test is marked as failed and gets an empty string, so the missing value is
    // not read.
    EXPECT_TRUE(value.has_value()) << "no capture awaits confirmation";
    return value ? *awaited_request(*value) : std::string();
  }

  std::size_t capture_starts() {
    std::size_t count = 0;
    for (const RecordedStep& step : steps_->steps()) count += step.kind == StepKind::Capture ? 1 : 0;
    return count;
  }

  AutomaticRoutes routes_{{"hand.one.left", "hand.two.left"}};
  std::shared_ptr<ScriptedSteps> steps_ = std::make_shared<ScriptedSteps>();
  std::shared_ptr<ProgressRecorder> recorder_ = std::make_shared<ProgressRecorder>();
  // Needs the folder from routes_ and the recorder, so both have to be declared above it.
  std::shared_ptr<CaptureSessionCoordinator> coordinator_ = std::make_shared<CaptureSessionCoordinator>(
      *CaptureStore::open(routes_.root() / "captures"), recorder_);
  std::shared_ptr<AutomaticCalibrationOrchestrator> orchestrator_;
};

TEST_F(AutomaticThread, CaptureControlTable) {
  auto o = start();
  const std::string source(testing::kAutomaticSource);
  // Before any capture, confirm and skip find nothing to answer, while cancel treats the unknown
  // request as stale. A different source is refused with its own message.
  EXPECT_EQ(o->confirm_capture(source, "r").error(), "capture source is not awaiting interaction");
  EXPECT_EQ(o->skip_capture_stage(source, "r").error(), "capture source is not awaiting interaction");
  EXPECT_EQ(o->cancel_capture(source, "r").error(), "capture request is stale");
  EXPECT_EQ(o->confirm_capture("glove.other.left", "r").error(), "capture source is stale");

  // One batch for each of the two generations in this test. The second one stays queued while the
  // test checks that nothing starts it early.
  steps_->queue(capture_batch({0, 1}));
  steps_->queue(capture_batch({0, 1}));
  o->on_new_generation(1);
  const std::string request = next_request();
  // The session can publish its request before the hook has stored the Capturing phase. Waiting
  // for the request alone could send the answers below too soon.
  ASSERT_TRUE(
      eventually([&] { return std::holds_alternative<automatic_phase::Capturing>(o->lock_state()->phase); }));

  const std::uint64_t before = o->lock_state()->change_count;
  EXPECT_EQ(o->confirm_capture(source, "outdated").error(), "capture request is stale");
  EXPECT_EQ(o->lock_state()->change_count, before) << "a refused answer wakes nobody";

  // The cancellation takes effect on the calling thread, so phase and entries are checked right
  // away without polling.
  ASSERT_TRUE(o->cancel_capture(source, request).has_value());
  {
    auto state = o->lock_state();
    EXPECT_TRUE(std::holds_alternative<automatic_phase::Idle>(state->phase));
    EXPECT_FALSE(state->entries[0].pending);
  }
  EXPECT_EQ(o->cancel_capture(source, request).error(), "capture request is stale");
  ASSERT_TRUE(o->capture_progress().has_value());
  EXPECT_EQ(o->capture_progress()->state, CaptureSessionState::Cancelled)
      << "the final snapshot stays visible";

  // Frames arm nothing again: the cancelled routes wait for the source's
  // next generation, whose batch captures anew.
  for (int i = 0; i < 20; ++i) frame();
  // The second batch is still in the queue, so a route armed again by these frames would have had
  // a capture to start.
  EXPECT_EQ(capture_starts(), 1u);
  EXPECT_FALSE(o->lock_state()->entries[0].pending);
  o->on_new_generation(2);
  // Passing the cancelled request keeps the wait from being satisfied by old progress.
  const std::string second = next_request(request);
  EXPECT_NE(second, request);
  EXPECT_EQ(capture_starts(), 2u);
}

TEST_F(AutomaticThread, DirectRoutesActivateOneAfterAnother) {
  // Route 1 holds a record, route 0 does not: 0 is not ready, 1 activates.
  std::vector<AutomaticRouteSpec> specs = routes_.specs();
  // The record has to go into the lifecycle here, because the specs are moved into the
  // orchestrator below.
  ASSERT_TRUE(specs[1].lifecycle->apply_record(routes_.record(1)).has_value());
  AutomaticCalibrationContext context;
  context.steps = steps_;
  context.owner = std::make_shared<platform::Mutex<OrchestrationOwner>>(OrchestrationOwner::Unclaimed);
  // Made by hand and not through start(), which would use specs without the record. It is still
  // stored in the fixture, so the destructor shuts it down.
  orchestrator_ = *AutomaticCalibrationOrchestrator::create(std::string(testing::kAutomaticSource),
                                                            std::move(context), std::move(specs));
  for (const auto& worker : routes_.workers()) {
    worker->activate(1);
  }
  AutomaticCalibrationBatch batch;
  batch.routes = {0, 1};
  // Both routes are in the direct list although route 0 cannot activate. Route 1 can only finish
  // if the walk goes on after that failure.
  batch.activation_routes = {0, 1};
  steps_->queue(batch);
  orchestrator_->on_new_generation(1);

  ASSERT_TRUE(eventually([&] { return orchestrator_->lock_state()->entries[1].done; }));
  // Route 1 being done does not mean the batch has ended, so the test also waits for the Idle
  // phase and for route 0 to stop being pending before it reads the failures.
  ASSERT_TRUE(eventually([&] {
    auto state = orchestrator_->lock_state();
    return std::holds_alternative<automatic_phase::Idle>(state->phase) && !state->entries[0].pending;
  }));
  auto failures = routes_.workers()[0]->take_results();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(std::get<RouteOutputFailed>(failures[0]).message, "automatic route is not ready to activate");
  EXPECT_EQ(routes_.workers()[1]->readiness(), CalibrationReadinessState::Ready);
  // Route 0's failure must not turn into a capture: the batch had no capture routes.
  EXPECT_EQ(capture_starts(), 0u);
}

TEST_F(AutomaticThread, RefusedBatchFailsItsRoutes) {
  auto o = start();
  for (const auto& worker : routes_.workers()) {
    worker->activate(1);
  }
  // A refusal carries the routes it concerns and one message, and each of those routes has to
  // report that message through its own worker.
  steps_->queue(RefusedAutomaticBatch{{0, 1}, "automatic source routes resolved conflicting target sides"});
  o->on_new_generation(1);
  for (const auto& worker : routes_.workers()) {
    std::vector<RouteOutput> outputs;
    // The failure comes from the orchestrator's thread, so each worker is polled until something
    // arrives, and what was taken is kept.
    ASSERT_TRUE(eventually([&] {
      for (auto& output : worker->take_results()) outputs.push_back(std::move(output));
      return !outputs.empty();
    }));
    EXPECT_EQ(std::get<RouteOutputFailed>(outputs[0]).message,
              "automatic source routes resolved conflicting target sides");
  }
}

TEST_F(AutomaticThread, ShutdownDuringACaptureCancelsIt) {
  auto o = start();
  steps_->queue(capture_batch({0, 1}));
  o->on_new_generation(1);
  (void)next_request();
  // The hook sets the visible capture and the Capturing phase under one lock. Once progress can be
  // read, the std::get on the next line finds that phase.
  ASSERT_TRUE(eventually([&] { return o->capture_progress().has_value(); }));
  // A separate shared pointer to the session, because the shutdown replaces the phase that holds
  // it and the final state is read afterwards.
  auto session = std::get<automatic_phase::Capturing>(o->lock_state()->phase).session;
  o->shutdown();
  EXPECT_EQ(session->snapshot().state, CaptureSessionState::Cancelled);
  frame();  // later frames do nothing
  EXPECT_TRUE(std::holds_alternative<automatic_phase::Idle>(o->lock_state()->phase));
  EXPECT_EQ(capture_starts(), 1u);
}

// A new generation without a stop while generation 1's capture awaits
// confirmation: the outdated phase ends and generation 2 captures.
TEST_F(AutomaticThread, NewGenerationWithoutStopStartsItsOwnCapture) {
  auto o = start();
  steps_->queue(capture_batch({0, 1}));
  steps_->queue(capture_batch({0, 1}));
  o->on_new_generation(1);
  const std::string first = next_request();
  // There is no stop_source in between, so generation 1's phase is still in place, waiting for
  // confirmation, when this generation arrives.
  o->on_new_generation(2);
  frame();
  // Only a request other than the first proves a new capture; the recorder may still hold the
  // progress of the old one.
  const std::string second = next_request(first);
  ASSERT_FALSE(second.empty());
  const auto steps = steps_->steps();
  ASSERT_EQ(steps.size(), 2u);
  // The log keeps the order of the starts, so index 1 is the second capture and has to carry the
  // new generation.
  EXPECT_EQ(steps[1].generation, 2u);
}

// Batch steps whose preparation fails as a broken invariant does.
class ThrowingSteps final : public AutomaticCalibrationSteps {
 public:
  // Runs on the orchestrator's thread, so the exception ends that thread's work and does not reach
  // the test. No batch is ever prepared, which is why the start functions below can be empty.
  AutomaticBatchPreparation prepare(AutomaticCalibrationOrchestrator&, AutomaticStateGuard&,
                                    std::uint64_t) override {
    throw InvariantFailure("active routes retain a side");
  }
  void start_capture(const std::shared_ptr<AutomaticCalibrationOrchestrator>&, AutomaticCalibrationBatch,
                     std::uint64_t) override {}
  void start_calibration(const std::shared_ptr<AutomaticCalibrationOrchestrator>&, AutomaticCalibrationBatch,
                         std::uint64_t, std::shared_ptr<const CompletedCapture>) override {}
  void start_activation_from_records(const std::shared_ptr<AutomaticCalibrationOrchestrator>&,
                                     AutomaticCalibrationBatch, std::uint64_t) override {}
};

// Collects events behind a mutex, because the orchestrator's thread emits them while the test
// polls the list.
class RecordingDiagnostics final : public DiagnosticsSink {
 public:
  void emit(DiagnosticEvent event) override {
    events.lock("diagnostics lock poisoned")->push_back(std::move(event));
  }
  platform::Mutex<std::vector<DiagnosticEvent>> events;
};

// With an exception on the worker thread, the diagnostics event is how the test learns of it. The
// event has to name the source and carry the exception's text.
TEST(AutomaticThreadFailure, IsReportedNamingTheSourceAndShutdownStillJoins) {
  AutomaticRoutes routes({"hand.one.left"});
  auto diagnostics = std::make_shared<RecordingDiagnostics>();
  AutomaticCalibrationContext context;
  context.steps = std::make_shared<ThrowingSteps>();
  context.owner = std::make_shared<platform::Mutex<OrchestrationOwner>>(OrchestrationOwner::Unclaimed);
  context.diagnostics = diagnostics;
  auto o = *AutomaticCalibrationOrchestrator::create(std::string(testing::kAutomaticSource),
                                                     std::move(context), routes.specs());
  o->on_new_generation(1);
  ASSERT_TRUE(eventually([&] { return !diagnostics->events.lock("diagnostics lock poisoned")->empty(); }));
  {
    // Held only in this block, so the list is unlocked again before the shutdown.
    auto events = diagnostics->events.lock("diagnostics lock poisoned");
    EXPECT_EQ((*events)[0].level, DiagnosticLevel::Error);
    EXPECT_EQ((*events)[0].source, std::string(testing::kAutomaticSource));
    EXPECT_EQ((*events)[0].message,
              "automatic calibration thread of glove.main.left stopped: active routes retain a side");
  }
  // The thread has already stopped by itself, and the shutdown must still return.
  o->shutdown();
}

}  // namespace
}  // namespace movra::algorithms

namespace movra::algorithms {
namespace {

// The runtime's factory: an orchestrator over the runtime's context, with
// the interaction mode and session tracker it was given, held through the
// runtime's interface, whose thread runs until shutdown.
TEST(AutomaticCalibrationOrchestratorFactory, MakesRuntimeOrchestrators) {
  testing::AutomaticRoutes routes({"hand.one.left"});
  auto steps = std::make_shared<ScriptedSteps>();
  steps->queue(capture_batch({0}));
  // The hook writes these two plain values on the orchestrator's thread and only then sets the
  // atomic flag. The test reads them after it has seen the flag, which orders the accesses without
  // a lock.
  std::optional<CalibrationInteractionMode> interaction;
  std::shared_ptr<CalibrationSessionTracker> counted;
  std::atomic<bool> started{false};
  steps->set_hook([&](const std::shared_ptr<AutomaticCalibrationOrchestrator>& o, const RecordedStep&) {
    interaction = o->context().interaction;
    counted = o->context().calibration_sessions;
    started.store(true);
  });
  auto tracker = std::make_shared<CalibrationSessionTracker>();
  CalibrationContext runtime;
  runtime.owner = std::make_shared<platform::Mutex<OrchestrationOwner>>(OrchestrationOwner::Unclaimed);
  runtime.operator_id = "op";
  std::vector<OrchestratorRoute> specs;
  // The vector from specs() is a temporary that lives as long as the loop, so each lifecycle can
  // be moved out of it.
  for (AutomaticRouteSpec& entry : routes.specs()) {
    specs.push_back({entry.target, std::move(entry.lifecycle), entry.route, entry.enabled});
  }
  const SourceId source = SourceId::create(std::string(testing::kAutomaticSource)).value();
  // The first call returns the factory, which is then called at once with source, routes and
  // runtime context. Mode and tracker go in with the first call and have to turn up in the
  // orchestrator's context, where the hook reads them.
  auto made = automatic_calibration_orchestrator_factory(steps, nullptr, nullptr,
                                                         CalibrationInteractionMode::External,
                                                         tracker)(source, std::move(specs), runtime);
  ASSERT_TRUE(made.has_value()) << made.error();
  (*made)->on_new_generation(1);
  ASSERT_TRUE(eventually([&] { return started.load(); }))
      << "the thread prepares the armed routes and starts their capture";
  EXPECT_EQ(interaction, CalibrationInteractionMode::External);
  EXPECT_EQ(counted, tracker);
  // The hook opened no session, so there is no capture to confirm although the capture step was
  // started.
  EXPECT_EQ((*made)->confirm_capture(source, "r").error(), "capture source is not awaiting interaction");
  (*made)->on_frame();
  (*made)->stop_source();
  (*made)->shutdown();
}

}  // namespace
}  // namespace movra::algorithms
