/*
 * Checks how a calibration plan is made from a completed capture and from activation records:
 * which refusal comes first when several apply, and what the finished jobs hold. A builder puts
 * together captures that are valid by default, and each test changes one part of a copy and builds
 * again. Refusals are compared by kind and by exact text, so rewording a message in the planner
 * breaks these tests.
 */
#include "algorithms/calibration/plan/plan.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/bone_config/bone_config.hpp"
#include "algorithms/calibration/plan/testing/scripted_package.hpp"
#include "algorithms/capture/plan/testing/capture_run.hpp"
#include "algorithms/capture/plan/testing/registry_builder.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::algorithms {
namespace {

using Kind = CalibrationStartError::Kind;
using testing::scripted_package;
using testing::ScriptedPackageOptions;

constexpr const char* kSource = "glove.main.left";

// The parse result is dereferenced unchecked, so `text` must be a valid target.
TargetId target(std::string_view text) { return *TargetId::parse(text); }

// `count` is the least number of frames a sample needs for the stage: 5 of 5 passes, 3 of 5 does
// not.
CalibrationWorkflowStage stage(std::string id, std::uint64_t count, bool optional = false) {
  return {id, "prompt " + id, count, optional};
}

// The frames hold empty objects and their own index as a number; the tests here depend only on how
// many there are.
CaptureStageSample sample(std::string id, std::size_t frames) {
  CaptureStageSample s{std::move(id), {}};
  for (std::size_t i = 0; i < frames; ++i) s.frames.push_back({json::Value::object(), double(i)});
  return s;
}

// The route starts without a bone configuration; a test that needs one sets it on the built route.
ConfiguredCalibrationRoute route(std::string_view target_text, ResolvedNativePackage package,
                                 std::string source = kSource) {
  return {std::move(source), target(target_text), std::move(package), std::nullopt};
}

// A completed capture of kSource, left side, operator "op", whose run
// prepared `routes` with `packages` (the routes' packages when empty).
struct CaptureBuilder {
  std::vector<ConfiguredCalibrationRoute> routes;
  std::vector<ResolvedNativePackage> packages;
  std::vector<CaptureStageSample> samples;
  std::string set_operator = "op";
  std::string set_side = "left";

  // Each call makes a new capture set from the current fields, so a test can change the builder
  // between calls. The set's source is fixed to kSource, which leaves operator and side as the
  // ways to make the set disagree with its run.
  std::shared_ptr<const CompletedCapture> build() const {
    auto run = testing::prepared_capture_run({.source = kSource, .package_ids = {}});
    run->routes = routes;
    run->packages = packages;
    // One package per route keeps the prepared-package check satisfied unless a test lists its
    // own. An empty list therefore can't stand for a run that prepared no packages.
    if (packages.empty()) {
      for (const auto& r : routes) run->packages.push_back(r.package);
    }
    auto set = std::make_shared<CaptureSet>();
    set->operator_id = set_operator;
    set->source_id = kSource;
    set->side = set_side;
    set->stage_samples = samples;
    return std::make_shared<CompletedCapture>(CompletedCapture{set, run});
  }
};

ResolvedNativePackage package(std::string id, std::vector<CalibrationWorkflowStage> stages = {}) {
  ScriptedPackageOptions options;
  options.id = std::move(id);
  options.stages = std::move(stages);
  return scripted_package(std::move(options));
}

// The ASSERT leaves only this helper, not the calling test, so the lines after a call still run
// when the result unexpectedly has a value.
void expect_error(const auto& result, Kind kind, const std::string& text) {
  ASSERT_FALSE(result.has_value()) << text;
  EXPECT_EQ(result.error().kind, kind) << text;
  EXPECT_EQ(result.error().text, text);
}

// Each case leaves later faults in place or removes just the earlier one, so a reordered check in
// the planner shows up as the wrong kind.
TEST(CalibrationPlanFromCapture, RefusalsInTheirOrder) {
  const auto pkg = package("pkg");
  CaptureBuilder base;
  base.routes = {route("hand.a.left", pkg)};

  // Duplicates are checked before anything else: B is never reported.
  expect_error(CalibrationPlan::from_completed_capture(
                   base.build(), {target("hand.a.left"), target("hand.b.left"), target("hand.a.left")}),
               Kind::DuplicateTarget, "calibration target hand.a.left is duplicated");

  // Operator and side are both wrong here. With no targets the empty list is reported first, with
  // a target the operator is, and only once the operator is "op" again does the side come up.
  CaptureBuilder mismatched = base;
  mismatched.set_operator = "someone";
  mismatched.set_side = "right";
  expect_error(CalibrationPlan::from_completed_capture(mismatched.build(), {}), Kind::EmptyTargets,
               "calibration requires at least one target");
  expect_error(CalibrationPlan::from_completed_capture(mismatched.build(), {target("hand.a.left")}),
               Kind::CaptureMismatch, "completed capture does not match its prepared run");
  mismatched.set_operator = "op";
  expect_error(CalibrationPlan::from_completed_capture(mismatched.build(), {target("hand.a.left")}),
               Kind::SideMismatch, "completed capture side does not match its prepared run");

  // The lookup wants exactly one prepared route for the target: two routes here and none for
  // hand.b.left below give the same refusal.
  CaptureBuilder twice = base;
  twice.routes.push_back(route("hand.a.left", pkg));
  expect_error(CalibrationPlan::from_completed_capture(twice.build(), {target("hand.a.left")}),
               Kind::TargetNotPrepared,
               "calibration target hand.a.left was not uniquely prepared by Capture");
  expect_error(CalibrationPlan::from_completed_capture(base.build(), {target("hand.b.left")}),
               Kind::TargetNotPrepared,
               "calibration target hand.b.left was not uniquely prepared by Capture");

  // The target is found in the run, but its route names a source other than the capture's, so this
  // is a mismatch and not an unprepared target.
  CaptureBuilder foreign = base;
  foreign.routes = {route("hand.a.left", pkg, "glove.other.left")};
  expect_error(CalibrationPlan::from_completed_capture(foreign.build(), {target("hand.a.left")}),
               Kind::CaptureMismatch, "calibration target hand.a.left belongs to another source");

  // The capture and its run agree on "left", so the refusal comes from the target's own side,
  // "right".
  CaptureBuilder sided = base;
  sided.routes = {route("hand.a.right", pkg)};
  expect_error(CalibrationPlan::from_completed_capture(sided.build(), {target("hand.a.right")}),
               Kind::SideMismatch, "calibration target hand.a.right has the wrong side");
  // A target without a side passes whatever the capture's side.
  sided.routes = {route("hand.a.~", pkg)};
  EXPECT_TRUE(CalibrationPlan::from_completed_capture(sided.build(), {target("hand.a.~")}).has_value());
}

// Both packages share id and version and differ only in metadata, where the integer 1 and the
// floating 1.0 must count as different. A numeric comparison would let the first case through.
TEST(CalibrationPlanFromCapture, PreparedPackageComparesMetadataStrictly) {
  ScriptedPackageOptions integer;
  integer.calibration_metadata = json::Value::parse(R"({"k":1})");
  ScriptedPackageOptions floating;
  floating.calibration_metadata = json::Value::parse(R"({"k":1.0})");
  // The options are passed by value, so `integer` stays whole for the later calls even though
  // scripted_package moves out of its parameter.
  const auto routed = scripted_package(integer);

  CaptureBuilder capture;
  capture.routes = {route("hand.a.left", routed)};
  capture.packages = {scripted_package(floating)};
  expect_error(CalibrationPlan::from_completed_capture(capture.build(), {target("hand.a.left")}),
               Kind::PackageMismatch, "calibration target hand.a.left lost its prepared package");

  // Same metadata this time, with only the package version changed: 1.0.1 against the route's
  // 1.0.0.
  ScriptedPackageOptions other_version = integer;
  other_version.version = "1.0.1";
  capture.packages = {scripted_package(other_version)};
  expect_error(CalibrationPlan::from_completed_capture(capture.build(), {target("hand.a.left")}),
               Kind::PackageMismatch, "calibration target hand.a.left lost its prepared package");

  // The same package loaded again (another object) still matches.
  capture.packages = {scripted_package(integer)};
  EXPECT_TRUE(CalibrationPlan::from_completed_capture(capture.build(), {target("hand.a.left")}).has_value());
}

// The first capture falls short in every stage: "open" has 3 of 5 frames, "fist" 1 of 2, and
// "point" and "spread" have no sample.
TEST(CalibrationPlanFromCapture, RequirementsAndSelection) {
  const auto pkg =
      package("pkg", {stage("open", 5), stage("fist", 2, true), stage("point", 1, true), stage("spread", 2)});
  CaptureBuilder capture;
  capture.routes = {route("hand.a.left", pkg)};
  capture.samples = {sample("open", 3), sample("fist", 1)};
  auto refused = CalibrationPlan::from_completed_capture(capture.build(), {target("hand.a.left")});
  expect_error(refused, Kind::MissingRequirements,
               "completed capture does not satisfy a selected calibration route");
  // Entries read stage, needed, found. Only the required stages are listed, in workflow order, and
  // a stage without a sample counts as 0 found; the optional "fist" and "point" don't appear.
  EXPECT_EQ(refused.error().missing_requirements,
            (std::vector<MissingRequirement>{{"open", 5, 3}, {"spread", 2, 0}}));

  // The last sample of a repeated stage wins; optional stages with too few
  // frames or no sample add no index.
  capture.samples = {sample("open", 3), sample("spread", 2), sample("fist", 1), sample("open", 5)};
  auto plan = CalibrationPlan::from_completed_capture(capture.build(), {target("hand.a.left")});
  ASSERT_TRUE(plan.has_value()) << plan.error().text;
  const CalibrationJob& job = (*plan)->jobs.at(0);
  // "open" has samples at 0 and 3 and the later one wins, "fist" has 1 of 2 frames, "point" has
  // none, and "spread" sits at 1. The order follows the workflow, not the samples, hence {3, 1}
  // and not {1, 3}.
  EXPECT_EQ(job.selected_sample_indices, (std::vector<std::size_t>{3, 1}));
  const auto selected = job.selected_samples(*job.capture);
  ASSERT_EQ(selected.size(), 2u);
  // Five frames tell the sample at index 3 from the earlier "open" one, which has three.
  EXPECT_EQ(selected[0].frames.size(), 5u);
  EXPECT_EQ(selected[1].stage_id, "spread");
  EXPECT_EQ(job.package_id, "pkg");
  EXPECT_EQ(job.package_version, "1.0.0");
  EXPECT_EQ((*plan)->source, kSource);
  EXPECT_EQ((*plan)->side, "left");
  EXPECT_EQ((*plan)->operator_id, "op");
}

TEST(CalibrationPlanFromCapture, BoneSlotFingerprintAndArtifact) {
  platform::testing::TemporaryFolder folder;
  const auto file = folder.path() / "left.yaml";
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the path is used below.
  std::ofstream(file) << "bones: 1\n";
  BoneConfiguration changed{file.string(), std::string(64, '0'), file};
  // Takes the expected text from the verifier itself, so the test holds whatever its wording and
  // whatever the folder's path.
  const auto expected_message = verify_bone_configuration_fingerprint(changed).error();

  ScriptedPackageOptions options;
  options.required_artifact = "artifacts/hand_system.yaml";
  auto pkg = scripted_package(options);
  pkg.bone_configuration = BoneConfiguration{};  // the route's reference decides the slot
  CaptureBuilder capture;
  capture.routes = {route("hand.a.left", pkg)};
  auto plan = CalibrationPlan::from_completed_capture(capture.build(), {target("hand.a.left")});
  ASSERT_TRUE(plan.has_value());
  // The package came with a configuration in its slot and the route had none, so the job's slot
  // must be emptied, not left as it was.
  EXPECT_FALSE((*plan)->jobs[0].capabilities.bone_configuration.has_value());
  EXPECT_EQ((*plan)->jobs[0].required_artifact, "artifacts/hand_system.yaml");

  // Now the route carries the configuration, and its failed verification must refuse the plan with
  // the verifier's own message.
  capture.routes[0].bone_configuration = changed;
  expect_error(CalibrationPlan::from_completed_capture(capture.build(), {target("hand.a.left")}),
               Kind::BoneConfigInvalidated, expected_message);

  // Replacing the routes also drops the changed bone configuration, which would otherwise be
  // refused as above. What remains is the missing manifest: the required artifact can't be asked
  // for without it. The scripted retargeting algorithm has no version, hence "<unversioned>".
  options.has_retargeting_manifest = false;
  capture.routes = {route("hand.a.left", scripted_package(options))};
  expect_error(CalibrationPlan::from_completed_capture(capture.build(), {target("hand.a.left")}),
               Kind::StaticArtifact,
               "retargeting algorithm pkg.retargeting@<unversioned> is not available in native package pkg");
}

// Covers planning without a capture, where routes come from the registry. The registry knows
// hand.a.left and the sideless hand.c.~, so hand.b.left stands for a target without a route.
TEST(CalibrationPlanFromRecords, RefusalsAndJobs) {
  const auto pkg = package("pkg");
  const auto registry =
      testing::RegistryBuilder().route(kSource, "hand.a.left", pkg).route(kSource, "hand.c.~", pkg).build();
  const auto plan = [&](std::vector<TargetId> targets) {
    return CalibrationPlan::from_activation_records(*registry, kSource, "left", "op", std::move(targets));
  };
  expect_error(plan({}), Kind::EmptyTargets, "activation from records requires at least one target");
  // Each target is checked whole before the next: B's route fails first.
  expect_error(plan({target("hand.a.left"), target("hand.b.left"), target("hand.a.left")}),
               Kind::TargetNotPrepared,
               "activation from records route glove.main.left -> hand.b.left is not configured");
  // With B gone from the list the duplicate is reached. Planning from a capture differs: there the
  // same A, B, A list is refused as a duplicate at once.
  expect_error(plan({target("hand.a.left"), target("hand.a.left")}), Kind::DuplicateTarget,
               "activation from records target hand.a.left is duplicated");
  // hand.a.right has no route in the registry either, so this also pins the side check before the
  // route lookup.
  expect_error(plan({target("hand.a.right")}), Kind::SideMismatch,
               "activation from records target hand.a.right has the wrong side");

  // The targets are given in the reverse of the order in which their routes were registered, so
  // the first job shows that the caller's order is kept. The sideless target passes for a "left"
  // request, as it does with a capture.
  auto planned = plan({target("hand.c.~"), target("hand.a.left")});
  ASSERT_TRUE(planned.has_value());
  ASSERT_EQ((*planned)->jobs.size(), 2u);
  EXPECT_EQ((*planned)->jobs[0].target.text(), "hand.c.~");
  // Activation from records has no samples to work on, so the capture stays null and the index
  // list empty; selected_samples has nothing to be called with.
  EXPECT_EQ((*planned)->jobs[1].capture, nullptr);
  EXPECT_TRUE((*planned)->jobs[1].selected_sample_indices.empty());
  EXPECT_EQ((*planned)->operator_id, "op");
}

}  // namespace
}  // namespace movra::algorithms
