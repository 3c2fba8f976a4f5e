// The algorithm services over a real retargeting runtime, real capture and
// calibration sessions on stores in a temporary folder, and a scripted
// stand-in package whose calibrator writes the hand artifact and whose
// retargeter echoes its input.

#include "algorithms/services/services.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "algorithms/calibration/plan/testing/scripted_package.hpp"
#include "algorithms/native_package/loading/testing/scripted_adapter.hpp"
#include "algorithms/retargeting/automatic_calibration/batch/batch.hpp"
#include "algorithms/retargeting/automatic_calibration/orchestrator/orchestrator.hpp"
#include "algorithms/retargeting/runtime/testing/recording_automatic_calibration_orchestrator.hpp"
#include "core/topic_pubsub/topic_buffer.hpp"
#include "platform/testing/eventually.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::algorithms {
namespace {

namespace fs = std::filesystem;

// The error is a variant, and each alternative it can hold must offer message() for this visit to
// compile.
std::string message_of(const CaptureWorkflowError& error) {
  return std::visit([](const auto& e) { return e.message(); }, error);
}

const SourceId kSource = SourceId::create("glove.a.left").value();
const TargetId kTarget = TargetId::parse("hand.~.left").value();
// The fixture binds no route to this target, so a readiness query for it finds nothing.
const TargetId kSkeletonLeft = TargetId::parse("hand.skeleton.left").value();
// The package requires this artifact and WritingCalibrator produces it; both take the path from
// here so that they agree.
constexpr std::string_view kArtifact = "artifacts/hand_system.yaml";

// What every echo retargeter's step calls first; set by the test's thread
// while route workers step, so it is swapped and read under a lock.
struct StepHook {
  std::mutex mutex;
  std::function<void(const json::Value&)> hook;

  void set(std::function<void(const json::Value&)> next) {
    std::lock_guard lock(mutex);
    hook = std::move(next);
  }
  void call(const json::Value& input) {
    // The hook is copied under the lock and run without it. A slow hook therefore does not hold up
    // set(), and a hook may call set() itself without deadlock; set() in turn does not wait for a
    // call that already has its copy.
    std::function<void(const json::Value&)> current;
    {
      std::lock_guard lock(mutex);
      current = hook;
    }
    if (current) current(input);
  }
};

// One hook serves the whole process, made on first use. A retargeter looks it up at each step, so
// a hook set after the route was built still reaches it.
StepHook& step_hook() {
  static StepHook hook;
  return hook;
}

// It ignores the samples and succeeds with the same artifact each time, so a failed result in
// these tests comes from the steps around the calibrator.
class WritingCalibrator final : public Calibrator {
 public:
  std::expected<CalibrationOutcome, CalibrationExecutionError> calibrate(std::span<const CaptureStageSample>,
                                                                         const SourceId&,
                                                                         const TargetId&) override {
    return CalibrationOutcome{
        *CalibrationArtifact::create(std::string(kArtifact), "application/yaml", "utf-8", "scale: 1\n"),
        json::Value::object()};
  }
};

// The real batch steps, noting each automatic capture start once it has
// returned, refused or not, and the orchestrator it ran for.
class NotedBatchSteps final : public AutomaticCalibrationSteps {
 public:
  AutomaticBatchPreparation prepare(AutomaticCalibrationOrchestrator& orchestrator,
                                    AutomaticStateGuard& state, std::uint64_t generation) override {
    return steps_.prepare(orchestrator, state, generation);
  }
  void start_capture(const std::shared_ptr<AutomaticCalibrationOrchestrator>& orchestrator,
                     AutomaticCalibrationBatch batch, std::uint64_t generation) override {
    // The real step runs before the note and outside mutex_. A test that sees the note can
    // therefore rely on the start having finished, and started() is not blocked while the step
    // runs.
    steps_.start_capture(orchestrator, std::move(batch), generation);
    std::lock_guard lock(mutex_);
    orchestrator_ = orchestrator;
    ++capture_starts_;
  }
  void start_calibration(const std::shared_ptr<AutomaticCalibrationOrchestrator>& orchestrator,
                         AutomaticCalibrationBatch batch, std::uint64_t generation,
                         std::shared_ptr<const CompletedCapture> capture) override {
    steps_.start_calibration(orchestrator, std::move(batch), generation, std::move(capture));
  }
  void start_activation_from_records(const std::shared_ptr<AutomaticCalibrationOrchestrator>& orchestrator,
                                     AutomaticCalibrationBatch batch, std::uint64_t generation) override {
    steps_.start_activation_from_records(orchestrator, std::move(batch), generation);
  }

  // The orchestrator of the last finished capture start, or null.
  std::shared_ptr<AutomaticCalibrationOrchestrator> started() {
    std::lock_guard lock(mutex_);
    // Null also covers an orchestrator that has since been destroyed, so a caller must hold the
    // returned pointer for as long as it looks at the state.
    return capture_starts_ > 0 ? orchestrator_.lock() : nullptr;
  }

 private:
  AutomaticCalibrationBatchSteps steps_;
  std::mutex mutex_;
  // A weak pointer, so that noting a start does not keep the orchestrator alive beyond its
  // runtime.
  std::weak_ptr<AutomaticCalibrationOrchestrator> orchestrator_;
  int capture_starts_ = 0;
};

class ServicesTest : public ::testing::Test {
 protected:
  // TEST_F needs a fixture that can be made without arguments; the plain tests get the recording
  // orchestrators, which only note their calls.
  ServicesTest() : ServicesTest(false) {}
  // With `automatic` the runtime's orchestrators are the real automatic
  // calibration over the noted batch steps.
  explicit ServicesTest(bool automatic) {
    testing::ScriptedPackageOptions options;
    options.stages = {CalibrationWorkflowStage{"open", "Open the hand", 2, false}};
    options.required_artifact = std::string(kArtifact);
    options.calibrators =
        [](const SourceId&,
           const TargetId&) -> std::expected<std::unique_ptr<Calibrator>, NativePackageError> {
      return std::make_unique<WritingCalibrator>();
    };
    options.retargeters = [] {
      // The lambda asks for the hook at each step instead of capturing the current one, so tests
      // can swap it while the route runs.
      return std::make_unique<testing::EchoRetargeter>(
          [](const json::Value& input) { step_hook().call(input); });
    };
    package_ = testing::scripted_package(std::move(options));
    // The binding starts out with its calibration missing. That is why the capture status is
    // NeedsCapture and the readiness NeedsCalibration until a test has calibrated and activated
    // the route.
    RetargetingBinding binding{
        BindingMissing{package_.calibration},
        kSource.text(),
        kTarget,
        PackageCapabilities{package_.retargeting, package_.calibration, std::nullopt, package_.package},
        std::nullopt,
        false};
    auto registry = AlgorithmRegistry::create(ResolvedBindings{{binding}, {}}).value();
    CalibrationStore store(folder_.path() / "calibrations");
    // The records are loaded before the store is moved into the runtime below; after the move this
    // local must not be used.
    EXPECT_TRUE(store.load_records().has_value());
    auto made = RetargetingRuntime::create(
        {binding}, std::move(store),
        RetargetingRuntimeConfig{
            .operator_id = "op",
            .capture_store = CaptureStore::open(folder_.path() / "captures").value(),
            .registry = registry,
            .topic_buffer = TopicBuffer::create(16).value(),
            .recorder = nullptr,
            .orchestrators = automatic ? automatic_calibration_orchestrator_factory(steps_, nullptr, nullptr)
                                       : orchestrators_.factory()});
    // ASSERT_TRUE returns from the enclosing function, which a constructor does not allow, so a
    // failed creation is reported with EXPECT_TRUE.
    EXPECT_TRUE(made.has_value()) << made.error();
    runtime_ = *made;
    // The services get the address of tracker_, not a copy, so the tracker has to outlive them.
    services_ = build_algorithm_services(runtime_, &tracker_);
  }
  ~ServicesTest() override {
    tracker_.close();
    // The hook is static and may hold references to a test's locals. A failed ASSERT can leave a
    // test before it clears the hook itself, so it is cleared here for the next test.
    step_hook().set(nullptr);
  }

  // Ignoring poison keeps the cell readable after a holder threw under the lock. The value is
  // copied out, and the lock is released when the statement ends.
  OrchestrationOwner owner() { return *runtime_->calibration_context().owner->lock_ignoring_poison(); }

  // This takes the same way as a host's own call, so a start that gets as far as a valid plan also
  // claims or checks the owner cell.
  std::expected<std::shared_ptr<CaptureSession>, CaptureWorkflowError> start_capture(
      std::vector<std::string> ids = {"pkg"}, bool force = false) {
    return services_.capture_session->start_capture(ids, "op", kSource, "left", force);
  }

  // A host capture taken to its end: confirmed, then fed two frames.
  std::shared_ptr<const CompletedCapture> completed_capture() {
    auto session = start_capture({"pkg"}, true);
    // error() may only be read when there is no value, hence the condition in the message.
    // ASSERT_TRUE needs a function returning void, so failure is passed on as null and the callers
    // assert on the pointer.
    EXPECT_TRUE(session.has_value()) << (session ? "" : message_of(session.error()));
    if (!session) return nullptr;
    // The confirmation must name the request the session is waiting on, so the id is read from a
    // fresh snapshot; it comes before the frames that are to be collected.
    EXPECT_TRUE((*session)->confirm(*(*session)->snapshot().request_id).has_value());
    // The frames go in through the retargeting service, not the session, at times 0.0 and 0.1.
    // They reach the capture even when the source has not been activated.
    for (int i = 0; i < 2; ++i) services_.retargeting->submit_frame(kSource, json::Value{{"n", i}}, 0.1 * i);
    return (*session)->completed_capture();
  }

  static CalibrationSessionResult result_of(const std::shared_ptr<CalibrationSession>& session) {
    return session->result();
  }

  std::size_t stored_records() {
    // The count is taken under the store's lock, which is held until the end of the statement.
    return runtime_->calibration_store()->lock(kCalibrationStoreLockPoisoned)->records().size();
  }

  // Members are destroyed in reverse order, so the folder declared first is removed last, after
  // the runtime and services members that use stores inside it.
  platform::testing::TemporaryFolder folder_{"algorithm-services"};
  ResolvedNativePackage package_;
  testing::RecordingAutomaticCalibrationOrchestrators orchestrators_;
  std::shared_ptr<NotedBatchSteps> steps_ = std::make_shared<NotedBatchSteps>();
  // Declared before runtime_ and services_, so it is still there while those are destroyed.
  CalibrationSessionTracker tracker_;
  std::shared_ptr<RetargetingRuntime> runtime_;
  AlgorithmServices services_;
};

TEST_F(ServicesTest, TheFirstHostStartClaimsTheInstance) {
  EXPECT_EQ(owner(), OrchestrationOwner::Unclaimed);
  EXPECT_EQ(to_text(owner()), "Unclaimed");
  // A plan that cannot be made is refused before the owner is asked.
  auto unplanned = start_capture({"nope"});
  ASSERT_FALSE(unplanned.has_value());
  // The variant's alternative tells which check refused: CapturePlanError for an unknown package
  // here, CaptureSessionError when the owner cell is held by the other side.
  EXPECT_TRUE(std::holds_alternative<CapturePlanError>(unplanned.error()));
  EXPECT_EQ(owner(), OrchestrationOwner::Unclaimed);
  // The status neither claims nor starts.
  auto status = services_.capture_readiness->capture_status({"pkg"}, "op", kSource, "left");
  ASSERT_TRUE(status.has_value()) << message_of(status.error());
  EXPECT_EQ(status->state, CaptureStatusState::NeedsCapture);
  EXPECT_EQ(owner(), OrchestrationOwner::Unclaimed);

  auto started = start_capture();
  // This is the first call to pass planning and start a session, so it is the one that moves the
  // cell from Unclaimed to Host.
  ASSERT_TRUE(started.has_value()) << message_of(started.error());
  EXPECT_EQ(owner(), OrchestrationOwner::Host);
  EXPECT_EQ(to_text(owner()), "Host");
  // The coordinator still refuses a second session of the source; the owner
  // stays the host's.
  auto second = start_capture();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(message_of(second.error()), "another capture session is active for source glove.a.left");
  EXPECT_EQ(owner(), OrchestrationOwner::Host);
}

TEST_F(ServicesTest, WhileAutomaticOwnsTheInstanceHostStartsStartNothing) {
  // A calibration start needs a completed capture, and the helper gets one through a host start.
  // It must therefore run before the cell is changed, or it would be refused as well.
  const auto capture = completed_capture();  // claims Host first...
  ASSERT_TRUE(capture);
  // ...so the cell is set by hand to what an automatic start leaves.
  *runtime_->calibration_context().owner->lock(kOrchestrationOwnerLockPoisoned) =
      OrchestrationOwner::Automatic;
  auto refused = start_capture();
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(std::holds_alternative<CaptureSessionError>(refused.error()));
  EXPECT_EQ(std::get<CaptureSessionError>(refused.error()).kind, CaptureSessionError::Kind::CaptureConflict);
  EXPECT_EQ(message_of(refused.error()), "capture orchestration is owned by Automatic");
  // The capture and the target are both usable, as the host calibration tests show, so the owner
  // is the only reason left for a refusal.
  auto calibration = services_.calibration_session->start_calibration(capture, {kTarget});
  ASSERT_FALSE(calibration.has_value());
  EXPECT_EQ(calibration.error().text, "calibration orchestration is owned by Automatic");
  EXPECT_EQ(calibration.error().kind, CalibrationStartError::Kind::OrchestrationConflict);
  // Nothing was started: no session holds the source, nothing was stored.
  auto run = prepare_capture(runtime_->registry(), kSource.text(), "left", "op",
                             CaptureCandidates{CaptureCandidates::PackageIds{{"pkg"}}});
  ASSERT_TRUE(run.has_value());
  // The session coordinator is called directly, past the owner check. It refuses a source that
  // already has an active session, so this success shows that the refused start left none behind.
  EXPECT_TRUE(runtime_->capture_sessions()->start(*run, true, std::nullopt, false).has_value());
  EXPECT_EQ(stored_records(), 0u);
  EXPECT_EQ(owner(), OrchestrationOwner::Automatic);
}

TEST_F(ServicesTest, AHolderThatFailedInsideTheOwnerLockDoesNotStopTheNextStart) {
  // This turns refusal text into the error type of the call. It is only a pass-through here, since
  // the error is a plain string.
  const std::function<std::string(std::string)> refuse = [](std::string text) { return text; };
  const std::function<std::expected<int, std::string>()> fail = []() -> std::expected<int, std::string> {
    throw std::runtime_error("start failed inside the owner lock");
  };
  const auto& cell = runtime_->calibration_context().owner;
  // The exception leaves start_as_host while it holds the owner lock, which poisons the mutex. The
  // extra parentheses keep the preprocessor from splitting the macro argument at the comma between
  // the template arguments.
  EXPECT_THROW((void)(start_as_host<int, std::string>(cell, "capture", refuse, fail)), std::runtime_error);
  // The poison mark is still set when the next start runs, so that start has to get past it and
  // not merely find it gone.
  EXPECT_TRUE(runtime_->calibration_context().owner->lock_ignoring_poison().mutex_poisoned());
  auto started = start_capture();
  ASSERT_TRUE(started.has_value()) << message_of(started.error());
  EXPECT_EQ(owner(), OrchestrationOwner::Host);
}

TEST_F(ServicesTest, AHostCalibrationOfAnInactiveSourceStoresButCannotActivate) {
  const auto capture = completed_capture();
  ASSERT_TRUE(capture);
  auto session = services_.calibration_session->start_calibration(capture, {kTarget});
  ASSERT_TRUE(session.has_value()) << session.error().text;
  const auto result = result_of(*session);
  // Calibration and storing both went through; only the activation failed. The session's result is
  // thus an error although one record is in the store.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "calibration source is not active for activation");
  EXPECT_EQ(stored_records(), 1u);
  // The stored record alone does not make the route ready, because readiness follows the
  // activation that was refused.
  EXPECT_EQ(services_.calibration_readiness->calibration_readiness(kSource, kTarget)->state,
            CalibrationReadinessState::NeedsCalibration);
}

TEST_F(ServicesTest, AHostCalibrationOfAnActiveSourceActivatesTheRouteAndFramesReachTheCaptureFirst) {
  // Activation comes before the capture, so the source is active by the time the calibration wants
  // to activate its route; the test above leaves this line out and gets an error.
  services_.retargeting->activate_source(kSource);
  const auto capture = completed_capture();
  ASSERT_TRUE(capture);
  auto session = services_.calibration_session->start_calibration(capture, {kTarget});
  ASSERT_TRUE(session.has_value()) << session.error().text;
  const auto result = result_of(*session);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // The "op" beside Ready is the operator id given both to the runtime and to the capture.
  EXPECT_EQ(services_.calibration_readiness->calibration_readiness(kSource, kTarget),
            (CalibrationReadiness{CalibrationReadinessState::Ready, "op"}));

  // A second capture collects while the route runs: each frame is in the
  // capture session before the route's retargeter sees it.
  auto collecting = start_capture({"pkg"}, true);
  ASSERT_TRUE(collecting.has_value()) << message_of(collecting.error());
  ASSERT_TRUE((*collecting)->confirm(*(*collecting)->snapshot().request_id).has_value());
  // The hook runs on a route worker while the test's thread polls, so both counters are atomic.
  std::atomic<int> late{0};
  std::atomic<int> seen{0};
  step_hook().set([&](const json::Value& input) {
    // Only the frame numbered 100 counts; input without "n" or with another number is left out of
    // both counters.
    if (!input.contains("n") || input.at("n").get<int>() != 100) return;
    // late is raised before seen. Once the test sees seen above 0, the verdict on the frame is
    // already in late, and reading it cannot miss a failure.
    if ((*collecting)->snapshot().collected_sample_count < 1) late.fetch_add(1);
    seen.fetch_add(1);
  });
  services_.retargeting->submit_frame(kSource, json::Value{{"n", 100}}, 1.0);
  ASSERT_TRUE(platform::testing::eventually([&] { return seen.load() > 0; }));
  step_hook().set(nullptr);
  EXPECT_EQ(late.load(), 0);
  std::vector<RouteOutput> outputs;
  ASSERT_TRUE(platform::testing::eventually([&] {
    // Taking results removes them from the service, so each poll appends to outputs what has come
    // since the last one. The wait ends when the newest output echoes frame 100.
    std::ranges::move(services_.retargeting->take_results(kSource), std::back_inserter(outputs));
    return !outputs.empty() &&
           std::get<RouteOutputCompleted>(outputs.back()).output.command == json::Value{{"n", 100}};
  }));
  // Deactivation stops the routes, then cancels the source's capture.
  services_.retargeting->deactivate_source(kSource);
  EXPECT_EQ((*collecting)->snapshot().state, CaptureSessionState::Cancelled);
}

TEST_F(ServicesTest, RetargetingAndControlLeadToTheRuntime) {
  EXPECT_EQ(services_.retargeting->routes_for_source(kSource), (std::vector<TargetId>{kTarget}));
  const std::vector<SourceId> sources{kSource};
  EXPECT_EQ(services_.retargeting->routes_for_sources(sources),
            (std::vector<RouteKey>{RouteKey{kSource.text(), kTarget}}));
  services_.retargeting->activate_source(kSource);
  // The first activation of the source gives generation 1, the number the orchestrator is told in
  // the calls checked below.
  EXPECT_EQ(runtime_->active_source_generation(kSource), 1u);
  EXPECT_EQ(services_.retargeting->activate_builtin_skeleton(kSource).error(),
            "built-in skeleton route is unavailable for source glove.a.left");
  EXPECT_TRUE(services_.capture_control->confirm(kSource, "r1").has_value());
  EXPECT_TRUE(services_.capture_control->retry(kSource, "open").has_value());
  EXPECT_EQ(services_.capture_control->skip(SourceId::create("glove.b.left").value(), "r1").error(),
            "capture source is not configured");
  // The skip is missing from the calls because glove.b.left has no binding and was refused before
  // reaching an orchestrator. The list begins with the generation notice that activate_source
  // caused.
  const auto calls = orchestrators_.of(kSource.text())->calls();
  EXPECT_EQ(calls, (std::vector<std::string>{"on_new_generation 1", "confirm glove.a.left r1",
                                             "retry glove.a.left open"}));
  // The recording orchestrators run no calibration of their own, so there is no automatic snapshot
  // to show.
  EXPECT_FALSE(services_.calibration_session->automatic_calibration_snapshot(kSource).has_value());
  EXPECT_FALSE(services_.calibration_readiness->calibration_readiness(kSource, kSkeletonLeft).has_value());
}

class AutomaticServicesTest : public ServicesTest {
 protected:
  // With true the runtime gets the real orchestrators over steps_, and orchestrators_ stays
  // without use.
  AutomaticServicesTest() : ServicesTest(true) {}
};

TEST_F(AutomaticServicesTest, AfterAHostStartAnAutomaticStartIsRefusedQuietly) {
  // The host has to start first: once the source is activated, the automatic start would claim the
  // instance on its own thread and the outcome would depend on timing.
  auto host = start_capture();
  ASSERT_TRUE(host.has_value()) << message_of(host.error());
  ASSERT_EQ(owner(), OrchestrationOwner::Host);
  // The active source arms its route; the automatic capture start is refused.
  services_.retargeting->activate_source(kSource);
  std::shared_ptr<AutomaticCalibrationOrchestrator> orchestrator;
  // The wait ends only after the automatic start has returned, so the checks below see what the
  // refusal left and not a start still under way.
  ASSERT_TRUE(platform::testing::eventually([&] { return (orchestrator = steps_->started()) != nullptr; }));
  {
    // The block releases the state lock before the services are asked again below.
    auto state = orchestrator->lock_state();
    EXPECT_TRUE(std::holds_alternative<automatic_phase::Idle>(state->phase));
    // No entry is pending and the phase is Idle, so the refused batch is given up and not left
    // waiting for another try.
    EXPECT_TRUE(std::ranges::none_of(state->entries, [](const AutomaticRouteEntry& e) { return e.pending; }));
  }
  // Quietly: no failure on the route, no automatic capture, the host's own
  // session untouched.
  EXPECT_TRUE(services_.retargeting->take_results(kSource).empty());
  EXPECT_FALSE(services_.capture_session->automatic_capture_progress(kSource).has_value());
  EXPECT_EQ(owner(), OrchestrationOwner::Host);
  EXPECT_EQ((*host)->snapshot().state, CaptureSessionState::Running);
}

TEST_F(AutomaticServicesTest, AnAutomaticCaptureOwnsTheInstanceAndShowsItsProgress) {
  EXPECT_FALSE(services_.capture_session->automatic_capture_progress(kSource).has_value());
  services_.retargeting->activate_source(kSource);
  // Activation only sets the automatic work going; its progress appears later from another thread,
  // hence the polling.
  ASSERT_TRUE(platform::testing::eventually(
      [&] { return services_.capture_session->automatic_capture_progress(kSource).has_value(); }));
  EXPECT_EQ(owner(), OrchestrationOwner::Automatic);
  const auto progress = services_.capture_session->automatic_capture_progress(kSource);
  ASSERT_TRUE(progress.has_value());
  EXPECT_EQ(progress->source(), kSource.text());
  auto refused = start_capture();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(message_of(refused.error()), "capture orchestration is owned by Automatic");
  // Other sources have no automatic calibration.
  EXPECT_FALSE(services_.capture_session->automatic_capture_progress(SourceId::create("glove.b.left").value())
                   .has_value());
}

TEST_F(ServicesTest, EachBuildHasAPromptBrokerOfItsOwn) {
  auto& interaction = *services_.capture_interaction;
  EXPECT_FALSE(interaction.has_pending_prompt());
  std::vector<bool> told;
  auto subscription = interaction.subscribe(
      std::make_shared<const std::function<void(bool)>>([&](bool pending) { told.push_back(pending); }));
  auto first = interaction.post_prompt("terminal");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->request_id(), 1u);
  // A second prompt is refused with the first one's text.
  auto second = interaction.post_prompt("other");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "terminal");
  first->complete();
  EXPECT_FALSE(interaction.has_pending_prompt());
  // A stale handle leaves the newer prompt pending.
  auto stale = std::move(*first);
  auto newer = interaction.post_prompt("newer");
  ASSERT_TRUE(newer.has_value());
  EXPECT_EQ(newer->request_id(), 2u);
  stale.complete();
  EXPECT_TRUE(interaction.has_pending_prompt());
  // The entries stand for the first post, its completion and the newer post. Neither the refused
  // post nor the stale completion changed the pending state, so listeners heard of neither.
  EXPECT_EQ(told, (std::vector<bool>{true, false, true}));
  // Another build's broker knows nothing of this one's prompt.
  EXPECT_FALSE(build_algorithm_services(runtime_).capture_interaction->has_pending_prompt());
}

}  // namespace
}  // namespace movra::algorithms
