// The retargeting runtime over real route workers, a real calibration and
// capture store in a temporary folder, the stand-in hand library behind the
// movra_hand adapter (stub.hand), a scripted package and a recording
// orchestrator.

#include "algorithms/retargeting/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "algorithm-adapter-hand/adapter/adapter.hpp"
#include "algorithm-adapter-hand/testing/glove_frame.hpp"
#include "algorithm-adapter-hand/testing/stub_package.hpp"
#include "algorithms/module/builtin_skeleton/builtin_skeleton.hpp"
#include "algorithms/native_package/loading/testing/package_fixtures.hpp"
#include "algorithms/retargeting/bindings/testing/fake_capabilities.hpp"
#include "algorithms/retargeting/runtime/testing/recording_automatic_calibration_orchestrator.hpp"
#include "algorithms/retargeting/runtime/testing/runtime_access.hpp"
#include "core/ids/uuid.hpp"
#include "core/topic_pubsub/topic_buffer.hpp"
#include "platform/testing/eventually.hpp"
#include "platform/testing/signal.hpp"
#include "platform/testing/spawn_faults.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::algorithms {
namespace {

namespace fs = std::filesystem;
using testing::RecordingAutomaticCalibrationOrchestrators;

// Shared by the scripted adapter's required artifact and the artifact stored with each record, so
// that the two names agree.
constexpr std::string_view kHandArtifact = "artifacts/hand_system.yaml";

SourceId source_of(std::string text) { return SourceId::create(std::move(text)).value(); }
TargetId target_of(std::string_view text) { return TargetId::parse(std::string(text)).value(); }

const SourceId kLeft = source_of("glove.a.left");
const SourceId kRight = source_of("glove.b.right");
const TargetId kPass = target_of("hand.pass.left");
const TargetId kStub = target_of("hand.~.left");
const TargetId kScripted = target_of("hand.s.left");
const TargetId kSkeleton = target_of("hand.skeleton.left");
const TargetId kRightPass = target_of("hand.pass.right");
// No binding names this target; it appears in the registry alone, as an unavailable route.
const TargetId kRightSkeleton = target_of("hand.skeleton.right");

// A left glove frame whose fingertips are flexed by 0.4 rad.
json::Value glove_frame(double t = 12.5) { return hand::testing::glove_frame("left", t, {0.01, 0.02, 0.03}); }

// A route without calibration state or package capability. The runtime reports it as needing no
// calibration, and its output is the submitted payload.
RetargetingBinding pass_binding(const SourceId& source, const TargetId& target) {
  return RetargetingBinding{BindingUnbound{}, source.text(), target, std::nullopt, std::nullopt, true};
}

// The completed outputs of one route among `outputs`.
std::vector<RouteOutputCompleted> completed_of(const std::vector<RouteOutput>& outputs,
                                               const TargetId& target) {
  std::vector<RouteOutputCompleted> found;
  for (const RouteOutput& output : outputs) {
    // get_if gives null for a failure, so failures are passed over here and a test that cares
    // about them has to look at the outputs itself.
    if (const auto* done = std::get_if<RouteOutputCompleted>(&output); done && done->target == target) {
      found.push_back(*done);
    }
  }
  return found;
}

// Holds two packages, one behind the hand adapter and one behind a scripted adapter, and builds
// runtimes over them. A runtime kept in a test's local variable is destroyed before the fixture,
// which the orchestrator factory relies on because it points back into orchestrators_.
class RuntimeTest : public ::testing::Test {
 protected:
  // Uses EXPECT because the ASSERT macros return from the function they are in and cannot be used
  // in a constructor.
  RuntimeTest() {
    EXPECT_TRUE(register_native_abi_adapter(adapters_, std::make_shared<hand::MovraHandAdapter>()));
    const auto recipe = hand::testing::stub_hand_spec();
    const auto package = hand::testing::make_stub_package(folder_.path() / "stub", recipe);
    auto loaded = load_native_package(
        adapters_, testing::stub_descriptor(package.root, recipe.package_id, 2, 0), std::nullopt);
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message;
    stub_.package = *loaded;
    // The package lists its manifests as variants of different kinds. The retargeting and
    // calibration ones are picked out to complete the capabilities that bindings and records are
    // made from.
    for (const AlgorithmManifest& manifest : stub_.package->manifests()) {
      if (const auto* r = std::get_if<RetargetingManifest>(&manifest.value)) stub_.retargeting = *r;
      if (const auto* c = std::get_if<CalibrationManifest>(&manifest.value)) stub_.calibration = *c;
    }
    fs::create_directories(folder_.path() / "scripted");
    scripted_adapter_->required_artifact = std::string(kHandArtifact);
    testing::FakeCapabilitiesSpec scripted_recipe = testing::hand_capabilities_spec("scripted.pkg");
    // The package shares this adapter object with the fixture, so hooks that a test sets later on
    // scripted_adapter_ act on the package built here.
    scripted_recipe.adapter = scripted_adapter_;
    scripted_ = testing::fake_capabilities(folder_.path() / "scripted", scripted_recipe);
  }

  static ResolvedNativePackage resolved(const PackageCapabilities& capabilities) {
    return ResolvedNativePackage{capabilities.retargeting, capabilities.calibration, capabilities.package,
                                 std::nullopt};
  }

  // Gives the route description that accompanies a record into activate_calibration. The source is
  // fixed to the left glove, so a test for another target has to alter the result.
  ConfiguredCalibrationRoute route_of(const TargetId& target, const PackageCapabilities& capabilities) const {
    return ConfiguredCalibrationRoute{kLeft.text(), target, resolved(capabilities), std::nullopt};
  }

  // Bound to a package but without a calibration record, so the route starts out as needing
  // calibration and gives no output until a record is activated.
  RetargetingBinding stub_binding() const {
    return RetargetingBinding{
        BindingMissing{stub_.calibration}, kLeft.text(), kStub, stub_, std::nullopt, false};
  }
  RetargetingBinding scripted_binding() const {
    return RetargetingBinding{
        BindingMissing{scripted_.calibration}, kLeft.text(), kScripted, scripted_, std::nullopt, false};
  }

  // Pass-through, stub.hand, scripted and a (pass-through) skeleton route of
  // the left glove; a pass-through route of the right glove, whose skeleton
  // route is unavailable.
  std::vector<RetargetingBinding> standard_bindings() const {
    // The order is relied on: the orchestrator of the left glove lists its routes as pass-through,
    // stub, scripted and skeleton at 0 to 3. The five entries also account for five of the threads
    // counted in the last test.
    return {pass_binding(kLeft, kPass), stub_binding(), scripted_binding(), pass_binding(kLeft, kSkeleton),
            pass_binding(kRight, kRightPass)};
  }

  std::shared_ptr<const AlgorithmRegistry> registry() const {
    ResolvedBindings bindings;
    // Pass-through routes are not listed here. A package route that is missing from this list is
    // refused when the runtime is built, which the construction test uses.
    bindings.bindings = {stub_binding(), scripted_binding()};
    bindings.builtin_skeleton_routes.push_back(
        BuiltinSkeletonRoute{BuiltinSkeletonUnavailable{"no skeleton here"}, kRight.text(), kRightSkeleton});
    auto made = AlgorithmRegistry::create(bindings);
    EXPECT_TRUE(made.has_value()) << made.error();
    return *made;
  }

  std::expected<std::shared_ptr<RetargetingRuntime>, std::string> build(
      std::vector<RetargetingBinding> bindings, bool with_orchestrators = true) {
    // The folder belongs to the fixture, so a second build in the same test opens the same stored
    // calibrations.
    auto store = CalibrationStore(folder_.path() / "calibrations");
    EXPECT_TRUE(store.load_records().has_value());
    auto captures = CaptureStore::open(folder_.path() / "captures");
    EXPECT_TRUE(captures.has_value());
    RetargetingRuntimeConfig config{.operator_id = "default",
                                    .capture_store = *captures,
                                    .registry = registry(),
                                    .topic_buffer = TopicBuffer::create(16).value(),
                                    .recorder = nullptr,
                                    .orchestrators = {}};
    // Without this the factory stays empty and the capture controls answer that the source is not
    // configured.
    if (with_orchestrators) config.orchestrators = orchestrators_.factory();
    return RetargetingRuntime::create(std::move(bindings), std::move(store), std::move(config));
  }

  std::shared_ptr<RetargetingRuntime> runtime() {
    auto made = build(standard_bindings());
    EXPECT_TRUE(made.has_value()) << made.error();
    return made ? *made : nullptr;
  }

  // A record of the route to `target` of `capabilities`, persisted with a
  // stub hand calibration of `scale` when `persist` (else the bare record).
  CalibrationRecord record_for(RetargetingRuntime& runtime, const TargetId& target,
                               const PackageCapabilities& capabilities, double scale = 1.0,
                               bool persist = true,
                               std::optional<std::string> capture_digest = std::nullopt) {
    CalibrationRecord record{.source = kLeft, .target = target};
    // A fresh id for each record, so two records made for the same route stay distinct.
    record.record_id = ids::random_uuid_hex().value();
    // These ids and versions have to match the package: activation compares them, and the refusal
    // test changes them one at a time.
    record.retargeting_algorithm_id = capabilities.retargeting.id;
    record.retargeting_algorithm_version = capabilities.retargeting.version;
    record.calibration_algorithm_id = capabilities.calibration.id;
    record.calibration_algorithm_version = capabilities.calibration.version;
    record.package_id = capabilities.package_id();
    record.package_version = capabilities.package_version();
    record.operator_id = "default";
    // Grows with the scale, so a record with scale 2 (102) is newer than one with scale 1 (101).
    record.created_at = 100 + scale;
    // Ties the record to a saved capture. Readiness then depends on that capture's file being
    // present.
    record.capture_payload_sha256 = std::move(capture_digest);
    record.data = json::Value::object();
    // A bare record carries the right ids but has no stored artifact, so activation turns it down
    // as not ready.
    if (!persist) return record;
    std::ostringstream yaml;
    // The scale is what the test can see from outside: going from 1 to 2 doubles the joint values
    // of the output.
    yaml << "hand: stub\nreference_length: 0.08\nraw_scale: " << scale << "\nscale: " << scale
         << "\npalm_offset_local: [0, 0, 0]\njoints:\n  - index_flex flex index\n";
    auto artifact =
        CalibrationArtifact::create(std::string(kHandArtifact), "application/yaml", "utf-8", yaml.str());
    EXPECT_TRUE(artifact.has_value());
    UnconditionalCommitGate gate;
    // Stored through the runtime's own calibration store, since activation needs the artifact to
    // be there. The record is moved in, so what is returned is the stored one.
    auto stored = runtime.calibration_store()
                      ->lock(kCalibrationStoreLockPoisoned)
                      ->persist_record(std::move(record), std::move(*artifact), gate);
    EXPECT_TRUE(stored.has_value()) << (stored ? "" : stored.error().message());
    return *stored;
  }

  // Saves a one-stage capture set and gives its payload digest.
  static std::string save_capture(const CaptureStore& store) {
    CapturePlan plan;
    plan.package_ids = {"stub.hand"};
    plan.identity = capture_plan_identity(plan.package_ids);
    // The plan, the requirements and the samples all name the same stage, open.
    plan.stages = {{"open", "Open", 1, false}};
    CaptureSet set;
    set.operator_id = "default";
    set.source_id = kLeft.text();
    set.side = "left";
    set.created_at = 1.5;
    set.requirements = {{"open", 1, false}};
    set.stage_samples = {{"open", {CaptureFrame{json::Value::object(), 0.25}}}};
    auto saved = store.save(plan, std::move(set));
    EXPECT_TRUE(saved.has_value());
    // The digest goes into a record's capture_payload_sha256 and so links the record to this file.
    return *(*saved)->payload_sha256;
  }

  // Submits frames until the route to `target` gives a completed output.
  static RouteOutputCompleted next_output(RetargetingRuntime& runtime, const SourceId& source,
                                          const TargetId& target, const json::Value& frame) {
    // Returned when no output came in time, so the caller gets a valid object after the failure
    // has been noted. Its command is empty, so code that reads the command should check it first.
    static const RouteOutputCompleted kNone{"", target_of("hand.none.left"), {}, {}, 0};
    std::vector<RouteOutputCompleted> found;
    EXPECT_TRUE(platform::testing::eventually([&] {
      // A frame is submitted on every attempt because the workers run on their own threads and an
      // output may not be there yet. The take empties the results of the whole source, so outputs
      // of its other routes that arrive meanwhile are lost to the test.
      runtime.submit_frame(source, frame, 1.0);
      found = completed_of(runtime.take_results(source), target);
      return !found.empty();
    })) << "no output from "
        << target.text();
    return found.empty() ? kNone : found.front();
  }

  // Whether the route to `target` gives no output for frames whose outputs
  // from `witness` (a route of the same source) already arrived.
  static bool route_silent(RetargetingRuntime& runtime, const SourceId& source, const TargetId& target,
                           const TargetId& witness) {
    bool silent = true;
    EXPECT_TRUE(platform::testing::eventually([&] {
      runtime.submit_frame(source, json::Value{{"n", 1}}, 1.0);
      const auto outputs = runtime.take_results(source);
      // One output from the target is enough to settle it: the flag stays false on later attempts
      // even if those bring nothing more.
      silent = silent && completed_of(outputs, target).empty();
      // Ends the wait once the witness has answered. If it never does, the surrounding EXPECT
      // fails, because silence would then prove nothing.
      return !completed_of(outputs, witness).empty();
    }));
    return silent;
  }

  // Declared first and so destroyed last, after the packages and adapters whose files lie in it.
  platform::testing::TemporaryFolder folder_{"retargeting-runtime"};
  NativeAbiAdapterList adapters_;
  PackageCapabilities stub_;
  std::shared_ptr<testing::ScriptedAdapter> scripted_adapter_ = std::make_shared<testing::ScriptedAdapter>();
  PackageCapabilities scripted_;
  RecordingAutomaticCalibrationOrchestrators orchestrators_;
};

// The count goes on while the source is inactive: first 1, then none after the deactivation, then
// 2 and not 1 again.
TEST_F(RuntimeTest, GenerationsCountEveryActivation) {
  auto rt = runtime();
  EXPECT_EQ(rt->active_source_generation(kLeft), std::nullopt);
  rt->deactivate_source(kLeft);  // never activated: nothing changes
  EXPECT_EQ(rt->active_source_generation(kLeft), std::nullopt);
  rt->activate_source(kLeft);
  EXPECT_EQ(rt->active_source_generation(kLeft), 1u);
  rt->deactivate_source(kLeft);
  EXPECT_EQ(rt->active_source_generation(kLeft), std::nullopt);
  rt->activate_source(kLeft);
  EXPECT_EQ(rt->active_source_generation(kLeft), 2u);
  // Compared as a whole, so the order counts: a stop_source comes ahead of each new generation.
  EXPECT_EQ(
      orchestrators_.of(kLeft.text())->calls(),
      (std::vector<std::string>{"stop_source", "on_new_generation 1", "stop_source", "on_new_generation 2"}));
  // A source no binding names only gains a generation.
  rt->activate_source(source_of("glove.z.left"));
  EXPECT_EQ(rt->active_source_generation(source_of("glove.z.left")), 1u);
}

TEST_F(RuntimeTest, ASecondActivationMovesTheRoutesToTheNewGeneration) {
  auto rt = runtime();
  rt->activate_source(kLeft);
  // There is no deactivation in between, so the routes have to move on while they are active.
  rt->activate_source(kLeft);
  ASSERT_EQ(rt->active_source_generation(kLeft), 2u);
  // The routes follow the source to generation 2, so a host activation made
  // for it succeeds and its outputs flow.
  auto activated = rt->activate_calibration(record_for(*rt, kStub, stub_), 2, route_of(kStub, stub_));
  ASSERT_TRUE(activated.has_value()) << activated.error();
  const auto output = next_output(*rt, kLeft, kStub, glove_frame());
  ASSERT_TRUE(output.output.command.has_value());
  EXPECT_TRUE(output.output.command->contains("joints"));
  // The record is bare and would be refused as not ready at the current generation. The text about
  // the generation shows that this check comes first.
  EXPECT_EQ(
      rt->activate_calibration(record_for(*rt, kStub, stub_, 1.0, false), 1, route_of(kStub, stub_)).error(),
      "calibration source generation is no longer active");
}

TEST_F(RuntimeTest, FramesReachOnlyEnabledRoutes) {
  auto rt = runtime();
  // Before activation no route takes a frame.
  rt->submit_frame(kLeft, json::Value{{"n", 0}}, 0.5);
  rt->activate_builtin_skeleton(kLeft).value();  // before activate_source: enabled only
  // The frame is reported to the orchestrator although no route was active to take it. The
  // skeleton line ends in "none" because the source had no generation at that point.
  EXPECT_EQ(orchestrators_.of(kLeft.text())->calls(),
            (std::vector<std::string>{"on_frame", "skeleton hand.skeleton.left none"}));
  rt->activate_source(kLeft);
  const json::Value payload{{"a", 1}, {"b", json::Value::array({1, 2})}};
  const auto echoed = next_output(*rt, kLeft, kPass, payload);
  EXPECT_EQ(echoed.output.command, payload);  // pass-through echoes the payload
  EXPECT_EQ(echoed.source, kLeft.text());
  // The skeleton route enabled before activation was activated with it.
  EXPECT_EQ(next_output(*rt, kLeft, kSkeleton, payload).output.command, payload);
  // The other source's route saw nothing of these frames.
  EXPECT_TRUE(rt->take_results(kRight).empty());
}

TEST_F(RuntimeTest, TheSkeletonRouteSeesNoFrameUntilActivated) {
  auto rt = runtime();
  rt->activate_source(kLeft);
  // The pass-through route serves as witness: it gets the same frames and answers, while the
  // skeleton route stays quiet.
  EXPECT_TRUE(route_silent(*rt, kLeft, kSkeleton, kPass));
  // A skeleton route that is not enabled has no readiness at all, which is different from needing
  // calibration.
  EXPECT_EQ(rt->calibration_readiness(kLeft, kSkeleton), std::nullopt);
  EXPECT_EQ(rt->activate_builtin_skeleton(kLeft), kSkeleton);
  EXPECT_EQ(rt->activate_builtin_skeleton(kLeft), kSkeleton);  // the second only returns the target
  const auto calls = orchestrators_.of(kLeft.text())->calls();
  // Two activations were made above but one notification is expected, carrying generation 1.
  EXPECT_EQ(std::ranges::count(calls, std::string("skeleton hand.skeleton.left 1")), 1);
  (void)next_output(*rt, kLeft, kSkeleton, json::Value{{"n", 2}});
  // This source has no skeleton route in any form. A route that is known but cannot be served gets
  // a longer text with its reason, as the right glove's does.
  EXPECT_EQ(rt->activate_builtin_skeleton(source_of("glove.q.left")).error(),
            "built-in skeleton route is unavailable for source glove.q.left");
}

TEST_F(RuntimeTest, RacingSkeletonActivationsNotifyOnce) {
  auto rt = runtime();
  rt->activate_source(kLeft);
  // Each caller waits, between its read of the route's flag and its claim,
  // until the other has read it too: both find the route off.
  std::barrier both_read(2);
  // The barrier lets two callers pass together, so exactly two activations may run while the hook
  // is set; a single further one would wait for a partner that does not come.
  RetargetingRuntimeTestAccess::set_skeleton_claim_hook(*rt, [&] { both_read.arrive_and_wait(); });
  auto call = [&] { EXPECT_EQ(rt->activate_builtin_skeleton(kLeft), kSkeleton); };
  std::thread a(call);
  std::thread b(call);
  a.join();
  b.join();
  // Cleared after both joins, when no caller can be inside the hook, and before the barrier it
  // refers to goes out of scope.
  RetargetingRuntimeTestAccess::set_skeleton_claim_hook(*rt, nullptr);
  const auto calls = orchestrators_.of(kLeft.text())->calls();
  // Both callers get the target back, but the one that loses the claim must not notify the
  // orchestrator again.
  EXPECT_EQ(std::ranges::count(calls, std::string("skeleton hand.skeleton.left 1")), 1);
  (void)next_output(*rt, kLeft, kSkeleton, json::Value{{"n", 1}});
}

// A refused activation queues its failure for the source's task; an
// application that retries keeps one failure queued per route, not one per
// call, so the task is not handed a burst of stale failures later.
TEST_F(RuntimeTest, AnUnavailableSkeletonRouteKeepsOneFailureQueued) {
  auto rt = runtime();
  const std::string text =
      "built-in skeleton route glove.b.right -> hand.skeleton.right is unavailable: no skeleton here";
  // Three refusals in a row, each with the same answer; the count further down shows that they
  // leave one queued failure.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rt->activate_builtin_skeleton(kRight).error(), text);
  EXPECT_TRUE(rt->take_results(kLeft).empty());  // another source leaves it queued
  rt->activate_source(kRight);
  rt->submit_frame(kRight, json::Value{{"n", 1}}, 2.0);
  std::vector<RouteOutput> first = rt->take_results(kRight);
  ASSERT_GE(first.size(), 1u);
  // The first entry can be read as a failure because queued refusals come ahead of worker results,
  // whether or not the pass-through output has arrived yet.
  const auto& failed = std::get<RouteOutputFailed>(first[0]);
  EXPECT_EQ(failed.message, text);
  EXPECT_EQ(failed.timestamp, std::nullopt);
  EXPECT_EQ(failed.target, kRightSkeleton);
  // The route's output comes after it (in this take or a later one).
  std::vector<RouteOutput> all = first;
  EXPECT_TRUE(platform::testing::eventually([&] {
    if (!completed_of(all, kRightPass).empty()) return true;
    // Later takes are added to what the first one gave, so the count below covers everything
    // delivered since the refusals.
    std::ranges::move(rt->take_results(kRight), std::back_inserter(all));
    return false;
  }));
  // Alternative 1 of the variant is the failure. Three refusals must give 1 here, not 3.
  EXPECT_EQ(std::ranges::count_if(all, [](const RouteOutput& o) { return o.index() == 1; }), 1);
  // Taken once, it is gone; a new refusal queues it again.
  EXPECT_EQ(rt->activate_builtin_skeleton(kRight).error(), text);
  const std::vector<RouteOutput> again = rt->take_results(kRight);
  EXPECT_EQ(std::ranges::count_if(again, [](const RouteOutput& o) { return o.index() == 1; }), 1);
}

TEST_F(RuntimeTest, ActivateCalibrationRefusesWithItsTexts) {
  auto rt = runtime();
  rt->activate_source(kLeft);
  const auto job = route_of(kStub, stub_);
  const CalibrationRecord good = record_for(*rt, kStub, stub_);
  // Copies the valid record and changes one thing, so each case is refused for a single reason.
  auto with = [&](auto change) {
    CalibrationRecord record = good;
    change(record);
    return record;
  };
  // The case of the missing route needs a job and a record that agree on the target. Otherwise the
  // mismatch between them would be reported before the route is looked up.
  auto other_job = job;
  other_job.target = target_of("hand.~.right");
  struct Case {
    const char* name;
    CalibrationRecord record;
    std::uint64_t generation;
    ConfiguredCalibrationRoute job;
    std::string error;
  };
  // The source is at generation 1, which the other cases pass, so 7 stands out as the wrong one.
  // The last case has matching ids and the right generation and fails solely for want of a stored
  // artifact.
  const std::vector<Case> cases = {
      {"record of another target than the job's, whose route exists",
       with([](CalibrationRecord& r) { r.target = kPass; }), 1, job,
       "calibration record does not match the retained route binding"},
      {"no such route", with([](CalibrationRecord& r) { r.target = target_of("hand.~.right"); }), 1,
       other_job, "calibration route glove.a.left -> hand.~.right is not configured"},
      {"another generation", good, 7, job, "calibration source generation is no longer active"},
      {"no package id", with([](CalibrationRecord& r) { r.package_id.reset(); }), 1, job,
       "calibration record does not match the resolved package"},
      {"no package version", with([](CalibrationRecord& r) { r.package_version.reset(); }), 1, job,
       "calibration record does not match the resolved package"},
      {"unknown retargeting algorithm",
       with([](CalibrationRecord& r) { r.retargeting_algorithm_id = "nope"; }), 1, job,
       "retargeting algorithm nope@1.0.0 is not available in native package stub.hand"},
      {"a record without its artifact", record_for(*rt, kStub, stub_, 1.0, false), 1, job,
       "calibration route is not ready to activate"},
  };
  for (const Case& c : cases) {
    auto result = rt->activate_calibration(c.record, c.generation, c.job);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
  // None of them touched the route.
  EXPECT_EQ(rt->calibration_readiness(kLeft, kStub)->state, CalibrationReadinessState::NeedsCalibration);
  // Readiness alone would not show a chain installed by mistake, so frames are sent as well: the
  // pass-through route answers and the stub route must not.
  EXPECT_TRUE(route_silent(*rt, kLeft, kStub, kPass));
}

TEST_F(RuntimeTest, AGenerationChangeDuringActivationDiscardsTheChain) {
  auto rt = runtime();
  rt->activate_source(kLeft);
  // The hook runs while activate_calibration is creating the chain. It takes the source from
  // generation 1 to 2, so the request for 1 was valid when it began and is outdated when it wants
  // to commit.
  scripted_adapter_->on_create = [&] {
    // Between the generation check and the commit.
    rt->deactivate_source(kLeft);
    rt->activate_source(kLeft);
  };
  auto result =
      rt->activate_calibration(record_for(*rt, kScripted, scripted_), 1, route_of(kScripted, scripted_));
  // The hook refers to the local runtime, while the adapter belongs to the fixture and outlives
  // it.
  scripted_adapter_->on_create = nullptr;
  ASSERT_FALSE(result.has_value());
  // A different text from that for a generation already outdated at the start, so it shows that
  // the first check passed and the one at the commit caught the change.
  EXPECT_EQ(result.error(), "calibration source generation changed before activation");
  EXPECT_EQ(rt->calibration_readiness(kLeft, kScripted)->state, CalibrationReadinessState::NeedsCalibration);
}

TEST_F(RuntimeTest, AnActivatedRecordScalesTheJointsAndMakesTheRouteReady) {
  auto rt = runtime();
  rt->activate_source(kLeft);
  // The reading carries the runtime's operator id along with the state.
  EXPECT_EQ(rt->calibration_readiness(kLeft, kStub),
            (CalibrationReadiness{CalibrationReadinessState::NeedsCalibration, "default"}));
  EXPECT_EQ(rt->calibration_readiness(kLeft, kPass),
            (CalibrationReadiness{CalibrationReadinessState::NotRequired, "default"}));

  // Both records below point to this one capture, so removing its file affects whichever is
  // active.
  const std::string digest = save_capture(rt->capture_store());
  ASSERT_TRUE(
      rt->activate_calibration(record_for(*rt, kStub, stub_, 1.0, true, digest), 1, route_of(kStub, stub_))
          .has_value());
  const auto once = next_output(*rt, kLeft, kStub, glove_frame());
  ASSERT_TRUE(
      rt->activate_calibration(record_for(*rt, kStub, stub_, 2.0, true, digest), 1, route_of(kStub, stub_))
          .has_value());
  // The first output after the second commit may still come from the first
  // chain's last run: wait for the doubled one.
  const json::Value& base = once.output.command->at("joints");
  ASSERT_FALSE(base.empty());
  const std::string joint = base.items().begin().key();
  const double value = base.at(joint).get<double>();
  // A joint at zero would equal its own double, and the check below would pass without the new
  // scale having had any effect.
  ASSERT_GT(std::abs(value), 1e-6);
  // Asks again until the doubled value shows up: with a joint at v under scale 1, the wait ends
  // when the output is within 1e-9 of 2v.
  EXPECT_TRUE(platform::testing::eventually([&] {
    const auto output = next_output(*rt, kLeft, kStub, glove_frame());
    return std::abs(output.output.command->at("joints").at(joint).get<double>() - 2 * value) < 1e-9;
  }));
  EXPECT_EQ(rt->calibration_readiness(kLeft, kStub)->state, CalibrationReadinessState::Ready);

  // The retained capture file goes: readiness asks for calibration, while
  // the route's own state stays ready (the file back makes it ready again).
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(rt->capture_store().root())) files.push_back(entry.path());
  // A single capture was saved, so the one file found must be the one the record refers to.
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0], std::ios::binary);
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Closed before the removal, since some platforms refuse to delete an open file.
  in.close();
  fs::remove(files[0]);
  EXPECT_EQ(rt->calibration_readiness(kLeft, kStub)->state, CalibrationReadinessState::NeedsCalibration);
  // The same bytes go back under the same name. The temporary stream is destroyed at the end of
  // the statement, so the file is written out before readiness is asked again.
  std::ofstream(files[0], std::ios::binary) << bytes;
  EXPECT_EQ(rt->calibration_readiness(kLeft, kStub)->state, CalibrationReadinessState::Ready);
}

TEST_F(RuntimeTest, ConstructionRefusesBindingsItCannotServe) {
  // Each of the three starts from a binding the runtime accepts and loses one part: its
  // capability, its calibration state, or a target known to the registry.
  RetargetingBinding no_capability = stub_binding();
  no_capability.capabilities.reset();
  RetargetingBinding no_state = stub_binding();
  no_state.calibration = BindingUnbound{};
  RetargetingBinding no_route = stub_binding();
  no_route.target = target_of("hand.x.left");
  const std::vector<std::pair<RetargetingBinding, std::string>> cases = {
      {no_route, "retargeting binding glove.a.left -> hand.x.left has no configured calibration route"},
      {no_capability, "retargeting binding glove.a.left -> hand.~.left has no resolved package capability"},
      {no_state, "retargeting binding glove.a.left -> hand.~.left has no calibration state"},
  };
  for (const auto& [binding, text] : cases) {
    // With 0 no spawn is made to fail; the object merely counts them.
    platform::testing::SpawnFaults counted(0);
    // A good binding goes first. If workers were started while the bindings are still being
    // checked, it would already have cost one spawn attempt.
    auto made = build({pass_binding(kLeft, kPass), binding});
    ASSERT_FALSE(made.has_value()) << text;
    EXPECT_EQ(made.error(), text);
    EXPECT_EQ(counted.attempts(), 0u) << "no thread starts before the routes are prepared";
  }
}

TEST_F(RuntimeTest, WithoutBindingsOrOrchestratorsNothingIsFound) {
  auto empty = build({});
  ASSERT_TRUE(empty.has_value()) << empty.error();
  (*empty)->activate_source(kLeft);
  (*empty)->submit_frame(kLeft, json::Value::object(), 1);
  EXPECT_TRUE((*empty)->take_results(kLeft).empty());
  EXPECT_TRUE((*empty)->routes_for_source(kLeft.text()).empty());
  // A factory is set here, but no binding names the source and so no orchestrator was made for it.
  EXPECT_EQ((*empty)->confirm_capture(kLeft, "r1").error(), "capture source is not configured");

  // The opposite case: the source is bound, but there is no factory to make an orchestrator. The
  // capture controls give the same text.
  auto bare = build({pass_binding(kLeft, kPass)}, false);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ((*bare)->skip_capture_stage(kLeft, "r1").error(), "capture source is not configured");
  EXPECT_EQ((*bare)->retry_capture_stage(kLeft, "open").error(), "capture source is not configured");
  EXPECT_EQ((*bare)->cancel_capture(kLeft, "r1").error(), "capture source is not configured");
}

TEST_F(RuntimeTest, CaptureControlGoesToTheSourcesOrchestrator) {
  auto rt = runtime();
  auto left = orchestrators_.of(kLeft.text());
  EXPECT_TRUE(rt->confirm_capture(kLeft, "r1").has_value());
  EXPECT_TRUE(rt->skip_capture_stage(kLeft, "r2").has_value());
  // Replaces the default success for every control call that follows, so both the retry and the
  // cancel get this text back unchanged.
  left->script_capture_result(std::unexpected(std::string("capture request is stale")));
  EXPECT_EQ(rt->retry_capture_stage(kLeft, "open").error(), "capture request is stale");
  EXPECT_EQ(rt->cancel_capture(kLeft, "r3").error(), "capture request is stale");
  // The refused calls are listed too, and each line holds the argument it was given: a request id,
  // or the stage id for the retry.
  EXPECT_EQ(left->calls(), (std::vector<std::string>{"confirm glove.a.left r1", "skip glove.a.left r2",
                                                     "retry glove.a.left open", "cancel glove.a.left r3"}));
  EXPECT_TRUE(orchestrators_.of(kRight.text())->calls().empty());
  // One orchestrator per source, with its routes in table order.
  ASSERT_EQ(orchestrators_.all().size(), 2u);
  const auto& routes = left->routes();
  // Four, because the skeleton route is handed to the orchestrator as well, though not yet
  // enabled. The routes_for_source query below leaves it out and gives three.
  ASSERT_EQ(routes.size(), 4u);
  EXPECT_EQ(routes[1].target, kStub);
  // The calibrated route comes with a lifecycle, while the pass-through route at index 0 has none.
  EXPECT_TRUE(routes[1].lifecycle.has_value());
  EXPECT_FALSE(routes[0].lifecycle.has_value());
  EXPECT_FALSE(routes[3].enabled);
  EXPECT_EQ(rt->routes_for_source(kLeft.text()), (std::vector<TargetId>{kPass, kStub, kScripted}));
}

TEST_F(RuntimeTest, AFailedSpawnStopsEveryThreadStartedBeforeIt) {
  // Two routes, then two orchestrators: four spawns.
  for (std::size_t failing = 1; failing <= 4; ++failing) {
    // New for each round, so the loop at the end sees just the orchestrators of that round.
    RecordingAutomaticCalibrationOrchestrators orchestrators;
    platform::testing::SpawnFaults faults(failing);
    auto store = CalibrationStore(folder_.path() / "calibrations");
    ASSERT_TRUE(store.load_records().has_value());
    // Written out instead of calling build, which would use the fixture's orchestrators and mix
    // the rounds.
    auto made = RetargetingRuntime::create(
        {pass_binding(kLeft, kPass), pass_binding(kRight, kRightPass)}, std::move(store),
        RetargetingRuntimeConfig{.operator_id = "default",
                                 .capture_store = CaptureStore::open(folder_.path() / "captures").value(),
                                 .registry = registry(),
                                 .topic_buffer = TopicBuffer::create(16).value(),
                                 .recorder = nullptr,
                                 .orchestrators = orchestrators.factory()});
    ASSERT_FALSE(made.has_value()) << failing;
    EXPECT_EQ(made.error(), "failed to spawn thread");
    // Creation stops at the first failure. With failing at 3, both workers start and the first
    // orchestrator does not: 3 attempts, 2 started, 2 ended.
    EXPECT_EQ(faults.attempts(), failing);
    EXPECT_EQ(faults.started(), failing - 1);
    EXPECT_EQ(faults.ended(), faults.started()) << "spawn " << failing << " left a thread running";
    for (const auto& orchestrator : orchestrators.all()) {
      // An orchestrator is listed before its thread is started, so the failed one is here without
      // any line. The others have at least their "shutdown".
      if (orchestrator->calls().empty()) continue;  // the one whose start failed
      EXPECT_TRUE(orchestrator->thread_joined());
    }
  }
}

TEST_F(RuntimeTest, DroppingJoinsEveryThreadAlsoAWorkerHeldMidRun) {
  // Made before the runtime, so that the count covers each thread the runtime starts.
  platform::testing::SpawnFaults counted(0);
  auto rt = runtime();
  rt->activate_source(kLeft);
  platform::testing::Signal entered;
  platform::testing::Signal release;
  // Runs on the scripted route's worker and holds it in the middle of a step until the test lets
  // go.
  scripted_adapter_->on_step = [&] {
    entered.notify();
    ASSERT_TRUE(release.wait());
  };
  ASSERT_TRUE(
      rt->activate_calibration(record_for(*rt, kScripted, scripted_), 1, route_of(kScripted, scripted_))
          .has_value());
  rt->submit_frame(kLeft, json::Value{{"n", 1}}, 1.0);
  // Waits until the worker is really inside the step. Without this the drop might begin before the
  // frame was taken up and would have nothing to wait for.
  ASSERT_TRUE(entered.wait());
  const std::size_t started = counted.started();
  EXPECT_EQ(started, 7u);  // five workers, two orchestrators
  platform::testing::Signal dropped;
  // The runtime is moved into another thread and released there, because the release is expected
  // to block while this thread watches it.
  std::thread dropper([&, runtime = std::move(rt)]() mutable {
    runtime.reset();
    dropped.notify();
  });
  EXPECT_FALSE(dropped.wait(std::chrono::milliseconds(50)));  // the held worker keeps the drop waiting
  // Lets the step return, so the worker can finish and the pending join can complete.
  release.notify();
  ASSERT_TRUE(dropped.wait());
  dropper.join();
  // As many threads ended as were started, 7 in this setup, with the held worker among them.
  EXPECT_EQ(counted.ended(), started);
  // The fixture still owns the orchestrators, so their state can be read although the runtime is
  // gone.
  for (const auto& orchestrator : orchestrators_.all()) {
    EXPECT_TRUE(orchestrator->thread_joined());
    // Being last in the list, it also shows that nothing was sent to the orchestrator after its
    // shutdown.
    EXPECT_EQ(orchestrator->calls().back(), "shutdown");
  }
}

}  // namespace
}  // namespace movra::algorithms
