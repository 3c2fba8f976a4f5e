// The skeleton package loaded from stand-in package folders through the test
// adapter, and the routes of configurations of several gloves over it, with
// bone configuration files on a temporary data root.

#include "algorithms/module/builtin_skeleton/builtin_skeleton.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "algorithm-adapter-hand/testing/stub_package.hpp"
#include "algorithms/native_package/loading/testing/scripted_adapter.hpp"
#include "core/json/reader.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::algorithms {
namespace {

namespace fs = std::filesystem;

// Made by hand, so the checks before the builder are seen on their own.
std::expected<RetargetingBinding, std::string> plain_binding(const SourceId& source, const TargetId& target,
                                                             const ResolvedNativePackage& package,
                                                             const BoneConfiguration& bones) {
  // This builder never refuses, so when a test uses it, an unavailable route got its reason from a
  // check made before the builder was called. The trailing false is the pass-through flag the
  // first test reads back.
  return RetargetingBinding{BindingNotRequired{},     source.text(), target,
                            capabilities_of(package), bones,         false};
}

// Holds what the build contexts refer to. Both context structs keep references to these members or
// to a caller's configuration, so they are built in the call itself and never kept.
class BuiltinSkeletonTest : public ::testing::Test {
 protected:
  BuiltinSkeletonTest() : folder_("builtin-skeleton"), extensions_(TypedRegistry::create("extension")) {
    EXPECT_TRUE(register_native_abi_adapter(
        adapters_, std::make_shared<testing::ScriptedAdapter>(testing::StandInLoad{})));
  }

  // The name becomes a folder under the temporary root, so each recipe within one test needs its
  // own name.
  fs::path package(const std::string& name, hand::testing::StubPackageSpec recipe) {
    return hand::testing::make_stub_package(folder_.path() / name, recipe).root;
  }
  BuiltinSkeletonPackage load(std::optional<fs::path> path) {
    return load_builtin_skeleton_package({adapters_, std::move(path)});
  }
  // Folds success into the text "<loaded>", so one string comparison covers both outcomes and a
  // package that loads unexpectedly shows up in the failure output.
  static std::string reason_of(const BuiltinSkeletonPackage& loaded) {
    return loaded ? std::string("<loaded>") : loaded.error();
  }

  // Every device gets a connection, which routes never read.
  MovraConfig config(std::string_view devices) {
    std::string text(devices);
    // Finds devices by the exact text of an opening brace followed by "type", so a device literal
    // must start with that member and have no space before it.
    for (auto at = text.find("{\"type\""); at != std::string::npos; at = text.find("{\"type\"", at + 1)) {
      // Turns {"type":"glove"} into {"connection":{"kind":"simulated"},"type":"glove"}. The
      // inserted object starts with "kind", so the search that resumes one character later cannot
      // match it and loop.
      text.insert(at + 1, R"("connection":{"kind":"simulated"},)");
    }
    auto value = json::parse("{\"targets\":[],\"devices\":" + text + "}");
    EXPECT_TRUE(value.has_value());
    auto read = MovraConfig::from_value(*value);
    EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().message());
    // Falls back to an empty configuration after a failed read, so the expectation above reports
    // the error and the test carries on without dereferencing a missing value.
    MovraConfig result = read.value_or(MovraConfig{});
    // The folder is only named here, not created. Unless a test writes bone files below it, the
    // sides resolve to the default bone configuration.
    result.data_root = folder_.path() / "home";
    return result;
  }
  std::vector<BuiltinSkeletonRoute> routes(const BuiltinSkeletonPackage& loaded, const MovraConfig& cfg,
                                           RetargetingBindingBuilder builder = plain_binding) {
    return resolve_builtin_skeleton_routes(loaded, {cfg, extensions_, algorithms_, std::move(builder)});
  }

  // Declared first and so destroyed last: the folder is still there while the adapters and the
  // registry are torn down.
  platform::testing::TemporaryFolder folder_;
  NativeAbiAdapterList adapters_;
  // No test registers anything here, which is what makes a source pattern with fields fail for
  // want of a matcher.
  TypedRegistry extensions_;
  AlgorithmsConfig algorithms_{};
};

// Four entries that give two routes: c is disabled and d has the type "Glove", which differs in
// case. Index 0 is therefore a on the left and index 1 is b on the right, and later tests rely on
// these positions.
constexpr std::string_view kGloves = R"([
  {"type":"glove","name":"a","side":"left","source":"glove.a.left"},
  {"type":"glove","name":"b","side":"right","source":"glove.b.right"},
  {"type":"glove","name":"c","side":"left","source":"glove.c.left","enabled":false},
  {"type":"Glove","name":"d","side":"left","source":"glove.d.left"}
])";

TEST_F(BuiltinSkeletonTest, TheFixtureGivesAvailableRoutesToTheSidedEnabledGloves) {
  const auto loaded = load(package("skeleton", hand::testing::builtin_skeleton_spec()));
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->package->descriptor().package_id, kBuiltinSkeletonPackageId);
  // A package loaded straight from a folder has no store lease, so it carries no runtime package.
  EXPECT_FALSE(loaded->package->runtime_package().has_value());

  const auto result = routes(loaded, config(kGloves));
  ASSERT_EQ(result.size(), 2U);
  EXPECT_EQ(result[0].source, "glove.a.left");
  EXPECT_EQ(result[0].target.text(), "hand.skeleton.left");
  EXPECT_EQ(result[1].target.text(), "hand.skeleton.right");
  for (const auto& route : result) {
    ASSERT_TRUE(route.available()) << *route.reason();
    const RetargetingBinding& binding = *route.binding();
    EXPECT_EQ(binding.source, route.source);
    EXPECT_EQ(binding.target, route.target);
    EXPECT_FALSE(binding.pass_through);
    ASSERT_TRUE(binding.capabilities.has_value());
    // The binding must hold the very package that was loaded, not a second load of the same
    // folder.
    EXPECT_EQ(binding.capabilities->package, loaded->package);
    ASSERT_TRUE(binding.bone_configuration.has_value());
    // No bone file exists under the data root in this test, so the default configuration is
    // expected on both sides.
    EXPECT_TRUE(binding.bone_configuration->is_default());
  }
}

TEST_F(BuiltinSkeletonTest, TheStandardBuilderBindsWithTheCalibrationStillMissing) {
  const auto loaded = load(package("skeleton", hand::testing::builtin_skeleton_spec()));
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // The empty first member means no stored calibration records. A missing calibration is recorded
  // in the binding and does not make the route unavailable.
  const auto result = routes(loaded, config(kGloves),
                             standard_skeleton_binding_builder({{}, algorithms_.calibration, false}));
  ASSERT_EQ(result.size(), 2U);
  for (const auto& route : result) {
    ASSERT_TRUE(route.available()) << *route.reason();
    EXPECT_FALSE(route.binding()->pass_through);
    EXPECT_EQ(kind_of_calibration(route.binding()->calibration), BindingCalibrationKind::Missing);
    EXPECT_TRUE(route.binding()->bone_configuration.has_value());
  }
}

TEST_F(BuiltinSkeletonTest, PackageFailuresBecomeTheReasonOfEveryRoute) {
  auto other = hand::testing::builtin_skeleton_spec();
  other.package_id = "stub.hand";
  // Two different names, "b" and "a", give a count of 2 and a refusal.
  auto names = hand::testing::builtin_skeleton_spec();
  names.retargeting_manifest = R"({"kind":"retargeting","id":"s","version":"1.0.0",
    "supported_sources":[{"kind":"glove"}],
    "supported_targets":[{"kind":"hand","name":"b"},{"kind":"hand","name":"a"}]})";
  // The name "a" appears for two sides and a third endpoint has no name. Repeats and missing names
  // are not counted, so the distinct count is 1 and this package loads.
  auto twice = hand::testing::builtin_skeleton_spec();
  twice.retargeting_manifest = R"({"kind":"retargeting","id":"s","version":"1.0.0",
    "supported_sources":[{"kind":"glove"}],
    "supported_targets":[{"kind":"hand","name":"a","side":"left"},{"kind":"hand","name":"a","side":"right"},
                         {"kind":"hand"}]})";

  EXPECT_EQ(reason_of(load(std::nullopt)), "built-in skeleton package is not installed for this SDK");
  EXPECT_EQ(reason_of(load(package("other", other))),
            "built-in skeleton package validation failed: the direct bootstrap accepts only the SDK-private "
            "skeleton package identity");
  EXPECT_EQ(reason_of(load(folder_.path() / "missing")),
            "built-in skeleton package validation failed: failed to resolve private package root: " +
                platform::os_error_text(ENOENT));
  EXPECT_EQ(reason_of(load(package("names", names))),
            "built-in skeleton package must declare one unique non-empty hand resource, found 2");
  EXPECT_EQ(reason_of(load(package("twice", twice))), "<loaded>");

  auto corrupt = hand::testing::builtin_skeleton_spec();
  corrupt.corruption = hand::testing::Corruption::WrongSize;
  // Only the prefix is compared, because the rest of the text comes from the integrity check and
  // not from the skeleton loader.
  const std::string corrupt_reason = reason_of(load(package("corrupt", corrupt)));
  EXPECT_TRUE(corrupt_reason.starts_with("built-in skeleton package validation failed: ")) << corrupt_reason;

  // What the hand adapter never reports: a failed load, no retargeting
  // manifest, no calibration manifest.
  const fs::path sound = package("sound", hand::testing::builtin_skeleton_spec());
  struct AdapterCase {
    testing::StandInLoad load;
    std::string expected;
  };
  // Each manifest case leaves out a single kind, so just one of the two counts is wrong and the
  // expected text does not depend on which count is checked first.
  const AdapterCase adapter_cases[] = {
      {{.failure = "refused"}, "built-in skeleton package loading failed: "},
      {{.manifests = {testing::ManifestSource::Calibration}},
       "built-in skeleton package must provide exactly one retargeting algorithm, found 0"},
      {{.manifests = {testing::ManifestSource::Retargeting}},
       "built-in skeleton package must provide exactly one calibration capability, found 0"},
  };
  for (const AdapterCase& c : adapter_cases) {
    // A fresh list per case, since the fixture's own list already holds an adapter that loads
    // successfully.
    NativeAbiAdapterList list;
    ASSERT_TRUE(register_native_abi_adapter(list, std::make_shared<testing::ScriptedAdapter>(c.load)));
    const std::string reason = reason_of(load_builtin_skeleton_package({list, sound}));
    EXPECT_TRUE(reason.starts_with(c.expected)) << reason;
  }

  // The temporary root itself has no release manifest, so getting the adapter text shows that the
  // adapter check comes before the folder is validated.
  NativeAbiAdapterList none;
  EXPECT_EQ(reason_of(load_builtin_skeleton_package({none, folder_.path()})),
            "built-in skeleton package has no registered native ABI adapter");

  // A failed package still yields one route per enabled glove, each with the package's error as
  // its reason, rather than an empty list.
  const auto result = routes(load(std::nullopt), config(kGloves));
  ASSERT_EQ(result.size(), 2U);
  for (const auto& route : result) {
    ASSERT_FALSE(route.available());
    EXPECT_EQ(*route.reason(), "built-in skeleton package is not installed for this SDK");
  }
}

TEST_F(BuiltinSkeletonTest, SideProblemsComeBeforeThePackage) {
  // The package has failed for all three devices, so the first two reasons show that a side
  // problem is reported ahead of it.
  const auto result = routes(load(std::nullopt), config(R"([
    {"type":"glove","name":"a","source":"glove.a"},
    {"type":"glove","name":"b","source":"glove.b","settings":{"side":"~"}},
    {"type":"glove","name":"c","source":"glove.c","settings":{"side":"right"}}])"));
  ASSERT_EQ(result.size(), 3U);
  EXPECT_EQ(*result[0].reason(), "finalized glove source has no physical side");
  // A target without a side is written with "~" in its place. Device b is a different case: its
  // setting is the literal text "~", which is refused as a side.
  EXPECT_EQ(result[0].target.text(), "hand.skeleton.~");
  EXPECT_EQ(*result[1].reason(), "invalid side: ~");
  // The settings side counts: the package is the next problem.
  EXPECT_EQ(*result[2].reason(), "built-in skeleton package is not installed for this SDK");
  EXPECT_EQ(result[2].target.text(), "hand.skeleton.right");
}

TEST_F(BuiltinSkeletonTest, RouteChecksAfterThePackage) {
  const auto loaded = load(package("skeleton", hand::testing::builtin_skeleton_spec()));
  ASSERT_TRUE(loaded.has_value()) << loaded.error();

  // An invalid bone configuration of the operator's left side.
  const fs::path bones = folder_.path() / "home" / "glove" / "bone-configs" / "default";
  fs::create_directories(bones);
  // The temporary stream closes at the end of the statement, so the broken YAML is on disk before
  // the routes read it. Only the left file is written, so the right side keeps its default and
  // stays available.
  std::ofstream(bones / "left.yaml") << "a: [unclosed\n";
  auto result = routes(loaded, config(kGloves));
  ASSERT_EQ(result.size(), 2U);
  ASSERT_FALSE(result[0].available());
  EXPECT_TRUE(result[0].reason()->starts_with("built-in skeleton bone configuration failed: "))
      << *result[0].reason();
  EXPECT_TRUE(result[1].available());

  // A side the manifest does not list, a frozen data root missing, and a
  // builder's refusal, each unchanged.
  ResolvedNativePackage left_only = *loaded;
  left_only.retargeting.supported_targets = {*ManifestEndpoint::create("hand", "stub", "left")};
  result =
      routes(left_only, config(R"([{"type":"glove","name":"b","side":"right","source":"glove.b.right"}])"));
  EXPECT_EQ(*result.at(0).reason(),
            "built-in skeleton package does not support glove.b.right -> hand.skeleton.right");

  ResolvedNativePackage no_sources = *loaded;
  // A pattern of another kind matches no glove. The text is the same as for an unsupported target
  // because it names the whole source and target pair.
  no_sources.retargeting.supported_sources = {SourcePattern{"tracker", json::Value::object()}};
  result = routes(no_sources, config(kGloves));
  EXPECT_EQ(*result.at(1).reason(),
            "built-in skeleton package does not support glove.b.right -> hand.skeleton.right");

  // A pattern with fields needs a matcher registered for its kind. With none registered the route
  // reports a matching failure, not an unsupported pair, even though the name "b" equals the
  // device's.
  ResolvedNativePackage matched_by_name = *loaded;
  auto fields = json::parse(R"({"name":"b"})");
  matched_by_name.retargeting.supported_sources = {SourcePattern{"glove", *fields}};
  result = routes(matched_by_name, config(kGloves));
  EXPECT_EQ(*result.at(1).reason(),
            "built-in skeleton source matching failed: no source pattern matcher for glove");

  MovraConfig unfrozen = config(kGloves);
  // The helper sets a data root on every configuration, so it has to be removed to reach this
  // check.
  unfrozen.data_root.reset();
  result = routes(loaded, unfrozen);
  EXPECT_EQ(*result.at(1).reason(), "Movra data root was not frozen during SDK construction");

  // The left route already stops at its bone file, so only the right route shows the builder's own
  // text, passed on with nothing added.
  result = routes(loaded, config(kGloves),
                  [](const SourceId&, const TargetId&, const ResolvedNativePackage&,
                     const BoneConfiguration&) -> std::expected<RetargetingBinding, std::string> {
                    return std::unexpected("refused here");
                  });
  EXPECT_EQ(*result.at(1).reason(), "refused here");
}

}  // namespace
}  // namespace movra::algorithms
