// The stand-in hand library against an independent reference: joint values,
// probes, pose, calibration and its YAML, record checks, separate copies,
// last errors and the trace.

#include "algorithm-adapter-hand/testing/stub_library.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "algorithm-adapter-hand/testing/stub_package.hpp"
#include "core/digest/sha256.hpp"
#include "core/json/reader.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::hand::testing {
namespace {

namespace fs = std::filesystem;
using platform::testing::TemporaryFolder;

using movra::platform::testing::read_file;

// Rotation by `angle` about x, then `yaw` about z: R = Rz(yaw) * Rx(angle).
void set_rotation(MhNodePose& pose, double angle, double yaw) {
  // Matrices are stored row by row, entry (r, k) at r * 3 + k. In the product the last row is (0,
  // sin angle, cos angle) and the first column is (cos yaw, sin yaw, 0), so each angle can be read
  // back without the other.
  const double c = std::cos(angle), s = std::sin(angle), cy = std::cos(yaw), sy = std::sin(yaw);
  const double rx[9] = {1, 0, 0, 0, c, -s, 0, s, c};
  const double rz[9] = {cy, -sy, 0, sy, cy, 0, 0, 0, 1};
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) {
      double sum = 0;
      for (int m = 0; m < 3; ++m) sum += rz[r * 3 + m] * rx[m * 3 + k];
      pose.rotation[r * 3 + k] = sum;
    }
  }
}

// One loaded library with one SDK object made from the package's resources. The destructor body
// runs before the members are destroyed, so sdk_destroy is called while stub still holds the
// library. Engines and calibrators are not tracked here: the tests destroy those they make.
struct Session {
  explicit Session(const StubPackage& package) : stub(package.library) {
    const std::string root = package.resource_root.string();
    MhSdkParams params{sizeof(MhSdkParams), MH_ABI_VERSION, root.data(), root.size()};
    EXPECT_EQ(stub.sdk_create(&params, &sdk), MH_STATUS_OK);
  }
  ~Session() {
    if (sdk != nullptr) stub.sdk_destroy(sdk);
  }
  MhEngine* engine(const std::string& hand = "stub", const std::string& bone = "") {
    MhEngine* engine = nullptr;
    const MhStatus status =
        stub.sdk_create_engine(sdk, {hand.data(), hand.size()}, {bone.data(), bone.size()}, &engine);
    EXPECT_EQ(status, MH_STATUS_OK) << (stub.sdk_last_error(sdk) ? stub.sdk_last_error(sdk) : "(null)");
    return engine;
  }
  // Returns copies, so a list taken before a step stays readable after the step switches the
  // engine's names. A null name may not be read this way, since std::string cannot be built from a
  // null pointer.
  std::vector<std::string> names(MhEngine* engine) const {
    std::vector<std::string> out;
    for (std::uint64_t i = 0; i < stub.engine_joint_count(engine); ++i)
      out.emplace_back(stub.engine_joint_name(engine, i));
    return out;
  }
  StubLibrary stub;
  MhSdk* sdk = nullptr;
};

std::vector<double> step(const StubLibrary& stub, MhEngine* engine, const MhStepInput& input,
                         MhStatus expect = 0) {
  std::vector<double> values(stub.engine_joint_count(engine), 0.0);
  MhStepOutput out{sizeof(MhStepOutput), MH_ABI_VERSION, 0, input.side, 0, 0, values.size(), values.data()};
  EXPECT_EQ(stub.engine_step(engine, &input, &out), expect)
      << (stub.engine_last_error(engine) ? stub.engine_last_error(engine) : "");
  // A reported count can exceed the buffer, as when a step asks for more room, so the smaller
  // number wins: count 5 of 8 trims to 5, count 10 of 8 stays at 8 and appends no made-up zeros.
  values.resize(std::min<std::uint64_t>(out.count, values.size()));
  return values;
}

class StubLibraryTest : public ::testing::Test {
 protected:
  // The name picks the subfolder, so a test that needs several packages at once gives each its
  // own.
  StubPackage package(StubPackageSpec recipe = stub_hand_spec(), const std::string& name = "pkg") {
    return make_stub_package(folder_.path() / name, recipe);
  }
  TemporaryFolder folder_{"mh-stub"};
};

TEST_F(StubLibraryTest, JointValuesMatchTheReferenceTimesScaleAndGain) {
  const auto pkg = package();
  const fs::path bone = folder_.path() / "right.yaml";
  std::ofstream(bone) << "# bones\ngain: 1.5\n";
  Session session(pkg);
  MhEngine* plain = session.engine();
  MhEngine* geared = session.engine("stub", bone.string());
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(geared, nullptr);
  EXPECT_EQ(session.names(plain),
            (std::vector<std::string>{"r_thumb_flex", "r_index_flex", "r_middle_flex", "r_ring_flex",
                                      "r_pinky_flex", "r_index_abduct", "r_middle_reach", "r_ring_world_y"}));
  struct Case {
    double flex;
    double yaw;
    double tip[3];
    double world_y;
  };
  // Angles stay inside (-pi, pi), so an angle recovered from the rotation equals the one put in.
  // Some tips have a round length: 0.03, 0.04, 0 gives 0.05 and 1, 2, 2 gives 3.
  const Case cases[] = {{0.0, 0.0, {0, 0, 0}, 0.0},
                        {0.5, 0.25, {0.03, 0.04, 0.0}, -0.2},
                        {-1.2, -0.7, {0.01, -0.02, 0.09}, 3.5},
                        {std::numbers::pi / 2, 1.0, {-0.1, 0.0, 0.0}, 1e-9},
                        {3.0, -3.0, {1, 2, 2}, -7.0}};
  for (const auto& c : cases) {
    std::string id = "glove";
    MhStepInput input = blank_step_input(id, 1.0, 0);
    for (auto& tip : input.fingertip_local) set_rotation(tip, c.flex, c.yaw);
    std::copy(std::begin(c.tip), std::end(c.tip), input.fingertip_local[2].position);
    input.fingertip_world[3].position[1] = c.world_y;
    const double reach = std::sqrt(c.tip[0] * c.tip[0] + c.tip[1] * c.tip[1] + c.tip[2] * c.tip[2]);
    const std::vector<double> expected = {c.flex, c.flex, c.flex, c.flex, c.flex, c.yaw, reach, c.world_y};
    for (auto [engine, gain] : {std::pair{plain, 1.0}, std::pair{geared, 1.5}}) {
      const auto values = step(session.stub, engine, input);
      ASSERT_EQ(values.size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) {
        // The gain multiplies lengths as well as angles: in the second case the geared engine must
        // give a reach of 0.05 * 1.5 = 0.075 and a world y of -0.3.
        EXPECT_NEAR(values[i], expected[i] * gain, 1e-12) << "joint " << i << " flex " << c.flex;
      }
    }
  }
  session.stub.engine_destroy(plain);
  session.stub.engine_destroy(geared);
}

TEST_F(StubLibraryTest, ProbeJointsHandBackEveryFieldOfTheInput) {
  const auto pkg = package();
  Session session(pkg);
  MhEngine* engine = session.engine("probe");
  ASSERT_NE(engine, nullptr);
  std::string id = "glove-7";
  MhStepInput input = blank_step_input(id, 42.25, 0);
  input.fingertip_local_mask = 0x17;
  input.fingertip_world_mask = 0x0b;
  std::vector<double> expected = {42.25, 0, 0x17, 0x0b, 7};
  double next = 0.5;
  // Writes rising values and appends the same ones to expected, position before rotation. The
  // first pose runs from 0.75 to 3.5 in quarters, so no two pose fields share a value and a
  // swapped pair is noticed. Quarters are exact in binary, which lets the comparison be exact.
  const auto fill = [&](MhNodePose& pose) {
    for (double& v : pose.position) v = next += 0.25;
    for (double& v : pose.rotation) v = next += 0.25;
    expected.insert(expected.end(), std::begin(pose.position), std::end(pose.position));
    expected.insert(expected.end(), std::begin(pose.rotation), std::end(pose.rotation));
  };
  fill(input.root);
  for (auto& pose : input.fingertip_local) fill(pose);
  for (auto& pose : input.fingertip_world) fill(pose);
  ASSERT_EQ(session.stub.engine_joint_count(engine), probe_joint_names().size());
  EXPECT_EQ(step(session.stub, engine, input), expected);
  session.stub.engine_destroy(engine);
}

// Side 1 is left. A fresh engine has right-hand names, so the first left step changes the names
// and answers with the buffer status, although the buffer is large enough; the same step repeated
// then succeeds. A caller must therefore read count and names again after that status, not just
// enlarge the buffer.
TEST_F(StubLibraryTest, LeftStepSwitchesNamesWithStatusThree) {
  const auto pkg = package();
  Session session(pkg);
  MhEngine* engine = session.engine();
  std::string id = "glove";
  const MhStepInput left = blank_step_input(id, 1.0, 1);
  std::vector<double> values(8);
  MhStepOutput out{sizeof(MhStepOutput), MH_ABI_VERSION, 0, 1, 0, 0, values.size(), values.data()};
  EXPECT_EQ(session.stub.engine_step(engine, &left, &out), MH_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(out.count, 8u);
  EXPECT_EQ(session.names(engine)[0], "l_thumb_flex");
  out.count = 0;
  EXPECT_EQ(session.stub.engine_step(engine, &left, &out), MH_STATUS_OK);
  EXPECT_EQ(out.side, 1);

  // Directives in the glove id: a longer joint list, then a forced count and side.
  std::string grow = "glove#mhstub:status3=10";
  // Text after "#mhstub:" steers the stub for a step. With status3=10 the joint list grows to ten
  // while capacity is still 8, so the step fails, yet the new count and the generated name l_j9
  // are already in place.
  const MhStepInput grown = blank_step_input(grow, 1.0, 1);
  out.count = 0;
  EXPECT_EQ(session.stub.engine_step(engine, &grown, &out), MH_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(out.count, 10u);
  EXPECT_EQ(session.names(engine)[9], "l_j9");
  values.resize(10);
  // Resizing may move the storage, so the pointer has to be set again along with the capacity.
  // With ten joints in force and room for them, the same directive now succeeds.
  out.values = values.data();
  out.capacity = 10;
  EXPECT_EQ(session.stub.engine_step(engine, &grown, &out), MH_STATUS_OK);
  std::string forced = "glove#mhstub:count=5,side=0,inf=l_index_flex";
  // The forced answer disagrees with the request but still comes with status OK: five values, side
  // 0 for a left input and an infinity at l_index_flex, which is index 1.
  const MhStepInput odd = blank_step_input(forced, 1.0, 1);
  EXPECT_EQ(session.stub.engine_step(engine, &odd, &out), MH_STATUS_OK);
  EXPECT_EQ(out.count, 5u);
  EXPECT_EQ(out.side, 0);
  EXPECT_TRUE(std::isinf(values[1]));
  session.stub.engine_destroy(engine);
}

TEST_F(StubLibraryTest, PoseOfTheLastStepPassesTheAdapterChecks) {
  const auto pkg = package();
  Session session(pkg);
  MhEngine* engine = session.engine();
  ASSERT_EQ(session.stub.engine_skeleton_node_count(engine), 25u);
  EXPECT_STREQ(session.stub.engine_skeleton_node_name(engine, 3), "thumb_distal");
  EXPECT_STREQ(session.stub.engine_skeleton_node_name(engine, 24), "little_tip");
  std::string id = "glove";
  MhStepInput input = blank_step_input(id, 9.5, 0);
  input.fingertip_local[1].position[0] = 0.07;
  step(session.stub, engine, input);
  // Seven doubles per node: position, then a quaternion with w last, as the identity below shows.
  // The -1 filling makes an unwritten node fail, since its four quaternion entries would square up
  // to 4 instead of 1.
  std::vector<double> pose(25 * 7, -1.0);
  MhSkeletonPoseOutput out{sizeof(MhSkeletonPoseOutput), MH_ABI_VERSION, 0, 0, 0, 0, 25, pose.data()};
  ASSERT_EQ(session.stub.engine_get_last_skeleton_pose(engine, &out), MH_STATUS_OK);
  EXPECT_EQ(out.count, 25u);
  EXPECT_EQ(out.side, 0);
  EXPECT_EQ(out.timestamp, 9.5);
  EXPECT_EQ(std::vector<double>(pose.begin(), pose.begin() + 7), (std::vector<double>{0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(pose[9 * 7], 0.07);  // index_tip at the local index tip
  for (int node = 0; node < 25; ++node) {
    double norm = 0;
    for (int k = 0; k < 7; ++k) EXPECT_TRUE(std::isfinite(pose[node * 7 + k]));
    for (int k = 3; k < 7; ++k) norm += pose[node * 7 + k] * pose[node * 7 + k];
    EXPECT_EQ(norm, 1.0);
  }
  // These faults touch only the pose, and the step itself still reports OK. Node 0 gets a z of
  // 0.001 at pose[2], the w of node 9 at index 9 * 7 + 6 = 69 becomes 0, and the count drops to
  // 24.
  std::string faulty = "glove#mhstub:pose_count=24,pose_zero=9,pose_wrist=0.001";
  step(session.stub, engine, blank_step_input(faulty, 9.5, 0));
  ASSERT_EQ(session.stub.engine_get_last_skeleton_pose(engine, &out), MH_STATUS_OK);
  EXPECT_EQ(out.count, 24u);
  EXPECT_EQ(pose[2], 0.001);
  EXPECT_EQ(pose[9 * 7 + 6], 0.0);
  session.stub.engine_destroy(engine);
}

TEST_F(StubLibraryTest, CalibrationFitsAndItsYamlCalibratesAnEngine) {
  const auto pkg = package();
  Session session(pkg);
  // Each raw scale is the mean middle distance over 0.08: 0.06 and 0.12 average 0.09, giving
  // 1.125. The final scale is held between 0.5 and 2, so 0.02 / 0.08 = 0.25 becomes 0.5 and 0.4 /
  // 0.08 = 5 becomes 2.
  struct Case {
    std::vector<double> middle_distances;
    double raw_scale;
    double scale;
  };
  const Case cases[] = {
      {{0.08}, 1.0, 1.0}, {{0.06, 0.12}, 1.125, 1.125}, {{0.02, 0.02}, 0.25, 0.5}, {{0.4}, 5.0, 2.0}};
  for (const auto& c : cases) {
    MhCalibrator* calibrator = nullptr;
    ASSERT_EQ(session.stub.sdk_create_calibrator(session.sdk, {"stub", 4}, {nullptr, 0}, &calibrator),
              MH_STATUS_OK);
    // Sum of the per-frame centroids, worked out apart from the stub. In the two-frame case x is
    // 0.08 / 5 = 0.016 in both frames, while z is 0.012 and then 0.024, so the expected offset has
    // x 0.016 and z 0.018.
    double centroid_sum[3] = {0, 0, 0};
    for (std::size_t f = 0; f < c.middle_distances.size(); ++f) {
      std::string id = "glove";
      MhStepInput input = blank_step_input(id, static_cast<double>(f), 0);
      for (int finger = 0; finger < 5; ++finger) {
        input.fingertip_local[finger].position[0] = 0.01 * finger;
        input.fingertip_local[finger].position[1] = -0.02 * static_cast<double>(f);
      }
      // The middle tip's distance: only along z, the x part made up in y.
      input.fingertip_local[2].position[0] = 0;
      input.fingertip_local[2].position[1] = 0;
      // With x and y zero the tip's distance from the origin is this one number, so the frame
      // feeds exactly the listed distance into the fit.
      input.fingertip_local[2].position[2] = c.middle_distances[f];
      for (int axis = 0; axis < 3; ++axis) {
        double sum = 0;
        for (int finger = 0; finger < 5; ++finger) sum += input.fingertip_local[finger].position[axis];
        centroid_sum[axis] += sum / 5;
      }
      ASSERT_EQ(session.stub.calibrator_add_frame(calibrator, {"open", 4}, &input), MH_STATUS_OK);
    }
    ASSERT_EQ(session.stub.calibrator_fit(calibrator), MH_STATUS_OK);
    MhCalibrationResult result{sizeof(MhCalibrationResult), MH_ABI_VERSION, 0, 0, {0, 0, 0}};
    ASSERT_EQ(session.stub.calibrator_get_result(calibrator, &result), MH_STATUS_OK);
    EXPECT_NEAR(result.raw_scale, c.raw_scale, 1e-12);
    EXPECT_NEAR(result.scale, c.scale, 1e-12);
    const double n = static_cast<double>(c.middle_distances.size());
    for (int axis = 0; axis < 3; ++axis)
      EXPECT_NEAR(result.palm_offset_local[axis], centroid_sum[axis] / n, 1e-15);

    MhStringView yaml{nullptr, 0};
    ASSERT_EQ(session.stub.calibrator_result_yaml(calibrator, &yaml), MH_STATUS_OK);
    const fs::path artifact = folder_.path() / "hand_system.yaml";
    // The text is copied out while the calibrator is alive, so nothing here relies on the view
    // afterwards. Binary mode keeps the bytes as they came, and each case overwrites the previous
    // artifact.
    std::ofstream(artifact, std::ios::binary) << std::string_view(yaml.data, yaml.len);
    session.stub.calibrator_destroy(calibrator);

    const std::string path = artifact.string();
    // This engine is created from the artifact without the SDK object, so its failure text is read
    // from last_error and not from sdk_last_error.
    MhEngineParams params{sizeof(MhEngineParams), MH_ABI_VERSION, {path.data(), path.size()}, {nullptr, 0}};
    MhEngine* engine = nullptr;
    ASSERT_EQ(session.stub.engine_create(&params, &engine), MH_STATUS_OK) << session.stub.last_error();
    std::string id = "glove";
    MhStepInput input = blank_step_input(id, 1.0, 0);
    set_rotation(input.fingertip_local[0], 0.5, 0);
    // The limited scale must apply, not the raw one: in the last case thumb flex is 0.5 * 2 = 1,
    // where the raw 5 would give 2.5.
    EXPECT_NEAR(step(session.stub, engine, input)[0], 0.5 * c.scale, 1e-12);
    session.stub.engine_destroy(engine);
  }
}

// A refusal is a status plus a text on the object concerned: the library for creation calls, the
// engine or calibrator for theirs. Each header is put right before the next is spoiled, so a
// refusal has one cause.
TEST_F(StubLibraryTest, EveryRecordWithAWrongHeaderFails) {
  const auto pkg = package();
  Session session(pkg);
  const std::string root = pkg.resource_root.string();
  MhSdk* sdk = nullptr;
  MhSdkParams sdk_params{25, MH_ABI_VERSION, root.data(), root.size()};
  EXPECT_EQ(session.stub.sdk_create(&sdk_params, &sdk), MH_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(session.stub.last_error(), "MhSdkParams struct_size 25, expected 24");
  sdk_params = {24, 3, root.data(), root.size()};
  EXPECT_EQ(session.stub.sdk_create(&sdk_params, &sdk), MH_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(sdk, nullptr);

  // Two 4-byte header fields and two views of pointer and length make 8 + 32 = 40 bytes on a
  // 64-bit platform. The error speaks of the size and not of the path x, so the header is checked
  // first.
  MhEngineParams engine_params{32, MH_ABI_VERSION, {"x", 1}, {nullptr, 0}};
  MhEngine* none = nullptr;
  EXPECT_EQ(session.stub.engine_create(&engine_params, &none), MH_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(session.stub.last_error(), "MhEngineParams struct_size 32, expected 40");

  MhEngine* engine = session.engine();
  std::string id = "glove";
  MhStepInput input = blank_step_input(id, 1.0, 0);
  std::vector<double> values(8);
  MhStepOutput out{sizeof(MhStepOutput), MH_ABI_VERSION, 0, 0, 0, 0, 8, values.data()};
  input.struct_size = 1096;
  EXPECT_EQ(session.stub.engine_step(engine, &input, &out), MH_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(session.stub.engine_last_error(engine), "MhStepInput struct_size 1096, expected 1104");
  input.struct_size = sizeof input;
  out.struct_size = 40;
  EXPECT_EQ(session.stub.engine_step(engine, &input, &out), MH_STATUS_INVALID_ARGUMENT);
  out.struct_size = sizeof out;
  // A good step after two refusals shows the engine still works and leaves a last pose, so the
  // next refusal can only be due to the pose record's size.
  ASSERT_EQ(session.stub.engine_step(engine, &input, &out), MH_STATUS_OK);
  std::vector<double> pose(175);
  MhSkeletonPoseOutput pose_out{56, MH_ABI_VERSION, 0, 0, 0, 0, 25, pose.data()};
  EXPECT_EQ(session.stub.engine_get_last_skeleton_pose(engine, &pose_out), MH_STATUS_INVALID_ARGUMENT);
  session.stub.engine_destroy(engine);

  MhCalibrator* calibrator = nullptr;
  ASSERT_EQ(session.stub.sdk_create_calibrator(session.sdk, {"stub", 4}, {nullptr, 0}, &calibrator),
            MH_STATUS_OK);
  input.abi_version = 1;
  EXPECT_EQ(session.stub.calibrator_add_frame(calibrator, {"open", 4}, &input), MH_STATUS_INVALID_ARGUMENT);
  input.abi_version = MH_ABI_VERSION;
  ASSERT_EQ(session.stub.calibrator_add_frame(calibrator, {"open", 4}, &input), MH_STATUS_OK);
  ASSERT_EQ(session.stub.calibrator_fit(calibrator), MH_STATUS_OK);
  MhCalibrationResult result{40, MH_ABI_VERSION, 0, 0, {0, 0, 0}};
  EXPECT_EQ(session.stub.calibrator_get_result(calibrator, &result), MH_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(session.stub.calibrator_last_error(calibrator),
               "MhCalibrationResult struct_size 40, expected 48");
  session.stub.calibrator_destroy(calibrator);
}

// Each package holds its own copy of the library file, so the loader maps two images with separate
// globals. All calls come from one thread, so per-thread storage alone could not explain why the
// second library has no error.
TEST_F(StubLibraryTest, TwoCopiesKeepSeparateState) {
  auto recipe = stub_hand_spec();
  recipe.abi_minor = 3;
  recipe.conf = {conf_line("sdk_create", "fail")};
  const auto a = package(recipe, "a");
  const auto b = package(stub_hand_spec(), "b");
  StubLibrary first(a.library);
  StubLibrary second(b.library);
  EXPECT_EQ(first.abi_version_minor(), 3u);
  EXPECT_EQ(second.abi_version_minor(), 0u);
  const std::string root = a.resource_root.string();
  MhSdkParams params{sizeof(MhSdkParams), MH_ABI_VERSION, root.data(), root.size()};
  MhSdk* sdk = nullptr;
  EXPECT_EQ(first.sdk_create(&params, &sdk), MH_STATUS_FAILURE);
  EXPECT_STREQ(first.last_error(), "stub sdk creation failure requested");
  EXPECT_EQ(second.last_error(), nullptr);
  EXPECT_EQ(second.sdk_create(&params, &sdk), MH_STATUS_OK);
  second.sdk_destroy(sdk);
}

TEST_F(StubLibraryTest, LastErrorsAreFreshPerFailureAndPerThread) {
  auto recipe = stub_hand_spec();
  // Only engine_create is made to fail; sdk_create still works, so the session can be built.
  recipe.conf = {conf_line("engine_create", "fail")};
  const auto pkg = package(recipe);
  Session session(pkg);
  MhEngineParams params{sizeof(MhEngineParams), MH_ABI_VERSION, {"x", 1}, {nullptr, 0}};
  MhEngine* engine = nullptr;
  ASSERT_NE(session.stub.engine_create(&params, &engine), MH_STATUS_OK);
  const char* first = session.stub.last_error();
  ASSERT_NE(first, nullptr);
  // The text is copied now because the next failure frees this string; afterwards only the old
  // address is compared, never read.
  const std::string first_text = first;
  ASSERT_NE(session.stub.engine_create(&params, &engine), MH_STATUS_OK);
  EXPECT_NE(session.stub.last_error(), first);  // a new allocation; the old one is freed
  EXPECT_EQ(session.stub.last_error(), first_text);
  // Starts non-null, so the null seen later was really written by the new thread, which has had no
  // failure of its own. The join ends that thread before the result is read.
  const char* other_thread = "";
  std::thread([&] { other_thread = session.stub.last_error(); }).join();
  EXPECT_EQ(other_thread, nullptr);
  // Destroyed by hand and then cleared, as the session's destructor would otherwise destroy it a
  // second time.
  session.stub.sdk_destroy(session.sdk);
  session.sdk = nullptr;
  EXPECT_EQ(session.stub.last_error(), first_text);  // kept across mh_sdk_destroy
}

TEST_F(StubLibraryTest, ConfiguredTextsReachTheCaller) {
  auto recipe = stub_hand_spec();
  // A null line and an empty line are different settings: status 1 yields a null pointer and
  // status 4 an empty string. Status 3 has no line and keeps its built-in text. The byte 0xff is
  // not valid UTF-8 and must arrive unchanged.
  recipe.conf = {conf_null("retargeting_manifest"),      conf_line("calibration_manifest", "{\"bad\xff\"}"),
                 conf_line("status_text.4", ""),         conf_null("status_text.1"),
                 conf_line("joint_count", "4097"),       conf_line("joint_name.2", "r_index_flex"),
                 conf_line("sdk_create_engine", "fail"), conf_line("error_text.sdk", "")};
  const auto pkg = package(recipe);
  Session session(pkg);
  EXPECT_EQ(session.stub.retargeting_manifest_json(), nullptr);
  EXPECT_STREQ(session.stub.calibration_manifest_json(), "{\"bad\xff\"}");
  EXPECT_STREQ(session.stub.status_message(4), "");
  EXPECT_EQ(session.stub.status_message(1), nullptr);
  EXPECT_STREQ(session.stub.status_message(3), "buffer too small");
  MhEngine* engine = nullptr;
  // Called directly, because session.engine() expects success. The configured SDK error text is
  // empty, so the caller gets an empty string here, not a null pointer.
  EXPECT_EQ(session.stub.sdk_create_engine(session.sdk, {"stub", 4}, {nullptr, 0}, &engine),
            MH_STATUS_FAILURE);
  EXPECT_STREQ(session.stub.sdk_last_error(session.sdk), "");
}

// The stub reports these faults as they stand instead of refusing them: joint 2 repeats the name
// of joint 0, joint 3 has none, and node 3 loses its usual name thumb_distal. Joints past the
// known ones get generated names, so with 4097 joints the last is r_j4096.
TEST_F(StubLibraryTest, JointFaultsComeFromTheConf) {
  auto recipe = stub_hand_spec();
  recipe.conf = {conf_line("joint_count", "4097"), conf_line("joint_name.2", "r_thumb_flex"),
                 conf_null("joint_name.3"), conf_line("node_count", "24"),
                 conf_line("node_name.3", "thumb_tip")};
  const auto pkg = package(recipe);
  Session session(pkg);
  MhEngine* engine = session.engine();
  EXPECT_EQ(session.stub.engine_joint_count(engine), 4097u);
  EXPECT_STREQ(session.stub.engine_joint_name(engine, 2), "r_thumb_flex");
  // Names are fetched one at a time here, since session.names would meet this null.
  EXPECT_EQ(session.stub.engine_joint_name(engine, 3), nullptr);
  EXPECT_STREQ(session.stub.engine_joint_name(engine, 4096), "r_j4096");
  EXPECT_EQ(session.stub.engine_skeleton_node_count(engine), 24u);
  EXPECT_STREQ(session.stub.engine_skeleton_node_name(engine, 3), "thumb_tip");
  session.stub.engine_destroy(engine);
}

TEST_F(StubLibraryTest, TraceShowsLoadCallsAndUnloadWithLiveObjects) {
  const auto pkg = package();
  // The variable is set only around the load. The later calls still appear in the trace, so the
  // library keeps the path it found while loading.
  const fs::path trace = folder_.path() / "trace.log";
  ::setenv("MH_STUB_TRACE", trace.c_str(), 1);
  {
    StubLibrary stub(pkg.library);
    ::unsetenv("MH_STUB_TRACE");
    const std::string root = pkg.resource_root.string();
    MhSdkParams params{sizeof(MhSdkParams), MH_ABI_VERSION, root.data(), root.size()};
    MhSdk* sdk = nullptr;
    ASSERT_EQ(stub.sdk_create(&params, &sdk), MH_STATUS_OK);
    stub.sdk_destroy(sdk);
  }
  // Read only after the scope has closed the library, since the unload line is written then.
  std::istringstream lines(read_file(trace));
  std::vector<std::string> events;
  unsigned long previous = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    unsigned long sequence = 0, thread = 0;
    long long ns = 0;
    std::string what, detail;
    // A line that does not parse leaves the sequence at 0, so the check below catches it. Numbers
    // start at 1 and have no gaps.
    fields >> sequence >> ns >> thread >> what >> detail;
    EXPECT_EQ(sequence, previous + 1);
    EXPECT_GT(ns, 0);
    previous = sequence;
    // The detail of load is left out of the comparison; other events keep it, so live=0 shows that
    // the SDK object was gone before the unload.
    events.push_back(what == "load" ? "load" : what + " " + detail);
  }
  EXPECT_EQ(events,
            (std::vector<std::string>{"load", "enter mh_sdk_create", "exit mh_sdk_create",
                                      "enter mh_sdk_destroy", "exit mh_sdk_destroy", "unload live=0"}));
}

TEST_F(StubLibraryTest, FixtureFilesPassAPlainDigestRecheck) {
  for (const auto& recipe : {stub_hand_spec(), stub_nocal_spec(), builtin_skeleton_spec()}) {
    const auto pkg = package(recipe, recipe.package_id);
    auto manifest = json::parse(read_file(pkg.root / "RELEASE_MANIFEST.json"));
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ((*manifest)["package_id"], recipe.package_id);
    EXPECT_EQ((*manifest)["platform"], std::string(platform::kPackagePlatform));
    EXPECT_EQ((*manifest)["architecture"], std::string(platform::kPackageArchitecture));
    EXPECT_EQ((*manifest)["abi_family"], "movra_hand");
    EXPECT_EQ((*manifest)["abi_version"]["major"], 2);
    std::vector<std::string> paths;
    for (const auto& entry : (*manifest)["files"]) {
      const std::string bytes = read_file(pkg.root / entry["path"].get<std::string>());
      EXPECT_EQ(entry["size"].get<std::uint64_t>(), bytes.size());
      // Size and digest are worked out from the bytes on disk, so a stale manifest entry would
      // fail.
      EXPECT_EQ(entry["sha256"].get<std::string>(), digest::sha256_hex(bytes));
      paths.push_back(entry["path"]);
    }
    const bool skeleton = recipe.package_id == builtin_skeleton_spec().package_id;
    // The list is compared in order and in full, so an extra, missing or moved entry fails.
    EXPECT_EQ(paths, skeleton ? (std::vector<std::string>{"bin/libmovra_hand.so", "bin/mh_stub.conf",
                                                          "resources/hands/skeleton.hand"})
                              : (std::vector<std::string>{"bin/libmovra_hand.so", "bin/mh_stub.conf",
                                                          "resources/hands/probe.hand",
                                                          "resources/hands/stub.hand"}));
    // The package's own library reports the manifests of the fixture.
    StubLibrary stub(pkg.library);
    EXPECT_EQ(stub.retargeting_manifest_json(), recipe.retargeting_manifest);
  }
}

TEST_F(StubLibraryTest, CorruptionsBreakWhatTheyName) {
  // Returns every entry with exactly this path, so a test can tell none from one and from several.
  const auto entry_of = [](const StubPackage& pkg, const std::string& path) {
    auto manifest = json::parse(read_file(pkg.root / "RELEASE_MANIFEST.json"));
    std::vector<json::Value> found;
    for (const auto& e : (*manifest)["files"]) {
      if (e["path"] == path) found.push_back(e);
    }
    return found;
  };
  const auto with = [&](Corruption corruption, const char* name) {
    auto recipe = stub_hand_spec();
    recipe.corruption = corruption;
    return package(recipe, name);
  };
  const std::string library_bytes = read_file(stub_library(StubVariant::Full));
  EXPECT_FALSE(fs::exists(with(Corruption::MissingFile, "missing").resource_root / "hands/stub.hand"));
  EXPECT_EQ(entry_of(with(Corruption::WrongSize, "size"), "bin/libmovra_hand.so")[0]["size"],
            library_bytes.size() + 1);
  EXPECT_NE(entry_of(with(Corruption::WrongDigest, "digest"), "bin/libmovra_hand.so")[0]["sha256"],
            digest::sha256_hex(library_bytes));
  EXPECT_EQ(entry_of(with(Corruption::MalformedDigest, "short"), "bin/libmovra_hand.so")[0]["sha256"]
                .get<std::string>()
                .size(),
            63u);
  // The digest is right and only its letter case is wrong. The cast to unsigned char is needed
  // because toupper is undefined for negative char values.
  EXPECT_EQ(entry_of(with(Corruption::UppercaseDigest, "upper"), "bin/libmovra_hand.so")[0]["sha256"], [&] {
    std::string hex = digest::sha256_hex(library_bytes);
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
  }());
  EXPECT_TRUE(entry_of(with(Corruption::UndeclaredFile, "undeclared"), "resources/hands/stub.hand").empty());
  EXPECT_EQ(entry_of(with(Corruption::SelfEntry, "self"), "RELEASE_MANIFEST.json").size(), 1u);
  // The second entry spells the path with a backslash, so comparing the text finds one match, not
  // two.
  EXPECT_EQ(entry_of(with(Corruption::DuplicateEntry, "twice"), "bin\\libmovra_hand.so").size(), 1u);
  EXPECT_EQ(entry_of(with(Corruption::EscapingPath, "escape"), "../outside.txt").size(), 1u);
  EXPECT_EQ(entry_of(with(Corruption::DirectoryEntry, "dir"), "resources/hands").size(), 1u);
  EXPECT_TRUE(fs::is_symlink(with(Corruption::SymlinkInResources, "link").resource_root / "linked.hand"));
}

}  // namespace
}  // namespace movra::hand::testing
