// Glove frame conversion: masks and slots, quaternions to matrices, the
// order of the checks, and every field through the stand-in's probe hand.

#include "algorithm-adapter-hand/conversion/conversion.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "algorithm-adapter-hand/testing/stub_library.hpp"
#include "algorithm-adapter-hand/testing/stub_package.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::hand {
namespace {

// Checks the conversion by starting from one valid payload and changing a few fields per case.
// payload() builds a fresh value on each call, so cases can't affect each other; pose() supplies
// its node poses, and error_of() and all_zero() reduce a result to something comparable. The first
// three tests look at the record or the error text directly, while the last sends a record through
// the stub library and compares what comes back.
const char* const kFingers[] = {"thumb", "index", "middle", "ring", "pinky"};

// The default quaternion is the identity in x, y, z, w order, so an unchanged pose converts to the
// identity matrix.
json::Value pose(double x, double y, double z, std::array<double, 4> q = {0, 0, 0, 1}) {
  json::Value p = json::Value::object();
  p["position"] = {x, y, z};
  p["quaternion_xyzw"] = {q[0], q[1], q[2], q[3]};
  return p;
}

// A right-hand payload with all five fingers in both maps.
json::Value payload() {
  json::Value v = json::Value::object();
  v["glove_id"] = "glove-1";
  v["timestamp_sec"] = 12.5;
  v["root_pose"] = pose(0.1, 0.2, 0.3);
  v["fingertip_world"] = json::Value::object();
  v["fingertip_local"] = json::Value::object();
  // The growing offset gives each finger its own x, about 0.01 for the local thumb and 0.11 for
  // the local index, so a pose in the wrong slot shows up.
  double offset = 0;
  for (const char* finger : kFingers) {
    v["fingertip_local"][finger] = pose(0.01 + offset, 0.02, 0.03);
    v["fingertip_world"][finger] = pose(1 + offset, 2, 3);
    offset += 0.1;
  }
  v["hand_side"] = "right";
  v["finger_names"] = {"thumb", "index", "middle", "ring", "pinky"};
  // Left empty on purpose: fingers without an entry count as valid, which gives the full masks of
  // 0x1f.
  v["raw_valid_mask"] = json::Value::object();
  v["held_mask"] = json::Value::object();
  v["quality_flags"] = json::Value::array();
  return v;
}

// An unexpected success records a failure and returns an empty string, so the caller's comparison
// fails too instead of reading an error that isn't there.
std::string error_of(const json::Value& v) {
  auto converted = convert_feature_payload(v, 0);
  EXPECT_FALSE(converted.has_value());
  return converted ? std::string() : converted.error();
}

// Tells an untouched slot from a converted one: even a pose at the origin has a rotation matrix
// with non-zero entries.
bool all_zero(const MhNodePose& p) {
  for (double v : p.position) {
    if (v != 0) return false;
  }
  for (double v : p.rotation) {
    if (v != 0) return false;
  }
  return true;
}

TEST(ConversionTest, MasksAndSlots) {
  const json::Value original = payload();
  auto all = convert_feature_payload(original, 1);
  ASSERT_TRUE(all.has_value()) << all.error();
  const MhStepInput& in = all->input();
  // 48 bytes of leading fields plus 11 poses of 96 bytes each make 1104.
  EXPECT_EQ(in.struct_size, 1104u);
  EXPECT_EQ(in.abi_version, 2u);
  EXPECT_EQ(in.fingertip_local_mask, 0x1fu);
  EXPECT_EQ(in.fingertip_world_mask, 0x1fu);
  EXPECT_EQ(in.side, 1);  // the caller's side, not the payload's "right"
  EXPECT_EQ(std::string_view(in.glove_id.data, in.glove_id.len), "glove-1");
  EXPECT_EQ(in.timestamp_sec, 12.5);
  EXPECT_EQ(in.root.position[2], 0.3);
  EXPECT_EQ(in.fingertip_local[3].position[0], 0.01 + 0.1 + 0.1 + 0.1);
  EXPECT_EQ(original, payload());  // the value is only read

  json::Value ring_invalid = payload();
  ring_invalid["raw_valid_mask"]["ring"] = false;
  // An explicit true must act like a missing entry, so the thumb bit stays set in both masks.
  ring_invalid["raw_valid_mask"]["thumb"] = true;
  ring_invalid["fingertip_world"].erase("middle");
  ring_invalid["fingertip_world"]["little"] = pose(9, 9, 9);
  auto some = convert_feature_payload(ring_invalid, 0);
  ASSERT_TRUE(some.has_value()) << some.error();
  // Ring is bit 3, so 0x1f loses 0x08.
  EXPECT_EQ(some->input().fingertip_local_mask, 0x17u);
  EXPECT_EQ(some->input().fingertip_local[3].rotation[0], 1.0);  // the ring slot is still converted
  // 0x1f loses 0x04 for middle and 0x08 for ring, leaving 0x13.
  EXPECT_EQ(some->input().fingertip_world_mask, 0x13u);  // middle missing, ring invalid, "little" ignored
  EXPECT_TRUE(all_zero(some->input().fingertip_world[2]));

  // Moving the frame keeps its glove id view on the moved payload.
  ConvertedFrame moved = std::move(*some);
  // Compares addresses rather than text, since a view left on the old object could still happen to
  // show the same characters.
  EXPECT_EQ(moved.input().glove_id.data, moved.payload().glove_id.data());
}

TEST(ConversionTest, QuaternionsBecomeRotationMatrices) {
  // On a failed conversion this returns all zeros, so the caller's checks fail without touching a
  // missing value.
  const auto matrix_of = [](std::array<double, 4> q) {
    json::Value v = payload();
    v["root_pose"] = pose(0, 0, 0, q);
    auto converted = convert_feature_payload(v, 0);
    EXPECT_TRUE(converted.has_value()) << converted.error();
    std::array<double, 9> m{};
    if (converted)
      std::copy(std::begin(converted->input().root.rotation), std::end(converted->input().root.rotation),
                m.begin());
    return m;
  };
  // Exact equality is fine here: 2 / 2 is 1, its square root is 1, and the other terms are zero.
  EXPECT_EQ(matrix_of({0, 0, 0, 2}), (std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  // A turn by t about x: half-angle quaternion, any scale.
  for (const double t : {0.3, -1.2, 2.9}) {
    // The factor 5 must vanish in normalisation; entry 7 then becomes 2 * sin(t/2) * cos(t/2),
    // which is sin(t).
    const auto m = matrix_of({5 * std::sin(t / 2), 0, 0, 5 * std::cos(t / 2)});
    const std::array<double, 9> expected = {1, 0,           0,          0, std::cos(t), -std::sin(t),
                                            0, std::sin(t), std::cos(t)};
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(m[i], expected[i], 1e-15) << t << " entry " << i;
  }
  // Near the largest double the components are scaled before squaring.
  const auto big = matrix_of({DBL_MAX, 0, 0, DBL_MAX / 2});
  for (const double e : big) EXPECT_TRUE(std::isfinite(e));
  EXPECT_NEAR(big[0], 1.0, 1e-15);
  // Entries 4 and 7 are the cosine and sine of one turn about x. Here x squared is 0.8 after
  // normalisation, giving about -0.6 and 0.8, whose squares add up to 1.
  EXPECT_NEAR(big[4] * big[4] + big[7] * big[7], 1.0, 1e-15);
}

TEST(ConversionTest, FaultsNameTheirFieldInCheckOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Each change edits a fresh valid payload, and expected is the whole message, so both the field
  // path and the wording are fixed.
  struct Case {
    const char* what;
    std::function<void(json::Value&)> change;
    std::string expected;
  };
  const Case cases[] = {
      {"zero quaternion",
       [](json::Value& v) {
         v["root_pose"]["quaternion_xyzw"] = {0, 0, 0, 0};
       },
       "movra_hand root_pose quaternion must have non-zero norm"},
      {"NaN index position", [&](json::Value& v) { v["fingertip_local"]["index"]["position"][1] = nan; },
       "movra_hand fingertip_local.index.position[1] must be finite"},
      {"inf world quaternion",
       [&](json::Value& v) { v["fingertip_world"]["pinky"]["quaternion_xyzw"][3] = -inf; },
       "movra_hand fingertip_world.pinky.quaternion_xyzw[3] must be finite"},
      {"timestamp before root",
       [&](json::Value& v) {
         // The ordering cases plant two faults at once; only the one checked earlier may be
         // reported.
         v["timestamp_sec"] = inf;
         v["root_pose"]["position"][0] = nan;
       },
       "movra_hand timestamp_sec must be finite"},
      {"root before local",
       [&](json::Value& v) {
         v["root_pose"]["position"][2] = nan;
         v["fingertip_local"]["thumb"]["position"][0] = nan;
       },
       "movra_hand root_pose.position[2] must be finite"},
      {"local before world",
       [&](json::Value& v) {
         // The world fault is planted first to show that the order of checks decides, not the
         // order of edits.
         v["fingertip_world"]["thumb"]["position"][0] = nan;
         v["fingertip_local"]["pinky"]["quaternion_xyzw"] = {0, 0, 0, 0};
       },
       "movra_hand fingertip_local.pinky quaternion must have non-zero norm"},
      {"position before quaternion",
       [&](json::Value& v) {
         v["fingertip_local"]["ring"]["quaternion_xyzw"][0] = nan;
         v["fingertip_local"]["ring"]["position"][2] = inf;
       },
       "movra_hand fingertip_local.ring.position[2] must be finite"},
      {"invalid mask is still checked",
       [&](json::Value& v) {
         v["raw_valid_mask"]["middle"] = false;
         v["fingertip_local"]["middle"]["position"][0] = nan;
       },
       "movra_hand fingertip_local.middle.position[0] must be finite"},
  };
  for (const auto& c : cases) {
    json::Value v = payload();
    c.change(v);
    EXPECT_EQ(error_of(v), c.expected) << c.what;
  }
  // Decoding comes before the numeric checks. Only the prefix is compared, because the rest of the
  // text comes from the payload decoder.
  json::Value no_id = payload();
  no_id.erase("glove_id");
  EXPECT_TRUE(error_of(no_id).starts_with("invalid movra_hand glove payload: ")) << error_of(no_id);
  EXPECT_TRUE(error_of(json::Value::array()).starts_with("invalid movra_hand glove payload: "));
}

// The probe hand hands the step input back as joint values, so one vector comparison covers the
// fields as the library reads them across the C interface.
TEST(ConversionTest, EveryFieldReachesTheStandInThroughItsProbeHand) {
  platform::testing::TemporaryFolder folder("conversion");
  const auto pkg = testing::make_stub_package(folder.path() / "pkg", testing::stub_hand_spec());
  testing::StubLibrary stub(pkg.library);
  // Kept in a named string because params holds only a pointer and a length into it.
  const std::string root = pkg.resource_root.string();
  MhSdkParams params{sizeof(MhSdkParams), MH_ABI_VERSION, root.data(), root.size()};
  MhSdk* sdk = nullptr;
  ASSERT_EQ(stub.sdk_create(&params, &sdk), MH_STATUS_OK);
  MhEngine* engine = nullptr;
  // The length 5 leaves out the terminating NUL, and the empty second view means no bone
  // configuration.
  ASSERT_EQ(stub.sdk_create_engine(sdk, {"probe", 5}, {nullptr, 0}, &engine), MH_STATUS_OK);

  json::Value v = payload();
  v["root_pose"] = pose(0.5, -0.25, 2, {0.1, 0.2, 0.3, 0.9});
  v["fingertip_local"]["middle"]["quaternion_xyzw"] = {0, 1, 0, 0};
  v["raw_valid_mask"]["index"] = false;
  v["fingertip_world"].erase("thumb");
  auto converted = convert_feature_payload(v, 0);
  ASSERT_TRUE(converted.has_value()) << converted.error();
  const MhStepInput& in = converted->input();
  // The values start with timestamp, side and the two masks; the 7 equals the length of "glove-1".
  // The poses follow as position then rotation: root, five local, five world.
  std::vector<double> expected = {in.timestamp_sec, 0, static_cast<double>(in.fingertip_local_mask),
                                  static_cast<double>(in.fingertip_world_mask), 7};
  const auto add = [&](const MhNodePose& p) {
    expected.insert(expected.end(), std::begin(p.position), std::end(p.position));
    expected.insert(expected.end(), std::begin(p.rotation), std::end(p.rotation));
  };
  add(in.root);
  for (const auto& p : in.fingertip_local) add(p);
  for (const auto& p : in.fingertip_world) add(p);
  // Only index, bit 1, is cleared: 0x1f minus 0x02.
  EXPECT_EQ(expected[2], 0x1d);
  EXPECT_EQ(expected[3], 0x1c);  // thumb missing, index invalid in both maps
  std::vector<double> values(stub.engine_joint_count(engine));
  MhStepOutput out{sizeof(MhStepOutput), MH_ABI_VERSION, 0, 0, 0, 0, values.size(), values.data()};
  ASSERT_EQ(stub.engine_step(engine, &in, &out), MH_STATUS_OK) << stub.engine_last_error(engine);
  // Vector equality also compares sizes, so the engine's joint count must be 5 + 11 * 12 = 137.
  EXPECT_EQ(values, expected);
  // Skips 5 leading values, 12 for the root, 24 for local thumb and index, and 3 for the position,
  // reaching index 44. With y = 1, m00 is 1 - 2 * 1 = -1.
  EXPECT_EQ(values[5 + 12 + 2 * 12 + 3], -1.0);  // local middle m00 of a half turn about y
  stub.engine_destroy(engine);
  stub.sdk_destroy(sdk);
}

}  // namespace
}  // namespace movra::hand
