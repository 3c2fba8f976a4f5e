// Automatic calibration end to end: the orchestrator's thread with the real
// batch, real capture and calibration sessions, stores in a temporary data
// home and the stand-in "stub.hand" package loaded through the hand adapter.

#include "algorithms/retargeting/automatic_calibration/batch/batch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "algorithm-adapter-hand/adapter/adapter.hpp"
#include "algorithm-adapter-hand/testing/glove_frame.hpp"
#include "algorithm-adapter-hand/testing/stub_package.hpp"
#include "algorithms/calibration/session/testing/run_access.hpp"
#include "algorithms/capture/plan/testing/registry_builder.hpp"
#include "algorithms/capture/session/testing/progress_recorder.hpp"
#include "algorithms/native_package/loading/loading.hpp"
#include "algorithms/native_package/loading/testing/package_fixtures.hpp"
#include "algorithms/retargeting/automatic_calibration/batch/testing/batch_access.hpp"
#include "algorithms/retargeting/route/worker/testing/submit.hpp"
#include "platform/testing/eventually.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::algorithms {
namespace {

using platform::testing::eventually;
using testing::awaited_request;
using testing::ProgressRecorder;

constexpr std::string_view kSource = "glove.main.left";

// A left glove frame the stand-in calibrator and retargeter accept.
json::Value glove_frame() { return hand::testing::glove_frame("left"); }

struct RouteDefinition {
  std::string target;
  std::string operator_id = "op";
  bool enabled = true;
};

// A source's routes on the stand-in package, their workers and stores, and
// one orchestrator with the real batch over them.
class World {
 public:
  explicit World(platform::testing::TemporaryFolder& home) : home_(home) {
    (void)register_native_abi_adapter(adapters_, std::make_shared<hand::MovraHandAdapter>());
    // A package folder of its own: rewriting a library another world still
    // has loaded would change the mapped file under it.
    static std::atomic<int> worlds{0};
    const auto stub = hand::testing::make_stub_package(
        home_.path() / "packages" / std::to_string(worlds.fetch_add(1)) / "stub.hand",
        hand::testing::stub_hand_spec());
    auto loaded =
        load_native_package(adapters_, testing::stub_descriptor(stub.root, "stub.hand", 2, 0), std::nullopt);
    if (!loaded) throw std::runtime_error(loaded.error().message);
    package_.package = *loaded;
    for (const auto& manifest : package_.package->manifests()) {
      if (const auto* r = std::get_if<RetargetingManifest>(&manifest.value)) package_.retargeting = *r;
      if (const auto* c = std::get_if<CalibrationManifest>(&manifest.value)) package_.calibration = *c;
    }
    required_artifact_ =
        package_.package->adapter().required_calibration_artifact(package_.package, package_.retargeting);
    store_ =
        std::make_shared<platform::Mutex<CalibrationStore>>(std::in_place, home_.path() / "calibrations");
    (void)store_->lock(kCalibrationStoreLockPoisoned)->load_records();
    coordinator_ = std::make_shared<CaptureSessionCoordinator>(*CaptureStore::open(home_.path() / "captures"),
                                                               recorder_);
  }

  // As the instance's teardown: the session tracker is closed (waiting for
  // every session thread) before the orchestrator stops.
  ~World() {
    tracker_->close();
    if (orchestrator_) orchestrator_->shutdown();
    for (const auto& worker : workers_) worker->disable();
    for (auto& thread : threads_) thread.join();
  }

  // Builds the routes and the orchestrator (its thread started) and arms
  // the workers for `generation`.
  std::shared_ptr<AutomaticCalibrationOrchestrator> start(
      std::vector<RouteDefinition> routes, OrchestrationOwner owner = OrchestrationOwner::Unclaimed) {
    testing::RegistryBuilder registry;
    std::vector<AutomaticRouteSpec> specs;
    const SourceId source = SourceId::create(std::string(kSource)).value();
    for (const RouteDefinition& route : routes) {
      registry.route(std::string(kSource), route.target, package_);
      const TargetId target = TargetId::parse(route.target).value();
      auto spawned = RouteWorker::spawn(source, target, AwaitingCalibrationChain{},
                                        CalibrationReadinessState::NeedsCalibration);
      workers_.push_back(spawned->worker);
      threads_.push_back(std::move(spawned->thread));
      RouteStage stage;
      stage.manifest = package_.retargeting;
      stage.calibration = package_.calibration;
      stage.required_artifact = required_artifact_;
      stage.package = package_.package;
      specs.push_back(AutomaticRouteSpec{
          source, target,
          RouteLifecycle::create(source, target, {std::move(stage)}, store_, route.operator_id, {}),
          spawned->worker, route.enabled});
    }
    AutomaticCalibrationContext context;
    context.operator_id = "op";
    context.steps = steps_;
    context.owner = std::make_shared<platform::Mutex<OrchestrationOwner>>(owner);
    context.registry = registry.build();
    context.calibration_store = store_;
    context.captures = coordinator_;
    context.interaction = interaction_;
    context.calibration_sessions = tracker_;
    orchestrator_ =
        *AutomaticCalibrationOrchestrator::create(std::string(kSource), std::move(context), std::move(specs));
    return orchestrator_;
  }

  void arm(std::uint64_t generation) {
    for (const auto& worker : workers_) worker->activate(generation);
    orchestrator_->on_new_generation(generation);
  }

  void frame() {
    coordinator_->submit_frame(kSource, glove_frame(), 0.5);
    orchestrator_->notify_frame();
  }

  // Confirms each stage of the automatic capture with the request id the
  // progress sink published, feeding frames until the stage is collected.
  void capture_every_stage() {
    std::optional<std::string> answered;
    std::size_t from = 0;
    const auto moved_on = [&](const CaptureProgress& v) {
      const auto request = awaited_request(v);
      return (request && request != answered) || v.session_state() != CaptureSessionState::Running;
    };
    for (;;) {
      auto next = recorder_->wait_for(moved_on, std::chrono::seconds(20), from);
      ASSERT_TRUE(next.has_value()) << "the capture stopped before it completed";
      ASSERT_NE(next->session_state(), CaptureSessionState::Failed);
      if (next->session_state() == CaptureSessionState::Completed) return;
      answered = awaited_request(*next);
      from = recorder_->count();
      ASSERT_TRUE(orchestrator_->confirm_capture(kSource, *answered).has_value());
      // Frames until the stage moves on: a new request, or the end.
      while (!recorder_->wait_for(moved_on, std::chrono::milliseconds(5), from)) {
        frame();
      }
    }
  }

  bool all_done() {
    auto state = orchestrator_->lock_state();
    return std::holds_alternative<automatic_phase::Idle>(state->phase) &&
           std::ranges::all_of(state->entries,
                               [](const AutomaticRouteEntry& e) { return e.done && !e.pending; });
  }

  // The outputs of one frame through route `route`'s active chain.
  std::vector<RouteOutput> outputs_of(std::size_t route) {
    testing::submit(*workers_.at(route), glove_frame(), 1.0);
    std::vector<RouteOutput> outputs;
    (void)eventually([&] {
      for (auto& output : workers_.at(route)->take_results()) outputs.push_back(std::move(output));
      return !outputs.empty();
    });
    return outputs;
  }

  platform::testing::TemporaryFolder& home_;
  NativeAbiAdapterList adapters_;
  ResolvedNativePackage package_;
  std::optional<std::string> required_artifact_;
  SharedCalibrationStore store_;
  std::shared_ptr<ProgressRecorder> recorder_ = std::make_shared<ProgressRecorder>();
  std::shared_ptr<CaptureSessionCoordinator> coordinator_;
  std::shared_ptr<HookedAutomaticCalibrationBatchSteps> steps_ =
      std::make_shared<HookedAutomaticCalibrationBatchSteps>();
  CalibrationInteractionMode interaction_ = CalibrationInteractionMode::AutoTerminal;
  std::shared_ptr<CalibrationSessionTracker> tracker_ = std::make_shared<CalibrationSessionTracker>();
  std::shared_ptr<AutomaticCalibrationOrchestrator> orchestrator_;
  std::vector<std::shared_ptr<RouteWorker>> workers_;
  std::vector<platform::Thread> threads_;
};

class AutomaticBatch : public ::testing::Test {
 protected:
  platform::testing::TemporaryFolder home_{"automatic-batch"};
};

TEST_F(AutomaticBatch, CaptureThenCalibrationActivatesBothRoutes) {
  World world(home_);
  world.start({{"hand.one.left"}, {"hand.two.left"}});
  world.arm(1);
  world.capture_every_stage();
  ASSERT_TRUE(eventually([&] { return world.all_done(); })) << "both routes calibrate and activate";
  for (std::size_t route = 0; route < 2; ++route) {
    EXPECT_EQ(world.workers_[route]->readiness(), CalibrationReadinessState::Ready);
    const auto outputs = world.outputs_of(route);
    ASSERT_FALSE(outputs.empty());
    EXPECT_TRUE(std::holds_alternative<RouteOutputCompleted>(outputs[0]));
    ASSERT_EQ(world.workers_[route]->capture_payload_hashes().size(), 1u) << "the new capture's digest";
  }
  EXPECT_EQ(world.store_->lock(kCalibrationStoreLockPoisoned)->records().size(), 2u);
  EXPECT_EQ(world.orchestrator_->run_count(), 1u);
  ASSERT_TRUE(world.orchestrator_->calibration_snapshot().has_value());
  EXPECT_EQ(world.orchestrator_->calibration_snapshot()->state, CalibrationSessionState::Completed);
}

TEST_F(AutomaticBatch, AFailedJobFailsItsOwnRouteOnly) {
  World world(home_);
  auto o = world.start({{"hand.one.left"}, {"hand.two.left"}});
  world.arm(1);
  ASSERT_TRUE(
      world.recorder_->wait_for([](const CaptureProgress& v) { return awaited_request(v).has_value(); }));
  // Route two loses its lifecycle while it is captured: its job fails at
  // activation, route one's job activates.
  o->lock_state()->entries[1].lifecycle.reset();
  world.capture_every_stage();
  ASSERT_TRUE(eventually([&] {
    auto state = o->lock_state();
    return std::holds_alternative<automatic_phase::Idle>(state->phase) && state->entries[0].done;
  }));
  EXPECT_EQ(o->calibration_snapshot()->state, CalibrationSessionState::Failed);
  EXPECT_FALSE(o->lock_state()->entries[1].done);
  std::vector<RouteOutput> failures;
  ASSERT_TRUE(eventually([&] {
    for (auto& output : world.workers_[1]->take_results()) failures.push_back(std::move(output));
    return !failures.empty();
  }));
  EXPECT_NE(
      std::get<RouteOutputFailed>(failures[0]).message.find("automatic route lost its calibration lifecycle"),
      std::string::npos);
  const auto outputs = world.outputs_of(0);
  ASSERT_FALSE(outputs.empty());
  EXPECT_TRUE(std::holds_alternative<RouteOutputCompleted>(outputs[0])) << "route one has no failure";
}

TEST_F(AutomaticBatch, StoredRecordsActivateWithoutACaptureAndFirstInAMixedBatch) {
  {
    // Only route one takes part: it is captured and its record stored.
    World first(home_);
    first.start({{"hand.one.left"}, {"hand.two.left", "op", false}});
    first.arm(1);
    first.capture_every_stage();
    ASSERT_TRUE(eventually([&] { return first.orchestrator_->lock_state()->entries[0].done; }));
  }
  {
    // Route one alone again: its stored record activates, no capture.
    World records(home_);
    records.start({{"hand.one.left"}});
    records.arm(1);
    ASSERT_TRUE(eventually([&] { return records.all_done(); }));
    EXPECT_TRUE(records.recorder_->values().empty()) << "no capture ran";
    EXPECT_EQ(records.orchestrator_->calibration_snapshot()->state, CalibrationSessionState::Completed);
  }
  {
    // Prepared by hand: route one from its record, route two captured; the
    // capture plan covers every route of the batch.
    World prepared(home_);
    prepared.start({{"hand.one.left"}, {"hand.two.left"}});
    prepared.orchestrator_->shutdown();
    auto& o = *prepared.orchestrator_;
    auto state = o.lock_state();
    for (auto& entry : state->entries) {
      entry.generation = 1;
      entry.pending = true;
    }
    o.generation_cell()->store(1);
    auto made = prepared.steps_->prepare(o, state, 1);
    ASSERT_TRUE(std::holds_alternative<AutomaticCalibrationBatch>(made));
    const auto& batch = std::get<AutomaticCalibrationBatch>(made);
    ASSERT_EQ(batch.record_routes.size(), 1u);
    EXPECT_EQ(batch.record_routes[0].first, 0u);
    EXPECT_EQ(batch.capture_routes, (std::vector<std::size_t>{1}));
    EXPECT_TRUE(batch.activation_routes.empty());
    ASSERT_TRUE(batch.capture_plan);
    EXPECT_EQ(batch.capture_plan->targets.size(), 2u);
  }
  // Both routes: the record of one activates first, then two is captured
  // (its stages reused from the stored capture) and calibrated.
  World mixed(home_);
  mixed.start({{"hand.one.left"}, {"hand.two.left"}});
  mixed.arm(1);
  ASSERT_TRUE(eventually([&] { return mixed.all_done(); }));
  ASSERT_TRUE(mixed.recorder_->wait_for(
      [](const CaptureProgress& v) { return v.session_state() == CaptureSessionState::Completed; }));
  const auto last = mixed.orchestrator_->calibration_snapshot();
  ASSERT_TRUE(last.has_value());
  ASSERT_EQ(last->jobs.size(), 1u);
  EXPECT_EQ(last->jobs[0].target, TargetId::parse("hand.two.left").value())
      << "the capture's calibration came last";
  EXPECT_EQ(mixed.store_->lock(kCalibrationStoreLockPoisoned)->records().size(), 2u);
  mixed.orchestrator_->shutdown();

  // A record activation that fails to start: the record route fails, the
  // capture route is still captured and calibrated.
  World failing(home_);
  AutomaticCalibrationBatchStepsTestAccess::set_calibration_start_hook(
      *failing.steps_, [](CalibrationSessionStart& start) {
        if (start.activation_records) {
          for (CalibrationRecord& record : *start.activation_records) record.record_id = "not-stored";
        }
      });
  failing.start({{"hand.one.left"}, {"hand.three.left"}});
  failing.arm(1);
  std::vector<RouteOutput> failures;
  ASSERT_TRUE(eventually([&] {
    for (auto& output : failing.workers_[0]->take_results()) failures.push_back(std::move(output));
    return !failures.empty();
  }));
  EXPECT_TRUE(std::holds_alternative<RouteOutputFailed>(failures[0]));
  ASSERT_TRUE(eventually([&] { return failing.orchestrator_->lock_state()->entries[1].done; }))
      << "the capture route goes on after the failed record activation";
  EXPECT_FALSE(failing.orchestrator_->lock_state()->entries[0].done);
}

TEST_F(AutomaticBatch, RefusedBatchesFailEveryRoute) {
  struct Case {
    const char* name;
    std::vector<RouteDefinition> routes;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"sides",
       {{"hand.one.left"}, {"hand.two.right"}},
       "automatic source routes resolved conflicting target sides"},
      {"no side",
       {{"hand.one.left"}, {"hand.two.~"}},
       "automatic capture requires every active target to have a side"},
      {"operators",
       {{"hand.one.left", "op"}, {"hand.two.left", "other"}},
       "automatic source routes resolved conflicting operators"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world(home_);
    auto o = world.start(c.routes);
    for (const auto& worker : world.workers_) worker->activate(1);
    {
      // A done route fails with the others.
      auto state = o->lock_state();
      state->entries[0].done = true;
    }
    o->on_new_generation(1);
    for (const auto& worker : world.workers_) {
      std::vector<RouteOutput> outputs;
      ASSERT_TRUE(eventually([&] {
        for (auto& output : worker->take_results()) outputs.push_back(std::move(output));
        return !outputs.empty();
      }));
      EXPECT_EQ(std::get<RouteOutputFailed>(outputs[0]).message, c.text);
    }
    EXPECT_EQ(o->run_count(), 0u) << "a refused batch takes no run number";
  }
}

TEST_F(AutomaticBatch, AHostOwnedInstanceEndsBatchesQuietly) {
  const auto ends_quietly = [](World& world) {
    auto& o = world.orchestrator_;
    ASSERT_TRUE(eventually([&] {
      auto state = o->lock_state();
      return o->run_count() == 1 && std::holds_alternative<automatic_phase::Idle>(state->phase) &&
             std::ranges::none_of(state->entries, [](const AutomaticRouteEntry& e) { return e.pending; });
    }));
    for (const auto& worker : world.workers_) {
      EXPECT_TRUE(worker->take_results().empty()) << "no failure is reported";
    }
    EXPECT_FALSE(o->capture_progress().has_value());
    EXPECT_FALSE(o->calibration_snapshot().has_value());
  };
  {
    SCOPED_TRACE("capture");
    World world(home_);
    world.start({{"hand.one.left"}, {"hand.two.left"}}, OrchestrationOwner::Host);
    world.arm(1);
    ends_quietly(world);
  }
  {
    // Route one's record is stored for the next case.
    World first(home_);
    first.start({{"hand.one.left"}});
    first.arm(1);
    first.capture_every_stage();
    ASSERT_TRUE(eventually([&] { return first.all_done(); }));
  }
  // The records' session is refused: the batch ends there, its capture
  // route is not captured.
  SCOPED_TRACE("records");
  World world(home_);
  std::atomic<bool> records_planned{false};
  AutomaticCalibrationBatchStepsTestAccess::set_calibration_start_hook(
      *world.steps_,
      [&](CalibrationSessionStart& start) { records_planned.store(start.activation_records.has_value()); });
  world.start({{"hand.one.left"}, {"hand.two.left"}}, OrchestrationOwner::Host);
  world.arm(1);
  ends_quietly(world);
  EXPECT_TRUE(records_planned.load()) << "the records' session was planned, then refused";
  EXPECT_TRUE(world.recorder_->values().empty()) << "no capture ran";
}

// The algorithms section's interaction mode reaches the automatic capture
// session, which starts under the batch's generation guard.
TEST_F(AutomaticBatch, TheInteractionModeReachesTheCaptureSession) {
  for (const auto mode : {CalibrationInteractionMode::AutoTerminal, CalibrationInteractionMode::External}) {
    SCOPED_TRACE(std::string(to_text(mode)));
    World world(home_);
    world.interaction_ = mode;
    auto o = world.start({{"hand.one.left"}});
    world.arm(1);
    ASSERT_TRUE(eventually([&] { return o->lock_state()->visible_capture.has_value(); }));
    const std::shared_ptr<CaptureSession> session = o->lock_state()->visible_capture->session;
    EXPECT_EQ(session->interaction(), mode);
    ASSERT_TRUE(session->guard().has_value());
    EXPECT_EQ(session->guard()->expected, 1u);
    EXPECT_TRUE(world.recorder_->wait_for([](const CaptureProgress& v) {
      return awaited_request(v).has_value();
    })) << "the orchestrator publishes the first stage once the session is its own";
  }
}

// Every calibration session of a batch is counted by the runtime's session
// tracker: teardown waits for its thread, and once the tracker is closed
// neither the records' nor the capture's session starts.
TEST_F(AutomaticBatch, BatchSessionsAreCountedByTheRuntimeTracker) {
  {
    World world(home_);
    platform::Mutex<std::vector<std::function<void()>>> held_back;
    AutomaticCalibrationBatchStepsTestAccess::set_calibration_start_hook(
        *world.steps_, [&](CalibrationSessionStart& start) {
          CalibrationSessionStartTestAccess::set_spawn(
              start, [&](std::function<void()> body) -> std::expected<void, std::string> {
                held_back.lock("held back")->push_back(std::move(body));
                return {};
              });
        });
    world.start({{"hand.one.left"}, {"hand.two.left", "op", false}});
    world.arm(1);
    world.capture_every_stage();
    ASSERT_TRUE(eventually([&] { return !held_back.lock("held back")->empty(); }));
    EXPECT_EQ(world.tracker_->live(), 1u) << "the session thread is counted before it runs";
    std::function<void()> body = std::move(held_back.lock("held back")->front());
    body();
    EXPECT_EQ(world.tracker_->live(), 0u);
    ASSERT_TRUE(eventually([&] { return world.orchestrator_->lock_state()->entries[0].done; }));
  }
  // Route one's record is stored now; route two needs a capture, whose
  // stages are reused at once. Both sessions are refused by the closed
  // tracker and fail their routes.
  World world(home_);
  world.tracker_->close();
  world.start({{"hand.one.left"}, {"hand.two.left"}});
  world.arm(1);
  for (const auto& worker : world.workers_) {
    std::vector<RouteOutput> outputs;
    ASSERT_TRUE(eventually([&] {
      for (auto& output : worker->take_results()) outputs.push_back(std::move(output));
      return !outputs.empty();
    }));
    EXPECT_EQ(std::get<RouteOutputFailed>(outputs[0]).message,
              "failed to start calibration session: the SDK instance is closing");
  }
  EXPECT_EQ(world.tracker_->live(), 0u);
}

TEST_F(AutomaticBatch, NothingPendingMakesNoBatch) {
  World world(home_);
  world.start({{"hand.one.left"}, {"hand.two.left"}});
  world.orchestrator_->shutdown();  // prepare is driven by hand here
  auto& o = *world.orchestrator_;
  {
    auto state = o.lock_state();
    for (auto& entry : state->entries) {
      entry.generation = 1;
      entry.done = true;
    }
    o.generation_cell()->store(1);
    EXPECT_TRUE(std::holds_alternative<NoAutomaticBatch>(world.steps_->prepare(o, state, 1)));
    // Neither done nor pending: nothing to do either.
    for (auto& entry : state->entries) entry.done = false;
    EXPECT_TRUE(std::holds_alternative<NoAutomaticBatch>(world.steps_->prepare(o, state, 1)));
    EXPECT_EQ(o.run_count(), 0u) << "no batch, no run number";
    state->entries[0].done = true;
    state->entries[1].done = false;
    state->entries[1].pending = true;
    auto prepared = world.steps_->prepare(o, state, 1);
    ASSERT_TRUE(std::holds_alternative<AutomaticCalibrationBatch>(prepared));
    const auto& batch = std::get<AutomaticCalibrationBatch>(prepared);
    EXPECT_EQ(batch.run, 1u);
    EXPECT_EQ(batch.routes, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(batch.capture_routes, (std::vector<std::size_t>{0, 1})) << "neither has a record";
    EXPECT_EQ(batch.side, "left");
    ASSERT_TRUE(batch.capture_plan);
    EXPECT_EQ(batch.capture_plan->targets.size(), 2u);
  }
  EXPECT_EQ(o.run_count(), 1u);
}

// A new generation between a session start and its phase commit: the
// session the start produced is cancelled. Calibration session threads are
// held back (never run), so the session cannot finish first.
TEST_F(AutomaticBatch, ANewGenerationDuringASessionStartCancelsItsSession) {
  {
    // Stores a record of route one for the records case.
    World first(home_);
    first.start({{"hand.one.left"}, {"hand.two.left", "op", false}});
    first.arm(1);
    first.capture_every_stage();
    ASSERT_TRUE(eventually([&] { return first.orchestrator_->lock_state()->entries[0].done; }));
  }
  for (const AutomaticSessionKind kind :
       {AutomaticSessionKind::Capture, AutomaticSessionKind::Calibration, AutomaticSessionKind::Records}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // The capture case on a home of its own, where no stored capture
    // completes the session at its start.
    platform::testing::TemporaryFolder fresh{"automatic-batch-fresh"};
    World world(kind == AutomaticSessionKind::Capture ? fresh : home_);
    std::shared_ptr<CaptureSession> capture;
    std::shared_ptr<CalibrationSession> calibration;
    std::atomic<bool> once{false};
    std::atomic<bool> produced{false};
    std::vector<std::function<void()>> held_back;
    AutomaticCalibrationBatchStepsTestAccess::set_calibration_start_hook(
        *world.steps_, [&](CalibrationSessionStart& start) {
          CalibrationSessionStartTestAccess::set_spawn(
              start, [&](std::function<void()> body) -> std::expected<void, std::string> {
                held_back.push_back(std::move(body));
                return {};
              });
        });
    AutomaticCalibrationBatchStepsTestAccess::set_session_start_hook(
        *world.steps_, [&](AutomaticSessionKind started, const std::shared_ptr<CaptureSession>& c,
                           const std::shared_ptr<CalibrationSession>& s) {
          if (started != kind || once.exchange(true)) return;
          capture = c;
          calibration = s;
          world.orchestrator_->on_new_generation(2);
          produced.store(true);
        });
    // Records: route one alone holds its record; capture and calibration:
    // route two needs a capture (for calibration its stages are reused from
    // the store, so the capture completes at once).
    if (kind == AutomaticSessionKind::Records) {
      world.start({{"hand.one.left"}});
    } else {
      world.start({{"hand.two.left"}});
    }
    world.arm(1);
    ASSERT_TRUE(eventually([&] { return produced.load(); }));
    if (kind == AutomaticSessionKind::Capture) {
      ASSERT_TRUE(eventually([&] { return capture->snapshot().state == CaptureSessionState::Cancelled; }));
    } else {
      // The start cancels it once the hook has returned.
      ASSERT_TRUE(eventually([&] {
        return calibration->is_cancelled() && calibration->state() == CalibrationSessionState::Cancelled;
      }));
    }
    world.orchestrator_->shutdown();
    // The held-back threads of the cancelled sessions end at once; the
    // tracker waits for them at teardown.
    for (auto& body : held_back) body();
  }
}

TEST_F(AutomaticBatch, ACallbackAfterTheOrchestratorIsGone) {
  World world(home_);
  world.start({{"hand.one.left"}});
  std::weak_ptr<AutomaticCalibrationOrchestrator> gone = world.orchestrator_;
  // The batch's callback, made while the orchestrator lived.
  const CalibrationActivationCallback callback = activation_callback(world.orchestrator_, 1);
  world.orchestrator_->shutdown();
  world.orchestrator_.reset();
  ASSERT_TRUE(gone.expired());
  CalibrationRecord record{.source = SourceId::create(std::string(kSource)).value(),
                           .target = TargetId::parse("hand.one.left").value()};
  EXPECT_EQ(automatic_activation_callback(gone, 1, record.target, record).error(),
            "automatic calibration orchestrator stopped");
  const CalibrationJob job{record.target,
                           "stub.hand",
                           "2.0.0",
                           ConfiguredCalibrationRoute{std::string(kSource), record.target, {}, std::nullopt},
                           {},
                           {},
                           std::nullopt,
                           nullptr};
  EXPECT_EQ(callback(job, record).error(), "automatic calibration orchestrator stopped");
}

}  // namespace
}  // namespace movra::algorithms
