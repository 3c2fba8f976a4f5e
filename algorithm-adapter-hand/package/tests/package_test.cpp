// Loading movra_hand packages from stand-in libraries: symbols, ABI,
// manifests, hand resource and SDK creation; native texts and failures; the
// SDK lock; dropping a package.

#include "algorithm-adapter-hand/package/package.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "algorithm-adapter-hand/package/testing/package_access.hpp"
#include "algorithm-adapter-hand/testing/stub_package.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::hand {
namespace {

namespace fs = std::filesystem;
using testing::conf_line;
using testing::conf_null;
using testing::StubPackageSpec;
using testing::StubVariant;

// Each test has its own folder and trace file, where the stub libraries log their events. Counts
// therefore add up over all loads within one test and start from nothing in the next.
class HandPackageTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("MH_STUB_TRACE", trace().c_str(), 1); }
  void TearDown() override { ::unsetenv("MH_STUB_TRACE"); }
  fs::path trace() const { return folder_.path() / "trace.log"; }

  // Members are destroyed in reverse order, so the package goes before the library whose code its
  // destructor calls. Swapping the two would call mh_sdk_destroy in an unloaded library.
  struct Loaded {
    platform::DynamicLibrary library;
    std::expected<std::unique_ptr<MovraHandPackage>, std::string> package;
  };
  // Writes the package and loads it under a descriptor of `minor`.
  std::unique_ptr<Loaded> load(StubPackageSpec recipe, std::uint32_t descriptor_minor = 0) {
    // The counter gives each load a folder of its own, pkg0, pkg1 and so on, so that no package
    // shares a library file with one that is still loaded.
    const auto pkg = testing::make_stub_package(folder_.path() / ("pkg" + std::to_string(count_++)), recipe);
    auto library = platform::DynamicLibrary::open(pkg.library);
    EXPECT_TRUE(library.has_value());
    algorithms::ValidatedNativePackage descriptor{
        pkg.root,
        recipe.package_id,
        recipe.package_version,
        recipe.platform,
        recipe.architecture,
        *algorithms::AbiIdentity::create("movra_hand", 2, descriptor_minor),
        pkg.library,
        pkg.resource_root};
    auto package = MovraHandPackage::load(descriptor, *library);
    return std::make_unique<Loaded>(Loaded{std::move(*library), std::move(package)});
  }
  // Loads a package that should be refused and returns its error. The library is unloaded on
  // return, so the caller can count unload events. An unexpected success gives an empty text,
  // which fails the caller's comparison as well.
  std::string load_error(StubPackageSpec recipe) {
    auto loaded = load(std::move(recipe));
    EXPECT_FALSE(loaded->package.has_value());
    return loaded->package ? std::string() : loaded->package.error();
  }
  int trace_count(const std::string& event) const {
    std::ifstream in(trace());
    int n = 0;
    // The comparison adds 1 or 0. A line matches by its end, with a space before the event, so
    // whatever comes earlier on the line is ignored. A missing trace file counts as 0.
    for (std::string line; std::getline(in, line);) n += line.ends_with(" " + event);
    return n;
  }

  platform::testing::TemporaryFolder folder_{"hand-package"};
  int count_ = 0;
};

// The usual stub recipe with its conf lines replaced and, where asked, another set of exported
// symbols.
StubPackageSpec with_conf(std::vector<std::string> conf, StubVariant variant = StubVariant::Full) {
  auto recipe = testing::stub_hand_spec();
  recipe.variant = variant;
  recipe.conf = std::move(conf);
  return recipe;
}

TEST_F(HandPackageTest, VariantsLoadOrAreRefusedForTheirSymbols) {
  auto partial = with_conf({}, StubVariant::PartialPose);
  EXPECT_EQ(load_error(partial), "movra_hand skeleton pose symbols must be exported together");
  const std::string missing = load_error(with_conf({}, StubVariant::MissingYaml));
  // Only the start is fixed, as the rest is the loader's own text.
  EXPECT_TRUE(missing.starts_with("required native symbol mh_calibrator_result_yaml is unavailable: "))
      << missing;
  // The first mention of the symbol starts at index 23, so a search from 60 can only find a second
  // one, in the loader text that begins at 65.
  EXPECT_NE(missing.find("mh_calibrator_result_yaml", 60), std::string::npos) << missing;

  // Having no pose symbols at all is valid, unlike the partial set above.
  auto nopose = load(with_conf({}, StubVariant::NoPose));
  ASSERT_TRUE(nopose->package.has_value()) << nopose->package.error();
  EXPECT_FALSE((*nopose->package)->symbols().has_pose_symbols());
  auto full = load(with_conf({}));
  ASSERT_TRUE(full->package.has_value()) << full->package.error();
  const auto& package = **full->package;
  EXPECT_TRUE(package.symbols().has_pose_symbols());
  EXPECT_EQ(package.hand_resource(), "stub");
  EXPECT_EQ(package.abi_identity().text(), "movra_hand 2.0");
  ASSERT_EQ(package.algorithm_manifests().size(), 2u);
  EXPECT_EQ(package.algorithm_manifests()[0].id(), "stub.hand.retarget");
  EXPECT_EQ(package.algorithm_manifests()[1].id(), "stub.hand.calibrate");
}

// One library reporting 2.1 meets two descriptors: 2.0 refuses it and 2.1 accepts it.
TEST_F(HandPackageTest, ReportedAbiMustEqualTheDescriptors) {
  const auto recipe = with_conf({conf_line("abi_minor", "1")});
  auto older = load(recipe, 0);
  ASSERT_FALSE(older->package.has_value());
  EXPECT_EQ(older->package.error(),
            "movra_hand library reported ABI movra_hand 2.1, expected movra_hand 2.0");
  EXPECT_TRUE(load(recipe, 1)->package.has_value());
}

TEST_F(HandPackageTest, ManifestFaultsEachHaveTheirTextRetargetingFirst) {
  const std::string retargeting = testing::retargeting_manifest_text("r", "stub");
  const std::string calibration = testing::calibration_manifest_text("c", true);
  struct Case {
    std::vector<std::string> conf;
    std::string prefix;
  };
  // The first row breaks both manifests, and the retargeting fault must win. The row with byte
  // 0xFF expects index 14, since the text up to the opening quote of the value takes bytes 0 to 8
  // and "retar" takes 9 to 13. The fifth row swaps two valid manifests, which only the kind check
  // can catch.
  const Case cases[] = {
      {{conf_null("retargeting_manifest"), conf_null("calibration_manifest")},
       "movra_hand retargeting manifest returned null"},
      {{conf_line("retargeting_manifest", "{\"kind\":\"retar\xff\"}")},
       "movra_hand retargeting manifest is not UTF-8: invalid utf-8 sequence of 1 bytes from index 14"},
      {{conf_line("retargeting_manifest", "{kind")}, "invalid movra_hand retargeting manifest JSON: "},
      {{conf_line("retargeting_manifest", "{\"kind\":\"other\"}")},
       "invalid movra_hand retargeting manifest: manifest kind is invalid"},
      {{conf_line("retargeting_manifest", calibration), conf_line("calibration_manifest", retargeting)},
       "invalid movra_hand retargeting manifest: expected kind retargeting, got calibration"},
      {{conf_null("calibration_manifest")}, "movra_hand calibration manifest returned null"},
      {{conf_line("calibration_manifest", "[1,")}, "invalid movra_hand calibration manifest JSON: "},
      {{conf_line("calibration_manifest", retargeting)},
       "invalid movra_hand calibration manifest: expected kind calibration, got retargeting"},
  };
  for (const auto& c : cases) {
    const std::string error = load_error(with_conf(c.conf));
    // Prefixes are compared because the JSON faults go on with the parser's own message.
    EXPECT_TRUE(error.starts_with(c.prefix)) << error << "\nexpected " << c.prefix;
  }
}

TEST_F(HandPackageTest, OneHandResourceFromTheRetargetingTargets) {
  const auto targets = [](const std::string& entries) {
    return conf_line("retargeting_manifest",
                     R"({"kind":"retargeting","id":"r","supported_targets":[)" + entries + "]}");
  };
  // The names go in as b, a and come back sorted.
  EXPECT_EQ(load_error(with_conf({targets(R"({"kind":"hand","name":"b"},{"kind":"hand","name":"a"})")})),
            "movra_hand package has ambiguous internal hand resources: a, b");
  // A target without a name adds nothing, so two of them leave no candidate.
  EXPECT_EQ(load_error(with_conf({targets(R"({"kind":"hand"},{"kind":"hand","side":"left"})")})),
            "movra_hand package is missing internal hand resource");
  // The same name twice is one resource, even under another kind.
  auto twice = load(
      with_conf({targets(R"({"kind":"hand","name":"stub","side":"left"},{"kind":"arm","name":"stub"})")}));
  ASSERT_TRUE(twice->package.has_value()) << twice->package.error();
  EXPECT_EQ((*twice->package)->hand_resource(), "stub");
}

TEST_F(HandPackageTest, SdkCreationFailures) {
  // The stub gives a null handle with status 0: the null alone must fail the load, and there is
  // nothing to destroy.
  EXPECT_EQ(load_error(with_conf({conf_line("sdk_create", "null")})),
            "movra_hand SDK creation returned null (status 0): stub sdk creation failure requested");
  EXPECT_EQ(trace_count("enter mh_sdk_destroy"), 0);
  // Here the status fails although a handle was made, so one destroy must follow. The total is 1
  // because the load before it added none.
  EXPECT_EQ(
      load_error(with_conf({conf_line("sdk_create", "fail_handle")})),
      "movra_hand SDK creation failed (status 4): stub sdk creation failure requested after the handle was "
      "made");
  EXPECT_EQ(trace_count("enter mh_sdk_destroy"), 1);
  EXPECT_EQ(trace_count("unload live=0"), 2);  // nothing was left alive in either copy
}

TEST_F(HandPackageTest, NativeErrorDetailFallsThroughToTheStatusText) {
  // Status 4 has a readable text, 5 an empty one, 6 a null one, and 7 one that is not UTF-8, as
  // 0xC3 needs a continuation byte and "(" is not one.
  auto loaded = load(with_conf({conf_line("status_text.4", "bad thing"), conf_line("status_text.5", ""),
                                conf_null("status_text.6"), conf_line("status_text.7", "\xc3(")}));
  ASSERT_TRUE(loaded->package.has_value());
  const auto& symbols = (*loaded->package)->symbols();
  // A readable last error wins; the empty, null and non-UTF-8 ones after it fall through to the
  // status text.
  EXPECT_EQ(format_native_error(symbols, 4, "engine broke", "ctx"), "ctx (status 4): engine broke");
  EXPECT_EQ(format_native_error(symbols, 4, "", "ctx"), "ctx (status 4): bad thing");
  EXPECT_EQ(format_native_error(symbols, 4, nullptr, "ctx"), "ctx (status 4): bad thing");
  EXPECT_EQ(format_native_error(symbols, 4, "\xff", "ctx"), "ctx (status 4): bad thing");
  // An empty status text is still taken, so the message ends after the colon. A null or unreadable
  // one gives the fallback wording instead.
  EXPECT_EQ(format_native_error(symbols, 5, "", "ctx"), "ctx (status 5): ");
  EXPECT_EQ(format_native_error(symbols, 6, nullptr, "ctx"), "ctx (status 6): unknown native error");
  EXPECT_EQ(format_native_error(symbols, -7, "\xff", "ctx"), "ctx (status -7): unknown status");
  EXPECT_EQ(format_native_error(symbols, 7, "\xff", "ctx"), "ctx (status 7): unknown native error");
  // The library's text is outside text: its first 64 bytes, escaped, then
  // its length, however long it is.
  const std::string huge = "line\n" + std::string(100 * 1000, 'x');
  // The 64 bytes kept are the 5 of the first line with its newline and 59 of the x's; the newline
  // counts as one byte though it is escaped to two characters. The length is 5 + 100000.
  EXPECT_EQ(format_native_error(symbols, 4, huge.c_str(), "ctx"),
            "ctx (status 4): line\\n" + std::string(59, 'x') + "\xE2\x80\xA6 (100005 bytes)");
  EXPECT_EQ(read_native_string("ok", "label"), "ok");
  EXPECT_EQ(read_native_string(nullptr, "label").error(), "label returned null");
  // 0xE2 opens a three-byte sequence at index 1, but the text ends after two of its bytes.
  EXPECT_EQ(read_native_string("a\xe2\x82", "label").error(),
            "label is not UTF-8: incomplete utf-8 byte sequence from index 1");
}

TEST_F(HandPackageTest, SdkCreationsUnderTheLockReportTheSdkError) {
  auto loaded = load(with_conf({conf_line("sdk_create_calibrator", "fail")}));
  ASSERT_TRUE(loaded->package.has_value());
  const auto& package = **loaded->package;
  MhEngine* engine = nullptr;
  // The views passed below point into this string, so it must live unchanged through the calls.
  const std::string hand = package.hand_resource();
  ASSERT_TRUE(package.sdk_create_engine({hand.data(), hand.size()}, {nullptr, 0}, &engine).has_value());
  ASSERT_NE(engine, nullptr);
  package.symbols().engine_destroy(engine);
  // The library does not know this hand; the text after the colon shows that the SDK's last error
  // reached the message.
  auto missing = package.sdk_create_engine({"nohand", 6}, {nullptr, 0}, &engine);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("movra_hand engine creation failed (status 4): hand resource "))
      << missing.error();
  MhCalibrator* calibrator = nullptr;
  EXPECT_EQ(package.sdk_create_calibrator({hand.data(), hand.size()}, {nullptr, 0}, &calibrator).error(),
            "movra_hand calibrator creation failed (status 4): stub calibrator creation failure requested");
  EXPECT_EQ(calibrator, nullptr);
}

TEST_F(HandPackageTest, DroppingAPackageWithAPoisonedLockDestroysTheSdkOnce) {
  auto loaded = load(with_conf({}));
  ASSERT_TRUE(loaded->package.has_value());
  // From here on an ordinary lock() on the SDK handle throws, while the destructor's
  // lock_ignoring_poison() still gets through.
  MovraHandPackageTestAccess::poison_sdk_lock(**loaded->package);
  ASSERT_TRUE(MovraHandPackageTestAccess::sdk_lock_poisoned(**loaded->package));
  MhEngine* engine = nullptr;
  try {
    (void)(*loaded->package)->sdk_create_engine({"stub", 4}, {nullptr, 0}, &engine);
    FAIL() << "a poisoned SDK lock let a creation through";
  } catch (const InvariantFailure& failure) {
    EXPECT_STREQ(failure.what(), "movra_hand SDK lock poisoned");
  }
  // The package is dropped while its library is still open, so the single destroy can be counted
  // first. Only then is the library closed, and live=0 in its unload line shows that no object was
  // left behind.
  loaded->package->reset();
  EXPECT_EQ(trace_count("enter mh_sdk_destroy"), 1);
  loaded->library.close();
  EXPECT_EQ(trace_count("unload live=0"), 1);
}

}  // namespace
}  // namespace movra::hand
