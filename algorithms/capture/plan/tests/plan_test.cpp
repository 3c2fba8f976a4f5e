/*
 * Tests how a capture plan is made from candidate packages, from ID normalization to the status
 * shown to a host. Small helpers write stages and candidates briefly, and RegistryBuilder supplies
 * registries whose routes tie a source and target to a package. Most tests call prepare_capture
 * and inspect the run or the refusal it returns; others call normalization, identity, plan
 * resolution or the public view directly. Message texts are compared in full, so rewording an
 * error breaks these tests.
 */
#include "algorithms/capture/plan/plan.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "algorithms/capture/plan/testing/registry_builder.hpp"
#include "core/digest/sha256.hpp"

namespace movra::algorithms {
namespace {

using testing::RegistryBuilder;
using testing::resolved_package;
using testing::target;
using Kind = CapturePlanError::Kind;

constexpr const char* kSource = "glove.main.left";

// The prompt is derived from the ID, so stage("open", 30) carries "prompt open" and the expected
// plans can spell it out.
CalibrationWorkflowStage stage(std::string id, std::uint64_t count, bool optional = false) {
  return {id, "prompt " + id, count, optional};
}

// Candidates come in two forms with different ordering: package IDs are sorted into byte order,
// while targets lead to packages in order of first appearance. The next helper builds the second
// form and throws on a text that TargetId::parse rejects.
CaptureCandidates ids(std::vector<std::string> v) { return {CaptureCandidates::PackageIds{std::move(v)}}; }
CaptureCandidates targets(std::vector<std::string> texts) {
  CaptureCandidates::Targets t;
  for (const auto& text : texts) t.targets.push_back(target(text));
  return {t};
}

// The identity is the SHA-256, in hex, of the normalized IDs written as a compact JSON array. The
// literal digests pin the result itself, and the recomputed ones show the exact text that is
// hashed. A change in spacing, escaping or order would therefore give existing plans a new
// identity.
TEST(CapturePlanIdentity, GoldenDigestsOfTheSortedIds) {
  auto normalized = normalize_candidate_package_ids({"b", "a", "a"});
  ASSERT_TRUE(normalized.has_value());
  EXPECT_EQ(*normalized, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(capture_plan_identity(*normalized),
            "0473ef2dc0d324ab659d3580c1134e9d812035905c4781fdd6d529b0c6860e13");
  EXPECT_EQ(capture_plan_identity(*normalized), digest::sha256_hex(R"(["a","b"])"));
  EXPECT_EQ(capture_plan_identity({"b"}), "a8950f05d3443e7921e7ec6fbe06c8febe40966a5db58b15f767a995d561290b");
  // '/' and non-ASCII stay raw; '"' and '\' are escaped.
  EXPECT_EQ(capture_plan_identity({"a/\xC3\xA9", "q\"\\"}),
            digest::sha256_hex("[\"a/\xC3\xA9\",\"q\\\"\\\\\"]"));
}

TEST(CapturePlanNormalize, RefusalsAndOrder) {
  struct Case {
    std::vector<std::string> ids;
    std::optional<Kind> kind;
    std::string text;  // message, or the ids joined by ',' on success
  };
  // The row with "a/b" and "-x" shows that IDs are checked in the given order, before sorting:
  // "-x" comes first in byte order, yet "a/b" is the one reported. The last row shows byte order
  // with duplicates dropped, where upper case precedes lower case, so "B" comes before "a".
  const std::vector<Case> cases = {
      {{}, Kind::EmptyCandidates, "capture plan requires at least one candidate package ID"},
      {{""}, Kind::InvalidPackageId, "invalid capture-plan package ID: "},
      {{"-x"}, Kind::InvalidPackageId, "invalid capture-plan package ID: -x"},
      {{"ok", "a b"}, Kind::InvalidPackageId, "invalid capture-plan package ID: a b"},
      {{"a/b", "-x"}, Kind::InvalidPackageId, "invalid capture-plan package ID: a/b"},
      {{"pkg.a-1_x"}, std::nullopt, "pkg.a-1_x"},
      {{"ab", "a", "B", "ab"}, std::nullopt, "B,a,ab"},
  };
  for (const Case& c : cases) {
    auto result = normalize_candidate_package_ids(c.ids);
    // A row without a kind expects success, and its text is then the joined result instead of an
    // error message.
    if (c.kind) {
      ASSERT_FALSE(result.has_value()) << c.text;
      EXPECT_EQ(result.error().kind, *c.kind);
      EXPECT_EQ(result.error().message(), c.text);
    } else {
      ASSERT_TRUE(result.has_value()) << c.text;
      std::string joined;
      for (const auto& id : *result) joined += (joined.empty() ? "" : ",") + id;
      EXPECT_EQ(joined, c.text);
    }
  }
}

// The two packages overlap in the stage "open" on purpose, with different counts and optional
// flags, so that a plan over both has to merge it. The fixture is built anew for each test, which
// opens the stub library once for each package.
class CapturePlanTest : public ::testing::Test {
 protected:
  ResolvedNativePackage p1_ = resolved_package("p1", {stage("open", 30, true), stage("fist", 10)}, "1.2.0");
  ResolvedNativePackage p2_ = resolved_package("p2", {stage("open", 50), stage("pinch", 5, true)}, "2.0.0");
};

TEST_F(CapturePlanTest, NotConfiguredTextsAndTheFirstIdInByteOrder) {
  // The registry offers three different reasons to refuse on the left side: p2 is routed only for
  // another source, the skeleton route exists but is unavailable, and "zz" has no route at all.
  const auto registry = RegistryBuilder()
                            .route(kSource, "hand.a.left", p1_)
                            .route("glove.main.right", "hand.b.right", p2_)
                            .unavailable(kSource, "hand.skeleton.left", "bone configuration is missing")
                            .build();
  struct Case {
    std::vector<std::string> ids;
    std::string text;
  };
  // An unavailable skeleton route is reported with its target and reason, a package routed
  // elsewhere with the source and side, and an unknown package with neither. In the last row both
  // IDs fail, and p2 is named because the IDs are examined after sorting, not as given.
  const std::vector<Case> cases = {
      {{"p1", std::string(kBuiltinSkeletonPackageId)},
       "algorithm package movra_hand.dynamic_openxr_hand is not configured for source glove.main.left target "
       "hand.skeleton.left: "
       "built-in "
       "skeleton route is unavailable: bone configuration is missing"},
      {{"p2", "p1"},
       "algorithm package p2 is not configured for source glove.main.left side left in this SDK instance"},
      {{"p1", "zz"}, "algorithm package zz is not configured for this SDK instance"},
      {{"zz", "p2"},
       "algorithm package p2 is not configured for source glove.main.left side left in this SDK instance"},
  };
  for (const Case& c : cases) {
    auto run = prepare_capture(registry, kSource, "left", "op", ids(c.ids));
    ASSERT_FALSE(run.has_value()) << c.text;
    EXPECT_EQ(run.error().kind, Kind::PackageNotConfigured);
    EXPECT_EQ(run.error().message(), c.text);
  }
  // Normalization comes first.
  auto invalid = prepare_capture(registry, kSource, "left", "op", ids({"zz", "-x"}));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind, Kind::InvalidPackageId);
}

TEST_F(CapturePlanTest, RoutesServeTheirSideOrEverySide) {
  // The side "~" in a target serves left and right alike, whereas "hand.b.left" serves left only.
  // A lookup that finds no matching source, side and package gives a null pointer.
  const auto registry =
      RegistryBuilder().route(kSource, "hand.a.~", p1_).route(kSource, "hand.b.left", p2_).build();
  EXPECT_NE(find_source_route(*registry, kSource, "right", "p1"), nullptr);
  EXPECT_NE(find_source_route(*registry, kSource, "left", "p1"), nullptr);
  EXPECT_EQ(find_source_route(*registry, kSource, "right", "p2"), nullptr);
  EXPECT_EQ(find_source_route(*registry, "glove.other.left", "left", "p1"), nullptr);

  // The repeated and unsorted IDs must collapse to p1, p2. That order also decides the plan's
  // stages: p1 contributes "open" and "fist" first, then p2 adds only "pinch", since its "open"
  // merges into the existing one.
  auto run = prepare_capture(registry, kSource, "left", "op", ids({"p2", "p1", "p2"}));
  ASSERT_TRUE(run.has_value()) << run.error().message();
  const PreparedCaptureRun& r = **run;
  EXPECT_EQ(r.source, kSource);
  EXPECT_EQ(r.side, "left");
  EXPECT_EQ(r.operator_id, "op");
  EXPECT_EQ(r.plan.package_ids, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(r.plan.resolved_packages, (std::vector<CapturePlanPackage>{{"p1", "1.2.0"}, {"p2", "2.0.0"}}));
  ASSERT_EQ(r.targets.size(), 2u);
  EXPECT_EQ(r.targets[0].text(), "hand.a.~");
  EXPECT_EQ(r.targets[1].text(), "hand.b.left");
  // The stage merge: open(30, optional) and open(50) ask once for 50,
  // required, with the first package's prompt.
  EXPECT_EQ(r.plan.stages, (std::vector<CaptureStagePlan>{{"open", "prompt open", 50, false},
                                                          {"fist", "prompt fist", 10, false},
                                                          {"pinch", "prompt pinch", 5, true}}));
  EXPECT_EQ(r.plan.identity, capture_plan_identity({"p1", "p2"}));
  ASSERT_EQ(r.packages.size(), 2u);
  EXPECT_EQ(r.plan.packages.size(), 2u);
  // Pointer equality shows that the package was shared all the way through builder, registry and
  // run, and not loaded a second time.
  EXPECT_EQ(r.packages[0].package, p1_.package);
}

TEST_F(CapturePlanTest, TargetsKeepFirstAppearance) {
  // A second route to the same package checks that two targets sharing an ID add it to the plan
  // once.
  const auto p2_again = p2_;
  const auto registry = RegistryBuilder()
                            .route(kSource, "hand.x.left", p2_)
                            .route(kSource, "hand.y.left", p1_)
                            .route(kSource, "hand.z.left", p2_again)
                            .route(kSource, "hand.r.right", p1_)
                            .build();
  // The request starts with z, yet the first target in the run is x, so targets follow the order
  // of the registry's routes. Routes x and y then yield p2 before p1, and z adds no further
  // package.
  auto run = prepare_capture(registry, kSource, "left", "op",
                             targets({"hand.z.left", "hand.x.left", "hand.y.left", "hand.r.right"}));
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ((*run)->plan.package_ids, (std::vector<std::string>{"p2", "p1"}));
  // The identity depends on order, so the same two packages hash differently here than in a plan
  // made from sorted IDs.
  EXPECT_NE((*run)->plan.identity, capture_plan_identity({"p1", "p2"}));
  EXPECT_EQ((*run)->plan.identity, capture_plan_identity({"p2", "p1"}));
  ASSERT_EQ((*run)->targets.size(), 3u);  // the right-side route is not served
  EXPECT_EQ((*run)->targets[0].text(), "hand.x.left");
  EXPECT_EQ((*run)->plan.stages.front().prompt, "prompt open");

  // A target for the other side, a target without a route and an empty list all end the same way.
  // The kind matches that of an empty ID list, but the message speaks of targets.
  for (const auto& given : std::vector<std::vector<std::string>>{{"hand.r.right"}, {"hand.q.left"}, {}}) {
    auto none = prepare_capture(registry, kSource, "left", "op", targets(given));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().kind, Kind::EmptyCandidates);
    EXPECT_EQ(none.error().message(), "capture preparation requires at least one active configured target");
  }
}

TEST_F(CapturePlanTest, ResolutionRefusals) {
  // These calls bypass the registry to reach checks on the resolved set itself. One package for
  // two IDs fails as a set mismatch; with two for two the sets are equal in size, so the error can
  // name the absent ID, p3.
  auto mismatch = resolve_capture_plan({"p1", "p2"}, {p1_});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind, Kind::PackageResolution);
  EXPECT_EQ(mismatch.error().message(), "resolved package set does not match the normalized candidate set");
  auto missing = resolve_capture_plan({"p1", "p3"}, {p1_, p2_});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "candidate package p3 was not resolved");
  // Two copies of one package count once.
  auto duplicate = resolve_capture_plan({"p1"}, {p1_, p1_});
  EXPECT_TRUE(duplicate.has_value());
}

TEST_F(CapturePlanTest, PublicView) {
  const auto empty_package = resolved_package("e");
  const auto registry = RegistryBuilder()
                            .route(kSource, "hand.a.left", p2_)
                            .route(kSource, "hand.e.left", empty_package)
                            .build();
  // Builds the stored samples, keyed by stage ID. The samples carry no data, so the states below
  // follow from which stages are present.
  const auto stored = [](std::vector<std::string> stage_ids) {
    std::map<std::string, CaptureStageSample> map;
    for (const auto& id : stage_ids) map[id] = CaptureStageSample{id, {}};
    return map;
  };

  auto no_stages = prepare_capture(registry, kSource, "left", "op", ids({"e"}));
  ASSERT_TRUE(no_stages.has_value());
  EXPECT_EQ(CapturePlan::public_view(*no_stages, {}).state, CaptureStatusState::NotRequired);

  auto run = prepare_capture(registry, kSource, "left", "op", ids({"p2"}));
  ASSERT_TRUE(run.has_value());
  // Only required stages decide readiness. Package p2 requires "open" and offers "pinch" as
  // optional, so "open" alone is enough, while "pinch" alone still leaves the capture to be done.
  const CaptureStatus ready = CapturePlan::public_view(*run, stored({"open"}));
  EXPECT_EQ(ready.state, CaptureStatusState::Ready);
  EXPECT_EQ(ready.stages, (std::vector<CaptureStatusStage>{{"open", 50, false}, {"pinch", 5, true}}));
  EXPECT_EQ(ready.run, *run);
  EXPECT_EQ(ready.plan.identity, (*run)->plan.identity);
  const CaptureStatus needs = CapturePlan::public_view(*run, stored({"pinch"}));
  EXPECT_EQ(needs.state, CaptureStatusState::NeedsCapture);
  EXPECT_EQ(name(needs.state), "needs_capture");
  EXPECT_EQ(name(CaptureStatusState::NotRequired), "not_required");
  EXPECT_EQ(name(CaptureStatusState::Ready), "ready");
}

}  // namespace
}  // namespace movra::algorithms
