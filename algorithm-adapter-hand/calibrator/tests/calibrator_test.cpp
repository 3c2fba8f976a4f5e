// The movra_hand calibrator over the stand-in library: creation faults, the
// route check, the per-frame order (conversion, side, mask), the result and
// YAML checks, the data object, a fit that a calibrated retargeter reads
// back, and the set-up lock held through a fit.

#include "algorithm-adapter-hand/calibrator/calibrator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "algorithm-adapter-hand/adapter/adapter.hpp"
#include "algorithm-adapter-hand/adapter/testing/stub_package_fixture.hpp"
#include "algorithm-adapter-hand/retargeter/retargeter.hpp"
#include "algorithm-adapter-hand/testing/glove_frame.hpp"
#include "algorithm-adapter-hand/testing/stub_package.hpp"
#include "algorithms/native_package/loading/loading.hpp"
#include "algorithms/native_package/loading/testing/package_fixtures.hpp"
#include "platform/testing/eventually.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::hand {
namespace {

namespace fs = std::filesystem;
using algorithms::CaptureFrame;
using algorithms::CaptureStageSample;
using testing::conf_line;

// A frame whose local fingertips lie `reach` metres from the wrist along x
// (the stand-in's raw scale is the middle reach over 0.08 m), flexed 0.4 rad.
json::Value frame(const std::string& side = "right", double reach = 0.1) {
  return testing::glove_frame(side, 12.5, {reach, 0, 0});
}

// The same frame with the pinky marked invalid (local mask 0x0f).
json::Value without_pinky(json::Value v) {
  // Only the validity flag changes. The frame still converts and keeps its side, so it gets as far
  // as the mask check and is skipped there.
  v["raw_valid_mask"]["pinky"] = false;
  return v;
}

using movra::platform::testing::read_lines;

// Counts the trace lines from index mark onwards that end with the given text. Matching the end
// passes over the sequence number, time and thread at the start of each line, which vary between
// runs. A mark at or past the end of the trace gives 0.
std::size_t count_since(const fs::path& trace, std::size_t mark, const std::string& what) {
  const auto lines = read_lines(trace);
  std::size_t n = 0;
  for (std::size_t i = mark; i < lines.size(); ++i) n += lines[i].ends_with(what) ? 1 : 0;
  return n;
}

class HandCalibratorTest : public testing::StubPackageTest {
 protected:
  HandCalibratorTest() : StubPackageTest("hand-calibrator") {}
  std::size_t mark() const { return read_lines(trace()).size(); }

  // Hides the base class's load to put the conf lines first, since they are what these tests vary.
  // The default spec has a calibration manifest, which create needs.
  std::shared_ptr<const algorithms::LoadedNativePackage> load(
      std::vector<std::string> conf = {}, const std::string& folder = "pkg",
      testing::StubPackageSpec recipe = testing::stub_hand_spec()) {
    return StubPackageTest::load(std::move(recipe), std::move(conf), folder);
  }

  // Returns the first calibration manifest, as a reference into the package, so the package must
  // outlive its use. A package without one is a mistake in the test and throws.
  static const algorithms::CalibrationManifest& calibration_manifest(
      const algorithms::LoadedNativePackage& package) {
    for (const auto& manifest : package.manifests()) {
      if (const auto* calibration = std::get_if<algorithms::CalibrationManifest>(&manifest.value))
        return *calibration;
    }
    throw std::logic_error("no calibration manifest");
  }

  // Goes through the adapter that loaded the package, as a real caller would. A "~" marks an
  // absent part, so "hand.~.right" has no name and the side right. Ids that do not parse throw at
  // value(), so a refusal returned from here is the adapter's own.
  std::expected<std::unique_ptr<algorithms::Calibrator>, std::string> create(
      const std::shared_ptr<const algorithms::LoadedNativePackage>& package,
      const std::string& source = "glove.a.right", const std::string& target = "hand.~.right") {
    auto made = package->adapter().create_calibrator(package, SourceId::create(source).value(),
                                                     TargetId::parse(target).value(),
                                                     calibration_manifest(*package), nullptr);
    if (!made) return std::unexpected(made.error().message);
    return std::move(*made);
  }

  // The source is fixed and only the target varies, which is enough to break the route. The error
  // kind is checked here once for every failing case, leaving the tests to compare only the
  // message.
  static std::expected<algorithms::CalibrationOutcome, std::string> calibrate(
      algorithms::Calibrator& calibrator, const std::vector<CaptureStageSample>& samples,
      const std::string& target = "hand.~.right") {
    auto outcome = calibrator.calibrate(samples, SourceId::create("glove.a.right").value(),
                                        TargetId::parse(target).value());
    if (!outcome) {
      EXPECT_EQ(outcome.error().kind, algorithms::CalibrationExecutionError::Kind::AlgorithmFailed);
      return std::unexpected(outcome.error().message);
    }
    return std::move(*outcome);
  }

  // Puts all payloads into one stage named open_hand. The time is advanced before it is stored, so
  // the frames carry 0.01, 0.02, 0.03 and so on, strictly increasing.
  static std::vector<CaptureStageSample> open_hand(std::vector<json::Value> payloads) {
    CaptureStageSample sample{"open_hand", {}};
    double t = 0;
    for (auto& payload : payloads) sample.frames.push_back(CaptureFrame{std::move(payload), t += 0.01});
    return {std::move(sample)};
  }
};

TEST_F(HandCalibratorTest, CreationRefusesEachFaultWithItsText) {
  struct Case {
    const char* name;
    std::vector<std::string> conf;
    std::string source;
    std::string target;
    const char* error;
  };
  // The first four cases are refused by the route check, before the library is asked for anything.
  // The last two come from the library. The final case needs status 0 as well as a null handle,
  // because a failing status would be reported before the null check is reached.
  const std::vector<Case> cases = {
      {"unsided source",
       {},
       "glove.a.~",
       "hand.~.right",
       "movra_hand calibration requires a resolved physical glove source side"},
      {"another target type",
       {},
       "glove.a.right",
       "arm.~.right",
       "movra_hand calibration target must have type hand"},
      {"unsided target", {}, "glove.a.right", "hand.~.~", "movra_hand calibration target requires a side"},
      {"capital side", {}, "glove.a.right", "hand.~.Left", "unsupported movra_hand target side: Left"},
      {"creation fails",
       {conf_line("sdk_create_calibrator", "fail")},
       "glove.a.right",
       "hand.~.right",
       "movra_hand calibrator creation failed (status 4): stub calibrator creation failure requested"},
      {"null with success",
       {conf_line("sdk_create_calibrator", "null"), conf_line("sdk_create_calibrator.status", "0")},
       "glove.a.right",
       "hand.~.right",
       "movra_hand calibrator creation returned null with success status"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own folder, pkg0, pkg1 and so on, so the conf lines of one case cannot
    // affect the next.
    const auto package = load(c.conf, "pkg" + std::to_string(index++));
    ASSERT_TRUE(package);
    auto made = create(package, c.source, c.target);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), c.error);
  }
  // The control case: the default route on an unmodified package succeeds, so the refusals above
  // are due to what each case changed.
  EXPECT_TRUE(create(load({}, "source")).has_value());
}

TEST_F(HandCalibratorTest, CalibrateChecksTheRouteStagesAndFrames) {
  // The stand-in's fit wants three frames of open_hand.
  const auto package = load({conf_line("fit_needs", "open_hand:3")});
  // The field added is the number of native add-frame calls expected before the error. It shows
  // where in the sequence the calibration stopped, which the message alone does not prove.
  struct Case {
    const char* name;
    std::vector<CaptureStageSample> samples;
    std::string target;
    const char* error;
    std::size_t added;
  };
  // The infinite value is set on the JSON directly, so the frame is otherwise complete and for the
  // right side.
  json::Value bad_root = frame();
  bad_root["root_pose"]["position"][0] = std::numeric_limits<double>::infinity();
  std::vector<Case> cases;
  // Both route cases hold a usable frame, yet 0 are added, because the route is compared before
  // any frame is looked at. The second differs from the creation route only in having a name.
  cases.push_back({"other side's target", open_hand({frame()}), "hand.~.left",
                   "movra_hand calibrator route does not match its creation route", 0});
  cases.push_back({"named target", open_hand({frame()}), "hand.x.right",
                   "movra_hand calibrator route does not match its creation route", 0});
  // The stage has no frames, so the refusal can come only from the check made once per stage.
  cases.push_back({"empty stage id",
                   {CaptureStageSample{"", {}}},
                   "hand.~.right",
                   "movra_hand calibration stage id must not be empty",
                   0});
  // The first frame is complete and for the right hand, so it is added, which gives the count of
  // 1. The second is left-handed and lacks a pinky; the side is checked before the mask, so it is
  // an error and is not skipped.
  cases.push_back({"other hand under a skipping mask", open_hand({frame(), without_pinky(frame("left"))}),
                   "hand.~.right", "movra_hand glove payload side does not match the calibration source side",
                   1});
  // Skipping every frame is no error in itself. The fit is still called, and its complaint about 0
  // frames out of 3 is what the caller sees.
  cases.push_back({"all skipped", open_hand({without_pinky(frame()), without_pinky(frame())}), "hand.~.right",
                   "movra_hand calibrator fit failed (status 5): stage open_hand has 0 frames, needs 3", 0});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new calibrator for each case keeps the frames added by one from counting towards the fit
    // of another.
    auto made = create(package);
    ASSERT_TRUE(made.has_value()) << made.error();
    // Taken after creation, so only calls made during the calibration are counted.
    const auto start = mark();
    auto outcome = calibrate(**made, c.samples, c.target);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_EQ(count_since(trace(), start, "enter mh_calibrator_add_frame"), c.added);
    if (std::string_view(c.name) == "all skipped") {
      EXPECT_EQ(count_since(trace(), start, "enter mh_calibrator_fit"), 1u);
    }
  }
  {
    // The conversion's message reaches the caller unchanged and names the exact component that was
    // not finite.
    SCOPED_TRACE("non-finite root pose");
    auto made = create(package);
    ASSERT_TRUE(made.has_value());
    auto outcome = calibrate(**made, open_hand({bad_root}));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "movra_hand root_pose.position[0] must be finite");
  }
  // Four frames, the pinky of one marked invalid: three are added.
  auto made = create(package);
  ASSERT_TRUE(made.has_value());
  const auto start = mark();
  // The three complete frames meet the required three exactly, so the fit would fail if one more
  // were dropped. The count of 3 below shows that the incomplete frame was not added.
  auto outcome = calibrate(**made, open_hand({frame(), without_pinky(frame()), frame(), frame()}));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(count_since(trace(), start, "enter mh_calibrator_add_frame"), 3u);
  EXPECT_EQ(outcome->artifact.path(), "artifacts/hand_system.yaml");
  EXPECT_EQ(outcome->artifact.media_type(), "application/yaml");
  EXPECT_EQ(outcome->artifact.encoding(), "utf-8");
  // The frames reach 0.1 m, and 0.1 / 0.08 = 1.25. The same scale has to appear both in the YAML
  // text and in the data object.
  EXPECT_NE(outcome->artifact.bytes().find("scale: 1.25"), std::string::npos) << outcome->artifact.bytes();
  EXPECT_NEAR(outcome->data.at("scale").get<double>(), 1.25, 1e-12);
}

// Creation and the frames are valid in every case, so each failure arises at the fit or after it.
// Only a prefix is compared, because some messages end in detail that the test does not fix.
TEST_F(HandCalibratorTest, ResultAndYamlFaults) {
  struct Case {
    const char* name;
    std::vector<std::string> conf;
    const char* error;  // a prefix
  };
  // The two NaN cases cover a single number and a member of the palm array, so the finite check
  // must look at both kinds of field. The empty and the null YAML share one text because one
  // condition refuses both.
  const std::vector<Case> cases = {
      {"short result",
       {conf_line("result_struct_size", "40")},
       "movra_hand calibrator result has an invalid ABI header"},
      {"result abi",
       {conf_line("result_abi_version", "3")},
       "movra_hand calibrator result has an invalid ABI header"},
      {"NaN scale", {conf_line("result_nan", "scale")}, "movra_hand calibrator result values must be finite"},
      {"NaN palm",
       {conf_line("result_nan", "palm_offset_local")},
       "movra_hand calibrator result values must be finite"},
      {"empty YAML",
       {conf_line("yaml", "empty")},
       "movra_hand calibrator YAML returned an empty borrowed view"},
      {"null YAML",
       {conf_line("yaml", "null")},
       "movra_hand calibrator YAML returned an empty borrowed view"},
      {"invalid YAML", {conf_line("yaml", "invalid")}, "movra_hand calibrator YAML is not UTF-8: "},
      {"failing YAML", {conf_line("yaml", "fail")}, "movra_hand calibrator YAML failed (status "},
      {"failing fit",
       {conf_line("fit", "fail")},
       "movra_hand calibrator fit failed (status 4): stub fit failure requested"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto package = load(c.conf, "pkg" + std::to_string(index++));
    auto made = create(package);
    ASSERT_TRUE(made.has_value()) << made.error();
    // Three complete frames are enough for this spec without extra conf lines, as a later test
    // shows, so the conf line of each case is what makes it fail.
    auto outcome = calibrate(**made, open_hand({frame(), frame(), frame()}));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().starts_with(c.error)) << outcome.error();
  }
  // The displayed form of every failure.
  EXPECT_EQ((algorithms::CalibrationExecutionError{
                 algorithms::CalibrationExecutionError::Kind::AlgorithmFailed, "x"})
                .text(),
            "calibration algorithm failed: x");
}

// The function sets raw_scale first and the palm offset last, yet the dump begins with
// palm_offset_local, so the order comes from the value type. Whole numbers such as 1.0 keep their
// decimal point.
TEST(HandCalibrationDataTest, MembersInByteOrder) {
  MhCalibrationResult result{};
  result.raw_scale = 1.1;
  result.scale = 1.0;
  result.palm_offset_local[0] = 0.01;
  result.palm_offset_local[1] = 0.0;
  result.palm_offset_local[2] = -0.02;
  EXPECT_EQ(hand_calibration_data(result).dump(),
            R"({"palm_offset_local":[0.01,0.0,-0.02],"raw_scale":1.1,"scale":1.0})");
}

// Closes the loop between the two halves: the bytes produced by a fit are written to disk and read
// back by an engine, whose output must show the fitted scale.
TEST_F(HandCalibratorTest, AFittedArtifactCalibratesARetargeter) {
  const auto package = load();
  auto made = create(package);
  ASSERT_TRUE(made.has_value()) << made.error();
  auto outcome = calibrate(**made, open_hand({frame(), frame(), frame()}));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  const fs::path file = folder_.path() / "hand_system.yaml";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the retargeter opens it. Binary mode keeps the bytes exactly as the artifact holds
  // them.
  std::ofstream(file, std::ios::binary) << outcome->artifact.bytes();

  // The retargeters are created directly and not through the adapter. This package has calibration
  // stages, so the adapter would refuse the uncalibrated one for lack of an artifact.
  const auto& hand = hand_package_of(*package);
  const auto source = SourceId::create("glove.a.right").value();
  const auto target = TargetId::parse("hand.~.right").value();
  auto plain = create_hand_retargeter(package, hand, source, target, std::nullopt, std::nullopt);
  auto calibrated = create_hand_retargeter(package, hand, source, target, file, std::nullopt);
  ASSERT_TRUE(plain.has_value() && calibrated.has_value());
  const algorithms::RetargetingStepContext context{source.text(), target, nullptr, {}};
  auto a = (*plain)->step(frame(), context);
  auto b = (*calibrated)->step(frame(), context);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Both engines get the same frame, so the artifact is the only difference between them. The
  // joint must grow by the fitted scale of 0.1 / 0.08 = 1.25.
  EXPECT_NEAR(b->command->at("joints").at("r_index_flex").get<double>(),
              1.25 * a->command->at("joints").at("r_index_flex").get<double>(), 1e-9);
}

TEST_F(HandCalibratorTest, AFitHoldsTheSetupLockAgainstEngineCreation) {
  // The delays make a missing lock visible: three creations of about 10 ms each would fit well
  // inside a fit of 200 ms. Two separate packages are used because the lock covers the whole
  // process and not just one package.
  const auto fitting = load({conf_line("delay_ms.mh_calibrator_fit", "200")}, "fit");
  // The spec without calibration lets the adapter create retargeters with a null artifact.
  const auto other =
      load({conf_line("delay_ms.mh_sdk_create_engine", "10")}, "other", testing::stub_nocal_spec());
  auto made = create(fitting);
  ASSERT_TRUE(made.has_value());
  const auto start = mark();
  // The fit runs on its own thread so that this one can try to create engines meanwhile. The
  // lambda borrows locals of the test, so the thread has to be joined before they go away.
  std::thread fit([&] {
    EXPECT_TRUE(calibrate(**made, open_hand({frame(), frame(), frame()})).has_value());
  });
  // Create engines once the fit is under way, so without the lock they
  // would run inside it.
  EXPECT_TRUE(platform::testing::eventually(
      [&] { return count_since(trace(), start, "enter mh_calibrator_fit") == 1; }));
  std::unique_ptr<algorithms::Retargeter> retargeters[3];
  for (auto& r : retargeters) {
    auto created = other->adapter().create_retargeter(
        other, SourceId::create("glove.a.right").value(), TargetId::parse("hand.~.right").value(),
        std::get<algorithms::RetargetingManifest>(other->manifests().front().value), nullptr, nullptr);
    ASSERT_TRUE(created.has_value()) << created.error().message;
    r = std::move(*created);
  }
  fit.join();
  // (enter, exit) nanoseconds of each function.
  std::vector<std::pair<long long, long long>> fits, creations;
  // Holds the latest enter time by function name. One slot for each name is enough: there is a
  // single fit, and the creations run one after another on the test's thread, so no function
  // overlaps itself.
  std::map<std::string, long long> open;
  for (const auto& line : read_lines(trace())) {
    std::istringstream in(line);
    long sequence = 0;
    long long ns = 0;
    std::string thread, what, name;
    in >> sequence >> ns >> thread >> what >> name;
    // Other traced calls are ignored, since only these two functions are compared.
    if (name != "mh_calibrator_fit" && name != "mh_sdk_create_engine") continue;
    if (what == "enter") open[name] = ns;
    // An exit closes the interval opened by the last enter of the same function and files it under
    // the fit or the creations.
    if (what == "exit") (name == "mh_calibrator_fit" ? fits : creations).emplace_back(open[name], ns);
  }
  // The counts are checked first, because the loop below would pass without comparing anything if
  // the trace held no creations.
  ASSERT_EQ(fits.size(), 1u);
  ASSERT_EQ(creations.size(), 3u);
  for (const auto& creation : creations) {
    // Two intervals overlap when each starts before the other ends. With a fit from 0 to 200, a
    // creation from 50 to 60 gives 50 < 200 and 0 < 60, which fails the test. One from 210 to 220
    // gives 210 < 200, which is false, so it passes.
    EXPECT_FALSE(creation.first < fits[0].second && fits[0].first < creation.second);
  }
}

}  // namespace
}  // namespace movra::hand
