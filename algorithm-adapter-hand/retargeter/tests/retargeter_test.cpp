// The movra_hand retargeter over the stand-in library: creation faults in
// their order, step faults from the frame's #mhstub: directives, the status 3
// refresh, the skeleton pose checks, calibrated engines and the set-up lock.

#include "algorithm-adapter-hand/retargeter/retargeter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "algorithm-adapter-hand/adapter/adapter.hpp"
#include "algorithm-adapter-hand/adapter/testing/stub_package_fixture.hpp"
#include "algorithm-adapter-hand/testing/glove_frame.hpp"
#include "algorithm-adapter-hand/testing/stub_package.hpp"
#include "algorithms/native_package/loading/loading.hpp"
#include "algorithms/native_package/loading/testing/package_fixtures.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::hand {
namespace {

namespace fs = std::filesystem;
using testing::conf_line;
using testing::conf_null;

// A frame of `side` whose fingertips are flexed by 0.4 rad; `directives`
// ride in the glove id.
json::Value route_frame(const std::string& side = "right", const std::string& directives = "") {
  // The 12.5 is the frame's timestamp, which the skeleton tests expect back unchanged. It is exact
  // in binary, so they can compare it with plain equality.
  json::Value v = testing::glove_frame(side, 12.5, {0.01, 0.02, 0.03});
  // With directives "count=5" the id becomes "glove-1#mhstub:count=5"; without any, the frame
  // keeps the id it was built with.
  if (!directives.empty()) v["glove_id"] = "glove-1#mhstub:" + directives;
  return v;
}

using movra::platform::testing::read_lines;

// The library keeps its trace file open from its load on, so a test marks
// where a part of the trace starts instead of removing the file.
std::size_t trace_mark(const fs::path& trace) { return read_lines(trace).size(); }

// Whether the trace has `what` (e.g. "enter mh_engine_step") past `mark`.
bool traced(const fs::path& trace, const std::string& what, std::size_t mark) {
  // Only the end of a line is compared, because each line begins with a sequence number, a time
  // and a thread. A mark at the end of the trace leaves nothing to search and gives false.
  const auto lines = read_lines(trace);
  for (std::size_t i = mark; i < lines.size(); ++i) {
    if (lines[i].ends_with(what)) return true;
  }
  return false;
}

// Creates retargeters the way a caller of the adapter would and reduces its errors to their
// message, so tests can compare plain text. Tests that need an engine the adapter would not make
// for the package call create_hand_retargeter directly.
class HandRetargeterTest : public testing::StubPackageTest {
 protected:
  HandRetargeterTest() : StubPackageTest("hand-retargeter") {}

  std::expected<std::unique_ptr<algorithms::Retargeter>, std::string> create(
      const std::shared_ptr<const algorithms::LoadedNativePackage>& package,
      const std::string& source = "glove.a.right", const std::string& target = "hand.~.right",
      const algorithms::ValidatedCalibrationArtifact* artifact = nullptr) {
    // Relies on the package's first manifest being a retargeting one; std::get throws for any
    // other kind.
    const auto& manifest = package->manifests().front();
    auto made = package->adapter().create_retargeter(
        package, SourceId::create(source).value(), TargetId::parse(target).value(),
        std::get<algorithms::RetargetingManifest>(manifest.value), artifact, nullptr);
    if (!made) return std::unexpected(made.error().message);
    return std::move(*made);
  }

  // The context always names the right hand, also when a left retargeter is stepped. That does no
  // harm, since the step ignores its context and takes the side from the route and the payload.
  static std::expected<algorithms::RetargetingStepOutput, std::string> step(algorithms::Retargeter& r,
                                                                            const json::Value& payload) {
    algorithms::RetargetingStepContext context{
        "glove.a.right", TargetId::parse("hand.~.right").value(), nullptr, {}};
    return r.step(payload, context);
  }
};

TEST_F(HandRetargeterTest, CreationRefusesEachFaultWithItsText) {
  // One row is one way for creation to end. The error is compared as a prefix, so rows ending in
  // ": " leave the wording that follows open.
  struct Case {
    const char* name;
    std::vector<std::string> conf;
    std::string source;
    std::string target;
    const char* error;  // nullptr: created
    bool engine_made;   // the failure came after the engine existed
  };
  // The first three rows fail in the route check, the others get as far as the library. The node
  // rows aim at a target other than the skeleton to show that a bad node name is refused there
  // too, while a count of 24 is merely accepted without poses. The C1 name is split into several
  // literals because a hex escape would otherwise swallow the digits after it.
  const std::vector<Case> cases = {
      {"unsided source",
       {},
       "glove.a.~",
       "hand.~.right",
       "movra_hand route requires a resolved physical glove source side",
       false},
      {"unsided target", {}, "glove.a.right", "hand.~.~", "movra_hand route target requires a side", false},
      {"capital side", {}, "glove.a.right", "hand.~.Left", "unsupported movra_hand target side: Left", false},
      {"no joints",
       {conf_line("joint_count", "0")},
       "glove.a.right",
       "hand.~.right",
       "movra_hand engine reported no joints",
       true},
      {"4097 joints",
       {conf_line("joint_count", "4097")},
       "glove.a.right",
       "hand.~.right",
       "movra_hand engine reported 4097 joints, maximum is 4096",
       true},
      {"4096 joints", {conf_line("joint_count", "4096")}, "glove.a.right", "hand.~.right", nullptr, false},
      {"null name",
       {conf_null("joint_name.2")},
       "glove.a.right",
       "hand.~.right",
       "movra_hand joint name 2 returned null",
       true},
      {"invalid name",
       {conf_line("joint_name.1", "a\xff")},
       "glove.a.right",
       "hand.~.right",
       "movra_hand joint name 1 of package stub.nocal@1.0.0 is not UTF-8: ",
       true},
      // A name that would drive a terminal: ESC, DEL, and C1 CSI, OSC and ST.
      {"escape in a name",
       {conf_line("joint_name.1", "a\x1b[2J\x7f")},
       "glove.a.right",
       "hand.~.right",
       "movra_hand joint name 1 of package stub.nocal@1.0.0 holds control characters: a\\u{1b}[2J\\u{7f}",
       true},
      {"C1 controls in a name",
       {conf_line("joint_name.4",
                  "a\xc2\x9b"
                  "31m\xc2\x9d"
                  "0;x\xc2\x9c")},
       "glove.a.right",
       "hand.~.right",
       "movra_hand joint name 4 of package stub.nocal@1.0.0 holds control characters: "
       "a\\u{9b}31m\\u{9d}0;x\\u{9c}",
       true},
      {"escape in a node name",
       {conf_line("node_name.3", "thumb_distal\x1b")},
       "glove.a.right",
       "hand.~.left",
       "movra_hand joint name 3 of package stub.nocal@1.0.0 holds control characters: thumb_distal\\u{1b}",
       true},
      {"empty name",
       {conf_line("joint_name.3", "")},
       "glove.a.right",
       "hand.~.right",
       "movra_hand joint name 3 is empty",
       true},
      {"duplicate name",
       {conf_line("joint_name.0", "r_index_flex")},
       "glove.a.right",
       "hand.~.right",
       "movra_hand engine reported duplicate joint name r_index_flex",
       true},
      {"24 nodes for the skeleton",
       {conf_line("node_count", "24")},
       "glove.a.right",
       "hand.skeleton.right",
       "movra_hand built-in skeleton requires pose support with 25 nodes, native engine reported 24",
       true},
      {"24 nodes for another target",
       {conf_line("node_count", "24")},
       "glove.a.right",
       "hand.~.right",
       nullptr,
       false},
      {"node 3 misnamed",
       {conf_line("node_name.3", "x")},
       "glove.a.right",
       "hand.~.left",
       "movra_hand skeleton node 3 is x, expected thumb_distal",
       true},
      {"engine creation fails",
       {conf_line("sdk_create_engine", "fail")},
       "glove.a.right",
       "hand.~.right",
       "movra_hand engine creation failed (status 4): ",
       false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has its own configuration, so it loads its own package under its own name: "pkg0",
    // "pkg1" and so on.
    const auto package = load(testing::stub_nocal_spec(), c.conf, "pkg" + std::to_string(index++));
    ASSERT_TRUE(package);
    // Taken after the load, so only what this creation does is searched below.
    const auto mark = trace_mark(trace());
    auto made = create(package, c.source, c.target);
    // Rows that succeed stop here; their engine_made value is not looked at. The retargeter is
    // destroyed at the end of the round, before the next row takes its mark.
    if (c.error == nullptr) {
      ASSERT_TRUE(made.has_value()) << made.error();
      continue;
    }
    ASSERT_FALSE(made.has_value());
    EXPECT_TRUE(made.error().starts_with(c.error)) << made.error();
    // The destroy call is the evidence that an engine existed and was given up. Rows that fail in
    // the route check or in engine creation itself must show none.
    EXPECT_EQ(traced(trace(), "enter mh_engine_destroy", mark), c.engine_made);
  }
  // "up" is not a side. The expected text is exactly 35 characters long, so the cut leaves just
  // the fixed start of the message.
  EXPECT_EQ(create(load(testing::stub_nocal_spec(), {}, "source"), "glove.a.up").error().substr(0, 35),
            "movra_hand route source is invalid:");
}

TEST_F(HandRetargeterTest, TheBuiltInSkeletonNeedsPoseSymbols) {
  auto recipe = testing::stub_nocal_spec();
  // This variant of the library lacks the pose functions. The same package is then asked for the
  // skeleton, which is refused, and for another target, which is served with joints alone.
  recipe.variant = testing::StubVariant::NoPose;
  const auto package = load(recipe);
  EXPECT_EQ(create(package, "glove.a.right", "hand.skeleton.right").error(),
            "movra_hand built-in skeleton requires pose query symbols");
  auto other = create(package, "glove.a.right", "hand.~.right");
  ASSERT_TRUE(other.has_value()) << other.error();
  auto output = step(**other, route_frame());
  ASSERT_TRUE(output.has_value()) << output.error();
  // Without pose support the step never asks for a pose, so the field stays unset instead of
  // holding an empty skeleton.
  EXPECT_FALSE(output->skeleton);
}

TEST_F(HandRetargeterTest, StepsGiveJointsInNameOrderAndASkeleton) {
  const auto package = load(testing::stub_nocal_spec());
  auto made = create(package, "glove.a.right", "hand.skeleton.right");
  ASSERT_TRUE(made.has_value()) << made.error();
  auto output = step(**made, route_frame());
  ASSERT_TRUE(output.has_value()) << output.error();
  const auto& joints = output->command->at("joints");
  ASSERT_EQ(joints.size(), 8u);
  // The frame flexes the fingertips by 0.4 rad and this engine is uncalibrated, so the angle comes
  // through unscaled.
  EXPECT_NEAR(joints.at("r_index_flex").get<double>(), 0.4, 1e-9);
  // Collected in the order the object iterates, so the sortedness check below sees the order in
  // which the command is written.
  std::vector<std::string> names;
  for (const auto& [name, value] : joints.items()) names.push_back(name);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // The step sets only the command and the skeleton; these two must keep their empty-object
  // defaults.
  EXPECT_EQ(output->diagnostics, json::Value::object());
  EXPECT_EQ(output->metadata, json::Value::object());
  ASSERT_TRUE(output->skeleton);
  EXPECT_EQ(output->skeleton->side, "right");
  EXPECT_EQ(output->skeleton->timestamp, 12.5);

  // A left engine starts on the right side's names and refreshes them on its
  // first step (status 3): the command carries the left names.
  auto left = create(package, "glove.a.left", "hand.skeleton.left");
  ASSERT_TRUE(left.has_value()) << left.error();
  auto left_output = step(**left, route_frame("left"));
  ASSERT_TRUE(left_output.has_value()) << left_output.error();
  ASSERT_EQ(left_output->command->at("joints").size(), 8u);
  for (const auto& [name, value] : left_output->command->at("joints").items()) {
    EXPECT_TRUE(name.starts_with("l_")) << name;
  }
  ASSERT_TRUE(left_output->skeleton);
  EXPECT_EQ(left_output->skeleton->side, "left");
  EXPECT_EQ(left_output->skeleton->timestamp, 12.5);
}

// The built-in skeleton package's engine, on either side, names its 25 joints
// "{side}_{suffix}" and poses the hand at the joints' own timestamp.
TEST_F(HandRetargeterTest, TheBuiltInSkeletonNamesItsJointsBySide) {
  const auto package = load(testing::builtin_skeleton_spec());
  ASSERT_TRUE(package);
  const auto& hand = hand_package_of(*package);
  // Held as std::string, not as a literal pointer, so that it can be joined into the source,
  // target and joint names below.
  for (const std::string side : {"right", "left"}) {
    SCOPED_TRACE(side);
    // The package declares a workflow; its engine is asked for uncalibrated.
    auto made =
        create_hand_retargeter(package, hand, SourceId::create("glove.a." + side).value(),
                               TargetId::parse("hand.skeleton." + side).value(), std::nullopt, std::nullopt);
    ASSERT_TRUE(made.has_value()) << made.error();
    for (int round = 0; round < 2; ++round) {  // the left side's first step refreshes its names
      auto output = step(**made, route_frame(side));
      ASSERT_TRUE(output.has_value()) << output.error();
      // Sets compare the names regardless of order. The size check on the expected set also shows
      // that the 25 suffixes differ, since equal ones would collapse into one.
      std::set<std::string> names;
      for (const auto& [name, value] : output->command->at("joints").items()) names.insert(name);
      std::set<std::string> expected;
      for (const auto& suffix : testing::skeleton_joint_suffixes()) expected.insert(side + "_" + suffix);
      EXPECT_EQ(expected.size(), 25u);
      EXPECT_EQ(names, expected);
      ASSERT_TRUE(output->skeleton);
      EXPECT_EQ(output->skeleton->side, side);
      EXPECT_EQ(output->skeleton->timestamp, 12.5);  // the joints' timestamp, the frame's
    }
  }
}

// Each row drives one step into a different check, in roughly the order in which the step makes
// them. The end of the test then follows a refresh that succeeds and checks that its names are
// kept.
TEST_F(HandRetargeterTest, StepFaultsAndTheStatus3Refresh) {
  struct Case {
    const char* name;
    std::string side;
    std::string directives;
    const char* error;
  };
  // "always3" answers the repeated call with status 3 as well, which must end as a plain step
  // failure and not loop. "count=5" leaves three of eight joints unfilled. "pose_ts=0.000001"
  // shifts the pose from 12.5 to 12.500001, enough for the exact comparison to refuse it.
  // "pose_zero=9" spoils node 9, which the message has to name as index_tip.
  const std::vector<Case> cases = {
      {"other hand", "left", "", "movra_hand glove payload side does not match the route source side"},
      {"status 3 with no joints", "right", "status3=0", "movra_hand engine reported no joints"},
      {"status 3 twice", "right", "always3", "movra_hand engine step failed (status 3): "},
      {"infinite joint", "right", "inf=r_middle_flex",
       "movra_hand joint r_middle_flex must be finite radians"},
      {"short count", "right", "count=5", "movra_hand engine returned 5 joints, expected 8"},
      {"wrong side", "right", "side=1", "movra_hand engine returned a command for the wrong side"},
      {"pose timestamp", "right", "pose_ts=0.000001",
       "movra_hand skeleton pose timestamp 12.500001 does not match joint timestamp 12.5"},
      {"wrist moved", "right", "pose_wrist=0.001",
       "movra_hand skeleton wrist must be origin with identity orientation"},
      {"zero quaternion", "right", "pose_zero=9",
       "movra_hand skeleton pose node index_tip quaternion must have non-zero norm"},
  };
  // One package serves all rows here, because the faults travel in the frames and not in the
  // package's configuration.
  const auto package = load(testing::stub_nocal_spec());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh engine each: a refresh to no joints leaves the stand-in's own
    // list empty.
    auto made = create(package, "glove.a.right", "hand.skeleton.right");
    ASSERT_TRUE(made.has_value()) << made.error();
    // Set after creation, so the search below covers this one step.
    const auto mark = trace_mark(trace());
    auto output = step(**made, route_frame(c.side, c.directives));
    ASSERT_FALSE(output.has_value());
    EXPECT_TRUE(output.error().starts_with(c.error)) << output.error();
    // The payload's side is compared before the engine is called, so the trace must show no engine
    // step for this row.
    if (c.side == "left") {
      EXPECT_FALSE(traced(trace(), "enter mh_engine_step", mark));
    }
  }
  // A refresh to six names lists six joints and the next step starts with six.
  auto made = create(package, "glove.a.right", "hand.skeleton.right");
  ASSERT_TRUE(made.has_value()) << made.error();
  // The retargeter starts with eight names; the engine asks for six, the names are read again and
  // the step is repeated with room for six. Here the refresh shrinks the list, so it is not only
  // for growing.
  auto grown = step(**made, route_frame("right", "status3=6"));
  ASSERT_TRUE(grown.has_value()) << grown.error();
  EXPECT_EQ(grown->command->at("joints").size(), 6u);
  // Looks past the interface at the stored names: the refresh must change the retargeter itself
  // and not just this one output. The cast throws if the adapter made some other type.
  EXPECT_EQ(dynamic_cast<MovraHandRetargeter&>(**made).joint_names().size(), 6u);
  const auto mark = trace_mark(trace());
  auto next = step(**made, route_frame());
  ASSERT_TRUE(next.has_value()) << next.error();
  // Counts the engine calls of the second step exactly. Had the six names not been kept, the step
  // would call the engine, refresh and call again, giving two.
  int steps = 0;
  const auto lines = read_lines(trace());
  for (std::size_t i = mark; i < lines.size(); ++i)
    steps += lines[i].ends_with("enter mh_engine_step") ? 1 : 0;
  EXPECT_EQ(steps, 1);  // no second call: the buffer already had six
}

TEST_F(HandRetargeterTest, EngineOrderIsNotCommandOrder) {
  // The engine lists "b" first and "a" second, the reverse of byte order, so copying engine order
  // into the command would show at once.
  const auto package =
      load(testing::stub_nocal_spec(),
           {conf_line("joint_count", "2"), conf_line("joint_name.0", "b"), conf_line("joint_name.1", "a")});
  auto made = create(package);
  ASSERT_TRUE(made.has_value()) << made.error();
  auto output = step(**made, route_frame());
  ASSERT_TRUE(output.has_value()) << output.error();
  // Only the first five characters are compared, enough to see which key comes first without
  // fixing the joint values.
  EXPECT_EQ(output->command->at("joints").dump().substr(0, 5), "{\"a\":");
}

// Steps one plain and one calibrated engine of the same package with equal frames, so that any
// difference in the joints comes from the artifact.
TEST_F(HandRetargeterTest, ACalibratedEngineScalesTheJoints) {
  const auto package = load(testing::stub_nocal_spec());
  auto plain = create(package);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  const auto artifact = folder_.path() / "hand_system.yaml";
  {
    // The inner block closes the stream, so the whole file is on disk before the library is asked
    // to read it.
    std::ofstream out(artifact);
    // Both scale entries are 1.5, the one factor this test expects to find in the joint angles.
    out << "hand: stub\nreference_length: 0.08\nraw_scale: 1.5\nscale: 1.5\n"
           "palm_offset_local: [0, 0, 0]\njoints:\n"
        << "  - thumb_flex flex thumb\n  - index_flex flex index\n";
  }
  // stub.nocal requires no artifact, so the calibrated engine is asked for
  // directly.
  const auto& hand = hand_package_of(*package);
  auto calibrated = create_hand_retargeter(package, hand, SourceId::create("glove.a.right").value(),
                                           TargetId::parse("hand.~.right").value(), artifact, std::nullopt);
  ASSERT_TRUE(calibrated.has_value()) << calibrated.error();
  auto a = step(**plain, route_frame());
  auto b = step(**calibrated, route_frame());
  // Both results are checked before either is dereferenced below.
  ASSERT_TRUE(a.has_value() && b.has_value());
  // With the plain joint at 0.4 rad the calibrated one should come out at 0.6. Comparing the two
  // engines keeps the test valid if the frame's angle changes.
  EXPECT_NEAR(b->command->at("joints").at("r_index_flex").get<double>(),
              1.5 * a->command->at("joints").at("r_index_flex").get<double>(), 1e-9);
}

// Sorted "enter"/"exit" spans of `function` in the trace, as (start, end)
// sequence numbers per thread.
std::vector<std::pair<long long, long long>> spans(const fs::path& trace, const std::string& function,
                                                   std::size_t mark = 0) {
  // Spans are added as calls finish, so they come in order of their exit.
  std::vector<std::pair<long long, long long>> out;
  // Start times are kept per thread, so interleaved calls pair up correctly: A enters at 10, B at
  // 12, A exits at 40 and B at 42 give (10, 40) and (12, 42). A call must not be running when the
  // mark is taken, because an exit without its enter would get a start of 0.
  std::map<std::string, long long> open;
  const auto lines = read_lines(trace);
  for (std::size_t i = mark; i < lines.size(); ++i) {
    std::istringstream in(lines[i]);
    // Each loaded copy of the library numbers its own lines: compare the
    // monotonic nanoseconds instead.
    long sequence = 0;
    long long ns = 0;
    std::string thread, what, name;
    in >> sequence >> ns >> thread >> what >> name;
    // Other functions are traced in the same file and are left out before any pairing.
    if (name != function) continue;
    if (what == "enter") open[thread] = ns;
    if (what == "exit") out.emplace_back(open[thread], ns);
  }
  return out;
}

// Compares every pair, so the order of the spans does not matter. The comparison is strict: (0,
// 30) and (30, 60) only touch and do not count, while (0, 30) and (29, 59) do.
bool any_overlap(const std::vector<std::pair<long long, long long>>& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    for (std::size_t j = i + 1; j < s.size(); ++j) {
      if (s[i].first < s[j].second && s[j].first < s[i].second) return true;
    }
  }
  return false;
}

TEST_F(HandRetargeterTest, CreationsNeverOverlapButStepsDo) {
  // The 30 ms delays stretch both calls, so that two running at the same time are very likely to
  // show as overlapping spans.
  const std::vector<std::string> delays = {conf_line("delay_ms.mh_sdk_create_engine", "30"),
                                           conf_line("delay_ms.mh_engine_step", "30")};
  // Two separately loaded packages are used, so the test shows that the set-up lock holds across
  // packages and not just within one.
  const auto first = load(testing::stub_nocal_spec(), delays, "one");
  const auto second = load(testing::stub_nocal_spec(), delays, "two");
  std::unique_ptr<algorithms::Retargeter> made[2];
  {
    // Each thread fills its own element, and both are joined before the array is read. A failed
    // creation makes value() throw inside the thread, which ends the test program.
    std::thread a([&] { made[0] = std::move(create(first).value()); });
    std::thread b([&] { made[1] = std::move(create(second).value()); });
    a.join();
    b.join();
  }
  // Checked first because an empty or single-entry list has no overlap either, and the next line
  // would then pass without proving anything.
  EXPECT_EQ(spans(trace(), "mh_sdk_create_engine").size(), 2u);
  EXPECT_FALSE(any_overlap(spans(trace(), "mh_sdk_create_engine")));
  // Steps take no lock: held 30 ms each on two threads, started together,
  // they overlap unless one ran entirely before the other; try a few times.
  bool overlapped = false;
  // Stops at the first overlap. Even if the threads ran one after the other every time, 20 rounds
  // of two 30 ms steps would add up to little more than a second.
  for (int attempt = 0; attempt < 20 && !overlapped; ++attempt) {
    // A new mark for each round keeps the spans of earlier rounds out of the comparison.
    const auto mark = trace_mark(trace());
    // Each thread steps its own retargeter, so the two share neither names nor buffers. Stepping
    // one instance from both would break its rule of a single stepping thread.
    std::thread a([&] { EXPECT_TRUE(step(*made[0], route_frame()).has_value()); });
    std::thread b([&] { EXPECT_TRUE(step(*made[1], route_frame()).has_value()); });
    a.join();
    b.join();
    overlapped = any_overlap(spans(trace(), "mh_engine_step", mark));
  }
  EXPECT_TRUE(overlapped);
}

}  // namespace
}  // namespace movra::hand
