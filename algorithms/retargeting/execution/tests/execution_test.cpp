/*
 * Pins down which skeletons are accepted, the exact refusal texts and their precedence, through a
 * table of small changes to a valid pose. A second group checks that step outputs copy their
 * skeleton deeply and hand it over on a move. The last checks that a calibration query built from
 * the basic criteria leaves the optional ones unset.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "algorithms/retargeting/execution/calibration_query.hpp"
#include "algorithms/retargeting/execution/step.hpp"

namespace movra::algorithms {
namespace {

// A pose that passes the check: all positions at the origin and each node with the identity
// quaternion. Value-initialised orientations would be four zeros, which the check refuses, so the
// constructor sets w, the last element, to 1.
struct Pose {
  SkeletonPositions positions{};
  SkeletonOrientations orientations{};
  Pose() {
    for (auto& quaternion : orientations) {
      quaternion = {0, 0, 0, 1};
    }
  }
};

TEST(RetargetingSkeletonTest, RefusesWhatNoHandCanBe) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double timestamp;
    void (*change)(Pose&);
    const char* error;  // nullptr: accepted
  };
  // The table stores plain function pointers, and only lambdas without captures convert to those.
  // A static can be used without capturing it.
  static double s_nan;
  s_nan = nan;
  const Case cases[] = {
      {"infinite timestamp", inf, [](Pose&) {}, "retargeting skeleton timestamp must be finite"},
      {"NaN timestamp", nan, [](Pose&) {}, "retargeting skeleton timestamp must be finite"},
      {"node 7 with a NaN", 1.0, [](Pose& p) { p.orientations[7][2] = s_nan; },
       "retargeting skeleton node 7 must contain finite values"},
      {"node 7 position NaN before a zero quaternion of node 3 later", 1.0,
       [](Pose& p) {
         // Both faults sit on node 3, so this fixes the order within one node: finite values are
         // tested before the quaternion's norm.
         p.positions[3][0] = s_nan;
         p.orientations[3] = {0, 0, 0, 0};
       },
       "retargeting skeleton node 3 must contain finite values"},
      {"node 3 all zero", 1.0,
       [](Pose& p) {
         p.orientations[3] = {0, 0, 0, 0};
       },
       "retargeting skeleton node 3 quaternion must have non-zero norm"},
      {"node 3 negative zeros", 1.0,
       [](Pose& p) {
         // Negative zero compares equal to zero, so mixed signs must not let the quaternion
         // through.
         p.orientations[3] = {-0.0, 0.0, -0.0, -0.0};
       },
       "retargeting skeleton node 3 quaternion must have non-zero norm"},
      {"node 2 zero before node 7 NaN", 1.0,
       [](Pose& p) {
         // Node order decides across nodes: node 2's zero quaternion is reported although node 7
         // holds a NaN.
         p.orientations[2] = {0, 0, 0, 0};
         p.positions[7][1] = s_nan;
       },
       "retargeting skeleton node 2 quaternion must have non-zero norm"},
      {"wrist turned to -w", 1.0,
       [](Pose& p) {
         // Negating a quaternion keeps the same rotation, but the wrist must hold the identity's
         // exact values, so w = -1 is refused.
         p.orientations[0] = {0, 0, 0, -1};
       },
       "retargeting skeleton wrist must be origin with identity orientation"},
      {"wrist off the origin", 1.0, [](Pose& p) { p.positions[0][2] = 1e-12; },
       "retargeting skeleton wrist must be origin with identity orientation"},
      {"tiny but non-zero quaternion", 1.0,
       [](Pose& p) {
         // Squaring 1e-300 underflows to 0 in a double, so a check based on the squared norm would
         // wrongly refuse this one.
         p.orientations[4] = {0, 0, 0, 1e-300};
       },
       nullptr},
      {"plain pose", 0.0, [](Pose&) {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pose pose;
    c.change(pose);
    auto skeleton = RetargetingSkeleton::create("left", c.timestamp, pose.positions, pose.orientations);
    if (c.error == nullptr) {
      // ASSERT rather than EXPECT, because reading the value below needs a skeleton; a failure
      // here ends the whole test, later cases included.
      ASSERT_TRUE(skeleton.has_value()) << skeleton.error();
      EXPECT_EQ(skeleton->side, "left");
      EXPECT_EQ(skeleton->timestamp, c.timestamp);
      EXPECT_EQ(skeleton->orientations, pose.orientations);
      EXPECT_EQ(skeleton->positions, pose.positions);
    } else {
      ASSERT_FALSE(skeleton.has_value());
      EXPECT_EQ(skeleton.error(), c.error);
    }
  }
}

// A step output's skeleton lives on the heap, yet copies of an output are
// values of their own, as with an optional held inline.
TEST(RetargetingStepOutputTest, CopiesOwnTheirSkeleton) {
  Pose pose;
  RetargetingStepOutput output;
  EXPECT_FALSE(output.skeleton);
  output.skeleton = RetargetingSkeleton::create("right", 2.0, pose.positions, pose.orientations).value();
  ASSERT_TRUE(output.skeleton.has_value());

  // Changing the copy must leave the original alone; a shared pointer to one skeleton would fail
  // the two checks on output.
  RetargetingStepOutput copy = output;
  copy.skeleton->positions[4][1] = 0.25;
  copy.skeleton->side = "left";
  EXPECT_EQ(output.skeleton->positions[4][1], 0.0);
  EXPECT_EQ(output.skeleton->side, "right");

  RetargetingStepOutput assigned;
  assigned = copy;
  ASSERT_TRUE(assigned.skeleton);
  EXPECT_EQ(assigned.skeleton->side, "left");
  // Assigning an empty output must drop the old skeleton, while the one in copy, from which it was
  // duplicated, stays.
  assigned = RetargetingStepOutput{};
  EXPECT_FALSE(assigned.skeleton);
  EXPECT_EQ(copy.skeleton->side, "left");

  RetargetingStepOutput moved = std::move(copy);
  ASSERT_TRUE(moved.skeleton);
  EXPECT_EQ(moved.skeleton->positions[4][1], 0.25);
  moved.skeleton = std::nullopt;
  EXPECT_FALSE(moved.skeleton);
}

TEST(CalibrationRecordQueryTest, CreateLeavesTheFurtherCriteriaAbsent) {
  const auto source = SourceId::create("glove.a.left").value();
  const auto target = TargetId::parse("hand.~.left").value();
  const auto query = CalibrationRecordQuery::create(source, target, "retarget", "1.0", "fit");
  EXPECT_EQ(query.source, source);
  EXPECT_EQ(query.target, target);
  EXPECT_EQ(query.retargeting_algorithm_id, "retarget");
  EXPECT_EQ(query.retargeting_algorithm_version, "1.0");
  EXPECT_EQ(query.calibration_algorithm_id, "fit");
  EXPECT_FALSE(query.package_id);
  EXPECT_FALSE(query.package_version);
  EXPECT_FALSE(query.lowest_calibration_version);
  EXPECT_FALSE(query.highest_calibration_version);
  EXPECT_FALSE(query.operator_id);
  EXPECT_FALSE(query.bone_config_source);
  EXPECT_FALSE(query.bone_config_fingerprint);
  // An absent retargeting algorithm version must stay absent rather than become an empty text.
  EXPECT_FALSE(
      CalibrationRecordQuery::create(source, target, "r", std::nullopt, "c").retargeting_algorithm_version);
}

}  // namespace
}  // namespace movra::algorithms
