// The hand skeleton pose: the order and texts of its publishing check, and
// its text and value forms.
#include "glove/skeleton_pose/skeleton_pose.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "core/json/reader.hpp"

namespace movra {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A well-formed pose whose nodes all differ, so a check that looks at the
// wrong node shows.
HandSkeletonPose valid_pose(GloveSide side = GloveSide::Left) {
  std::vector<std::string> names(HAND_SKELETON_NODES.begin(), HAND_SKELETON_NODES.end());
  std::vector<std::array<double, 3>> positions{{0.0, 0.0, 0.0}};
  std::vector<std::array<double, 4>> orientations{{0.0, 0.0, 0.0, 1.0}};
  for (std::size_t i = 1; i < HAND_SKELETON_NODES.size(); ++i) {
    const double d = static_cast<double>(i);
    positions.push_back({0.01 * d, -0.002 * d, 0.1 + d});
    orientations.push_back({0.1, 0.2 * d, -0.3, 0.9});
  }
  return HandSkeletonPose::create(12.25, side, "wrist_local", std::move(names), std::move(positions),
                                  std::move(orientations));
}

std::string text_of(const HandSkeletonPose& pose) {
  json::TextWriter out;
  pose.write_json(out);
  return out.take();
}

std::string refusal(HandSkeletonPose pose) {
  auto result = HandSkeletonPose::validate(std::move(pose));
  if (result) return "accepted";
  return result.error().message();
}

TEST(HandSkeletonPose, NodeNamesFollowTheFixedSkeletonOrder) {
  ASSERT_EQ(HAND_SKELETON_NODES.size(), 25u);
  EXPECT_EQ(HAND_SKELETON_NODES[0], "wrist");
  EXPECT_EQ(HAND_SKELETON_NODES[4], "thumb_tip");
  EXPECT_EQ(HAND_SKELETON_NODES[5], "index_metacarpal");
  EXPECT_EQ(HAND_SKELETON_NODES[12], "middle_intermediate");
  EXPECT_EQ(HAND_SKELETON_NODES[19], "ring_tip");
  EXPECT_EQ(HAND_SKELETON_NODES[24], "little_tip");
}

TEST(HandSkeletonPose, AValidPoseComesBackBitForBitUnchanged) {
  HandSkeletonPose pose = valid_pose(GloveSide::Right);
  pose.positions_local[0] = {-0.0, 0.0, -0.0};                 // negative zero is still the origin
  pose.orientations_local_xyzw[12] = {0.0, 0.0, 0.0, 1e-300};  // tiny but not zero
  const HandSkeletonPose copy = pose;

  auto result = HandSkeletonPose::validate(std::move(pose));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, copy);
  for (std::size_t i = 0; i < copy.positions_local.size(); ++i) {
    EXPECT_EQ(
        std::memcmp(result->positions_local[i].data(), copy.positions_local[i].data(), sizeof(double) * 3),
        0);
    EXPECT_EQ(std::memcmp(result->orientations_local_xyzw[i].data(), copy.orientations_local_xyzw[i].data(),
                          sizeof(double) * 4),
              0);
  }
  EXPECT_TRUE(std::signbit(result->positions_local[0][0]));
}

struct Refusal {
  const char* what;
  std::function<void(HandSkeletonPose&)> change;
  const char* text;
};

TEST(HandSkeletonPose, ValidateReportsTheFirstFailingCheck) {
  const Refusal cases[] = {
      {"NaN timestamp", [](auto& p) { p.timestamp_sec = kNaN; }, "skeleton timestamp_sec must be finite"},
      {"infinite timestamp wins over a wrong node count",
       [](auto& p) {
         p.timestamp_sec = -kInf;
         p.positions_local.pop_back();
       },
       "skeleton timestamp_sec must be finite"},
      {"frame in another case", [](auto& p) { p.coordinate_frame = "Wrist_Local"; },
       "skeleton coordinate_frame must be wrist_local"},
      {"frame with a trailing space", [](auto& p) { p.coordinate_frame = "wrist_local "; },
       "skeleton coordinate_frame must be wrist_local"},
      {"empty frame wins over a bad wrist",
       [](auto& p) {
         p.coordinate_frame.clear();
         p.positions_local[0][2] = 1.0;
       },
       "skeleton coordinate_frame must be wrist_local"},
      {"24 positions", [](auto& p) { p.positions_local.pop_back(); },
       "skeleton pose must contain exactly 25 matching nodes"},
      {"26 orientations",
       [](auto& p) {
         p.orientations_local_xyzw.push_back({0.0, 0.0, 0.0, 1.0});
       },
       "skeleton pose must contain exactly 25 matching nodes"},
      {"24 names", [](auto& p) { p.names.pop_back(); },
       "skeleton pose must contain exactly 25 matching nodes"},
      {"no nodes at all",
       [](auto& p) {
         p.names.clear();
         p.positions_local.clear();
         p.orientations_local_xyzw.clear();
       },
       "skeleton pose must contain exactly 25 matching nodes"},
      {"thumb distal and tip swapped", [](auto& p) { std::swap(p.names[3], p.names[4]); },
       "skeleton node 3 is thumb_tip, expected thumb_distal"},
      {"fifth finger called pinky", [](auto& p) { p.names[24] = "pinky_tip"; },
       "skeleton node 24 is pinky_tip, expected little_tip"},
      {"empty name at the wrist", [](auto& p) { p.names[0] = ""; }, "skeleton node 0 is , expected wrist"},
      {"bad name at node 5 wins over a bad wrist",
       [](auto& p) {
         p.names[5] = "Index_metacarpal";
         p.orientations_local_xyzw[0] = {0.0, 0.0, 0.0, -1.0};
       },
       "skeleton node 5 is Index_metacarpal, expected index_metacarpal"},
      {"NaN orientation at node 7 wins over later bad nodes",
       [](auto& p) {
         p.orientations_local_xyzw[7][3] = kNaN;
         p.names[8] = "wrong";
         p.orientations_local_xyzw[9] = {0.0, 0.0, 0.0, 0.0};
       },
       "skeleton node index_intermediate must be finite"},
      {"infinite position", [](auto& p) { p.positions_local[20][1] = kInf; },
       "skeleton node little_metacarpal must be finite"},
      {"non-finite wrist is not reported as the wrist", [](auto& p) { p.positions_local[0][0] = kNaN; },
       "skeleton node wrist must be finite"},
      {"name is checked before values at the same node",
       [](auto& p) {
         p.names[2] = "thumb_proximal2";
         p.positions_local[2][0] = kNaN;
       },
       "skeleton node 2 is thumb_proximal2, expected thumb_proximal"},
      {"values are checked before the name of the next node",
       [](auto& p) {
         p.positions_local[2][0] = kNaN;
         p.names[3] = "x";
       },
       "skeleton node thumb_proximal must be finite"},
      {"zero quaternion at node 12",
       [](auto& p) {
         p.orientations_local_xyzw[12] = {0.0, 0.0, 0.0, 0.0};
       },
       "skeleton node middle_intermediate quaternion must have non-zero norm"},
      {"negative-zero quaternion",
       [](auto& p) {
         p.orientations_local_xyzw[16] = {-0.0, 0.0, -0.0, -0.0};
       },
       "skeleton node ring_proximal quaternion must have non-zero norm"},
      {"zero quaternion at the wrist",
       [](auto& p) {
         p.orientations_local_xyzw[0] = {0.0, 0.0, 0.0, 0.0};
       },
       "skeleton node wrist quaternion must have non-zero norm"},
      {"wrist slightly off the origin",
       [](auto& p) {
         p.positions_local[0] = {0.0, 0.0, 1e-12};
       },
       "skeleton wrist must be origin with identity orientation"},
      {"wrist turned by the negated identity",
       [](auto& p) {
         p.orientations_local_xyzw[0] = {0.0, 0.0, 0.0, -1.0};
       },
       "skeleton wrist must be origin with identity orientation"},
      {"wrist orientation nearly identity",
       [](auto& p) {
         p.orientations_local_xyzw[0] = {0.0, 0.0, 0.0, 1.0 + 1e-15};
       },
       "skeleton wrist must be origin with identity orientation"},
  };
  for (const auto& c : cases) {
    HandSkeletonPose pose = valid_pose();
    c.change(pose);
    EXPECT_EQ(refusal(std::move(pose)), c.text) << c.what;
  }
}

TEST(HandSkeletonPose, RefusalsCarryTheNodeTheyName) {
  HandSkeletonPose pose = valid_pose();
  pose.names[24] = "pinky_tip";
  auto result = HandSkeletonPose::validate(std::move(pose));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            (HandSkeletonPoseError{HandSkeletonPoseError::Kind::NodeName, 24, "pinky_tip", "little_tip"}));

  pose = valid_pose();
  pose.orientations_local_xyzw[12] = {0.0, 0.0, 0.0, 0.0};
  result = HandSkeletonPose::validate(std::move(pose));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HandSkeletonPoseError::Kind::ZeroQuaternion);
  EXPECT_EQ(result.error().node_index, 12u);
  EXPECT_EQ(result.error().name, "middle_intermediate");
}

TEST(HandSkeletonPose, TheTextFormIsCompactInDeclaredOrder) {
  const std::string text = text_of(valid_pose(GloveSide::Left));
  EXPECT_TRUE(
      text.starts_with(R"({"timestamp_sec":12.25,"hand_side":"left","coordinate_frame":"wrist_local",)"
                       R"("names":["wrist","thumb_metacarpal",)"))
      << text;
  EXPECT_NE(text.find(R"("little_tip"],"positions_local":[[0.0,0.0,0.0],[0.01,-0.002,1.1],)"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find(R"(]],"orientations_local_xyzw":[[0.0,0.0,0.0,1.0],[0.1,0.2,-0.3,0.9],[0.1,0.4,-0.3,0.9],)"),
      std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with(",-0.3,0.9]]}")) << text;
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(HandSkeletonPose, EveryMemberIsWrittenAndNonFiniteFloatsAreNull) {
  HandSkeletonPose pose;
  pose.timestamp_sec = kNaN;
  pose.hand_side = GloveSide::Right;
  pose.coordinate_frame = "world";
  pose.positions_local = {{kInf, -0.0, 1e-7}};
  pose.orientations_local_xyzw = {{0.0, -kInf, kNaN, 1e16}};
  const std::string expected =
      R"({"timestamp_sec":null,"hand_side":"right","coordinate_frame":"world","names":[],)"
      R"("positions_local":[[null,-0.0,1e-7]],"orientations_local_xyzw":[[0.0,null,null,1e16]]})";
  EXPECT_EQ(text_of(pose), expected);

  const json::Value value = pose.to_json_value();
  EXPECT_EQ(json::to_compact(value),
            R"({"coordinate_frame":"world","hand_side":"right","names":[],)"
            R"("orientations_local_xyzw":[[0.0,null,null,1e16]],"positions_local":[[null,-0.0,1e-7]],)"
            R"("timestamp_sec":null})");
}

TEST(HandSkeletonPose, TheValueFormHoldsTheSameMembersInKeyOrder) {
  const HandSkeletonPose pose = valid_pose(GloveSide::Right);
  const json::Value value = pose.to_json_value();
  ASSERT_TRUE(value.is_object());
  std::vector<std::string> keys;
  for (const auto& [key, member] : value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"coordinate_frame", "hand_side", "names",
                                            "orientations_local_xyzw", "positions_local", "timestamp_sec"}));
  EXPECT_TRUE(value["timestamp_sec"].is_number_float());
  EXPECT_EQ(value["timestamp_sec"].get<double>(), 12.25);
  EXPECT_EQ(value["hand_side"], "right");
  EXPECT_EQ(value["names"].size(), 25u);
  EXPECT_EQ(value["names"][24], "little_tip");
  ASSERT_EQ(value["positions_local"].size(), 25u);
  EXPECT_EQ(value["positions_local"][3].get<std::vector<double>>(),
            (std::vector<double>(pose.positions_local[3].begin(), pose.positions_local[3].end())));
  ASSERT_EQ(value["orientations_local_xyzw"].size(), 25u);
  EXPECT_EQ(value["orientations_local_xyzw"][0].get<std::vector<double>>(),
            (std::vector<double>{0.0, 0.0, 0.0, 1.0}));

  // Both forms carry the same values: the text form read back is the value.
  auto reread = json::parse(text_of(pose));
  ASSERT_TRUE(reread);
  EXPECT_EQ(*reread, value);
}

}  // namespace
}  // namespace movra
