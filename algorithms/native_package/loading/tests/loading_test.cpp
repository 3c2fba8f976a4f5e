// Adapter registration, the target type handler, loading stand-in libraries
// from fixture folders, the entry points' checks and the release order.

#include "algorithms/native_package/loading/loading.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "algorithm-adapter-hand/testing/stub_package.hpp"
#include "algorithms/native_package/loading/testing/package_fixtures.hpp"
#include "algorithms/native_package/loading/testing/scripted_adapter.hpp"
#include "core/config/records.hpp"
#include "platform/invariant.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::algorithms {
namespace {

namespace fs = std::filesystem;
using hand::testing::conf_line;
using hand::testing::make_stub_package;
using hand::testing::stub_hand_spec;
using hand::testing::StubPackageSpec;
using testing::ManifestSource;
using testing::ScriptedAdapter;
using testing::StandInLoad;

// What one test changes on an adapter.
using Script = std::function<void(ScriptedAdapter&)>;

// An adapter that loads the stand-in, refuses targets without a side and
// makes every calibrator asked for; `script` changes the rest.
std::shared_ptr<ScriptedAdapter> adapter(const Script& script = {}) {
  // StandInLoad{} fills the adapter's stand_in, which LoadingTest::load later dereferences to set
  // the trace file.
  auto made = std::make_shared<ScriptedAdapter>(StandInLoad{});
  made->side_required = true;
  made->calibrators = testing::failing_calibrators();
  // Runs last, so a script can override the two defaults above as well as any other field.
  if (script) script(*made);
  return made;
}

// An adapter of ABI family `family` serving `types`.
std::shared_ptr<ScriptedAdapter> serving(const std::string& family, std::vector<std::string> types,
                                         const Script& script = {}) {
  // Capturing by reference is fine here: adapter() calls the lambda once, before it returns, while
  // the parameters are still alive. That single call is also why `types` may be moved out.
  return adapter([&](ScriptedAdapter& a) {
    a.family = family;
    a.served_types = std::move(types);
    if (script) script(a);
  });
}

// Builds the one-adapter list that load() needs.
NativeAbiAdapterList list_of(std::shared_ptr<const NativeAbiAdapter> one) {
  NativeAbiAdapterList list;
  // EXPECT rather than ASSERT, because the fatal macros only compile in functions returning void.
  // A refused registration is recorded as a failure and the list is still returned, without the
  // adapter.
  EXPECT_TRUE(register_native_abi_adapter(list, std::move(one)).has_value());
  return list;
}

TEST(AbiIdentityTest, FamilyMustBeAnAsciiIdentifier) {
  // One case per rule: empty, leading space, a non-ASCII letter in UTF-8, leading dash, inner
  // space, and a slash.
  for (const char* bad : {"", " x", "\xc3\xa9", "-x", "a b", "a/b"}) {
    auto identity = AbiIdentity::create(bad, 2, 0);
    ASSERT_FALSE(identity.has_value()) << bad;
    EXPECT_EQ(identity.error().message, "ABI family must be a non-empty ASCII identifier");
  }
  // A dash, dot, underscore or digit is accepted after the first character, so "-x" above fails
  // because of the dash's position, not the dash itself.
  auto good = AbiIdentity::create("movra_hand.v-2", 2, 1);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->to_value().dump(), R"({"family":"movra_hand.v-2","major":2,"minor":1})");
  // The message holds a real line break, and the debug text shows it as a backslash and an n, so
  // the output stays on one line.
  EXPECT_EQ(debug_text(NativePackageError{"a\nb"}), "NativePackageError { message: \"a\\nb\" }");
}

// Every refusal here must leave the list as it was, because the later steps reuse the names that
// were refused.
TEST(AdapterRegistrationTest, RefusesEmptyTypesDuplicateTypesAndASecondFamilyMajor) {
  NativeAbiAdapterList list;
  auto none = register_native_abi_adapter(list, serving("F", {}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "native ABI adapter F 2 must declare at least one target type");

  ASSERT_TRUE(register_native_abi_adapter(list, serving("F", {"hand"})).has_value());
  // "arm" is free and "hand" is taken by F 2, so the adapter is refused as a whole. Had "arm" been
  // kept, the last registration of this test would fail as a duplicate type.
  auto shared = register_native_abi_adapter(list, serving("G", {"arm", "hand"}));
  ASSERT_FALSE(shared.has_value());
  EXPECT_EQ(shared.error().message, "duplicate native ABI adapter target type hand");

  // Uses the free type "arm" so that no type clash hides the family and major check. A different
  // minimum minor does not make a second F 2 acceptable.
  auto same = register_native_abi_adapter(
      list, serving("F", {"arm"}, [](ScriptedAdapter& a) { a.minimum_minor = 3; }));
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(
      same.error().message,
      "duplicate native ABI adapter for family and major F 2; registered minimum minor conflicts with 3");

  // Family F again, but with major 3: the key is the pair of both, so this one is new.
  EXPECT_TRUE(
      register_native_abi_adapter(list, serving("F", {"arm"}, [](ScriptedAdapter& a) { a.major = 3; })));
  // Four of the adapters offered to this list were not all kept: only F 2 and F 3 are in it, in
  // registration order.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].major, 3u);
}

TEST(TargetTypeHandlerTest, FirstServingAdapterAnswersAndOthersAreAnInvariant) {
  NativeAbiAdapterList list;
  ASSERT_TRUE(register_native_abi_adapter(list, serving("F", {"hand"})));
  const NativeAdapterTargetTypeHandler handler(list);
  EXPECT_TRUE(handler.supports_target_type("hand"));
  // Type names are compared with their letter case.
  EXPECT_FALSE(handler.supports_target_type("Hand"));
  // The target starts without a side, which adapter() configures the scripted adapter to refuse.
  // The refusal comes back as text, and nullopt means the target is valid.
  Target target{*TargetType::create("hand"), std::nullopt, std::nullopt, std::nullopt, {}, {}};
  EXPECT_EQ(handler.validate_target(target), "test target requires a side");
  target.side = *Side::create("left");
  EXPECT_EQ(handler.validate_target(target), std::nullopt);
  // No adapter in the list serves "arm". Validating such a target is a caller's error, reported by
  // an exception and not as a validation text, so callers must ask supports_target_type first.
  target.type = *TargetType::create("arm");
  try {
    (void)handler.validate_target(target);
    // Reached only if nothing was thrown. FAIL records the failure and returns from the test.
    FAIL() << "no invariant failure";
  } catch (const InvariantFailure& failure) {
    EXPECT_STREQ(failure.what(), "Algorithms handler only validates supported target types");
  }
}

// A package folder of the stand-in, its trace file, and loading it.
class LoadingTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("MH_STUB_TRACE", trace().c_str(), 1); }
  // The environment belongs to the whole process, so without this a later test would inherit this
  // test's path.
  void TearDown() override { ::unsetenv("MH_STUB_TRACE"); }

  fs::path trace() const { return folder_.path() / "trace.log"; }
  fs::path write(StubPackageSpec recipe = stub_hand_spec(), const std::string& name = "pkg") {
    return make_stub_package(folder_.path() / name, recipe).root;
  }
  RuntimePackage runtime(const fs::path& root) const {
    // The lease logs to the same trace file as the library and the package object, which is what
    // lets releases() compare their order.
    return RuntimePackage{"stub.hand", "1.0.0", root,
                          testing::logging_lease(folder_.path() / "leases" / "stub.hand.lock", trace()),
                          true};
  }
  // The trace's release events, in order.
  std::vector<std::string> releases() const {
    // If nothing has been written yet the file may not exist. The stream then fails to open, the
    // loop does not run and the result is empty.
    std::ifstream in(trace());
    std::vector<std::string> events;
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string a, b, c, rest;
      // Three space-separated fields come before the event text. For a line "p q r unload live=0"
      // they take p, q and r, and the getline below leaves "unload live=0" in rest.
      fields >> a >> b >> c;
      std::getline(fields >> std::ws, rest);
      // Other traced events are dropped, so tests don't depend on them. Unload is matched by its
      // prefix because a count follows it, and the whole text is kept for the tests to compare.
      if (rest == "package object released" || rest == "lease released" || rest.starts_with("unload") ||
          rest == "enter mh_sdk_destroy") {
        events.push_back(rest);
      }
    }
    return events;
  }
  std::expected<std::shared_ptr<const LoadedNativePackage>, NativePackageError> load(
      const fs::path& root, const Script& script = {}, std::uint32_t minor = 0) {
    // The adapter is kept in a member so that tests can read its creation counters after loading.
    adapter_ = adapter([&](ScriptedAdapter& a) {
      if (script) script(a);
      // Set after the script, so a script that replaces stand_in still logs to this trace. A
      // script must not clear stand_in, since it is dereferenced here.
      a.stand_in->log = trace();
    });
    // The descriptor expects ABI 2.`minor` for package stub.hand. The adapter list is a temporary
    // that ends with this statement, so the loaded package is used after the list is gone.
    return load_native_package(list_of(adapter_), testing::stub_descriptor(root, "stub.hand", 2, minor),
                               runtime(root));
  }

  // Declared before adapter_, so it is destroyed after it. Objects local to a test body are gone
  // even earlier, so their release events are written while the folder still exists.
  platform::testing::TemporaryFolder folder_{"native-loading"};
  std::shared_ptr<ScriptedAdapter> adapter_;
};

TEST_F(LoadingTest, NoAdapterForAnOlderMinor) {
  const auto root = write();
  // The adapter starts at minor 1 and the descriptor asks for 2.0, so family and major match but
  // the minor is too low.
  const Script from_minor_1 = [](ScriptedAdapter& a) { a.minimum_minor = 1; };
  auto loaded = load(root, from_minor_1, 0);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message, "no native ABI adapter for movra_hand 2.0");
  // There is no unload event, as the search for an adapter fails before the library is loaded. The
  // lease handed in is given up all the same.
  EXPECT_EQ(releases(), (std::vector<std::string>{"lease released"}));
}

TEST_F(LoadingTest, AFileThatIsNoLibraryIsReportedWithItsPath) {
  const auto root = write();
  // Opening a path for writing follows a link and truncates its target. Removing the entry first
  // means that a new file is made here.
  fs::remove(root / "bin/libmovra_hand.so");
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // load.
  std::ofstream(root / "bin/libmovra_hand.so") << "text, not a library\n";
  auto loaded = load(root);
  ASSERT_FALSE(loaded.has_value());
  const std::string prefix =
      "failed to load native library " + (root / "bin/libmovra_hand.so").string() + ": ";
  EXPECT_TRUE(loaded.error().message.starts_with(prefix)) << loaded.error().message;
  // The reason after the prefix comes from the system's loader and varies, so the test checks only
  // that there is one.
  EXPECT_GT(loaded.error().message.size(), prefix.size());
}

TEST_F(LoadingTest, AnAdapterFailureUnloadsTheLibrary) {
  const auto root = write();
  auto loaded = load(root, [](ScriptedAdapter& a) { a.stand_in->failure = "no entry points"; });
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message,
            "native ABI adapter movra_hand failed to load package stub.hand: no entry points");
  // The adapter failed before it returned a package object, so no release of one appears. The
  // library still goes before the lease that covers its files.
  EXPECT_EQ(releases(), (std::vector<std::string>{"unload live=0", "lease released"}));
}

TEST_F(LoadingTest, AReportedNewerMinorIsRefusedPackageObjectFirst) {
  auto recipe = stub_hand_spec();
  // The library now reports 2.1 while the descriptor from load() still says 2.0. The adapter
  // accepts 2.0, so only the comparison after loading can find the difference.
  recipe.conf = {conf_line("abi_minor", "1")};
  const auto root = write(recipe);
  auto loaded = load(root);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message, "package stub.hand reported ABI movra_hand 2.1, expected movra_hand 2.0");
  // The reported ABI is checked once the package object exists, so the object has to be unwound
  // too. Its destruction calls mh_sdk_destroy inside the library, which must therefore still be
  // loaded. Unloading comes next and the lease goes last.
  EXPECT_EQ(releases(), (std::vector<std::string>{"package object released", "enter mh_sdk_destroy",
                                                  "unload live=0", "lease released"}));
}

TEST_F(LoadingTest, DuplicateManifestKeysAreRefusedButKindsAreKeptApart) {
  auto recipe = stub_hand_spec();
  // Both manifests have the id "id" and no version, so only their kinds tell them apart.
  recipe.retargeting_manifest =
      R"({"kind":"retargeting","id":"id","supported_targets":[{"kind":"hand","name":"stub"}]})";
  recipe.calibration_manifest = R"({"kind":"calibration","id":"id"})";
  const auto root = write(recipe);
  auto twice = load(root, [](ScriptedAdapter& a) {
    // Reading the calibration manifest twice gives two equal keys of kind, id and version. The
    // retargeting manifest with the same id is not part of the clash.
    a.stand_in->manifests = {ManifestSource::Retargeting, ManifestSource::Calibration,
                             ManifestSource::Calibration};
  });
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message,
            "native package stub.hand contains duplicate algorithm manifest calibration id@<unversioned>");
  // Compared before the second load, which adds its own events to the same trace.
  EXPECT_EQ(releases(), (std::vector<std::string>{"package object released", "enter mh_sdk_destroy",
                                                  "unload live=0", "lease released"}));

  // The same folder with each manifest read once: equal ids of different kinds load side by side.
  auto once = load(root);
  ASSERT_TRUE(once.has_value()) << once.error().message;
  EXPECT_EQ((*once)->manifests().size(), 2u);
  EXPECT_EQ((*once)->descriptor().package_id, "stub.hand");
  ASSERT_TRUE((*once)->runtime_package().has_value());
}

TEST_F(LoadingTest, EntryPointsFindManifestsByIdAndExactVersion) {
  const auto root = write();
  auto loaded = load(root, [](ScriptedAdapter& a) { a.required_artifact = "artifacts/hand_system.yaml"; });
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  const auto& package = **loaded;
  // A selection without a version is not a wildcard. It matches only a manifest that has none, and
  // this one is 1.0.0.
  auto unversioned = package.required_calibration_artifact({"stub.hand.retarget", std::nullopt});
  ASSERT_FALSE(unversioned.has_value());
  EXPECT_EQ(
      unversioned.error().message,
      "retargeting algorithm stub.hand.retarget@<unversioned> is not available in native package stub.hand");
  auto versioned = package.required_calibration_artifact({"stub.hand.retarget", "1.0.0"});
  ASSERT_TRUE(versioned.has_value());
  EXPECT_EQ(*versioned, "artifacts/hand_system.yaml");
  // The id and version exist, but on a retargeting manifest. The lookup goes by kind as well, so
  // the calibrator request finds nothing.
  auto no_calibration = package.create_calibrator(*SourceId::create("glove.main.left"),
                                                  TargetId::from_parts(*TargetType::create("hand"), {}, {}),
                                                  {"stub.hand.retarget", "1.0.0"}, nullptr);
  ASSERT_FALSE(no_calibration.has_value());
  EXPECT_EQ(no_calibration.error().message,
            "calibration algorithm stub.hand.retarget@1.0.0 is not available in native package stub.hand");
}

// The calls below go wrong one check at a time, in the order of the checks: target, artifact
// present, artifact path, bone configuration. Each call passes the checks before the one it is
// meant to fail.
TEST_F(LoadingTest, RetargeterChecksRunBeforeTheAdapter) {
  const auto root = write();
  auto loaded = load(root, [](ScriptedAdapter& a) { a.required_artifact = "artifacts/hand_system.yaml"; });
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  const auto& package = **loaded;
  const auto source = *SourceId::create("glove.main.left");
  const auto target = TargetId::from_parts(*TargetType::create("hand"), {}, *Side::create("left"));
  const AlgorithmSelection algorithm{"stub.hand.retarget", "1.0.0"};

  // The required artifact is missing here too, yet the error names the target, which shows that
  // the target is checked first. Each absent part of the target id prints as "~".
  auto arm = package.create_retargeter(source, TargetId::from_parts(*TargetType::create("arm"), {}, {}),
                                       algorithm, nullptr, nullptr);
  ASSERT_FALSE(arm.has_value());
  EXPECT_EQ(
      arm.error().message,
      "retargeting algorithm stub.hand.retarget@1.0.0 is not available for target arm.~.~ in native package "
      "stub.hand");
  auto missing = package.create_retargeter(source, target, algorithm, nullptr, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "retargeting algorithm stub.hand.retarget@1.0.0 requires validated calibration artifact "
            "artifacts/hand_system.yaml");
  // The file "x" is never written. The comparison uses the second field, the path relative to the
  // package.
  const ValidatedCalibrationArtifact other{folder_.path() / "x", "artifacts/other.yaml"};
  auto wrong = package.create_retargeter(source, target, algorithm, &other, nullptr);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message,
            "retargeting algorithm stub.hand.retarget@1.0.0 requires calibration artifact "
            "artifacts/hand_system.yaml, "
            "received artifacts/other.yaml");

  const fs::path bone = folder_.path() / "left.yaml";
  std::ofstream(bone) << "gain: 1.0\n";
  // Captures the file while it says 1.0. The rewrite below has the same length, so a comparison of
  // sizes alone would miss it.
  const BoneConfiguration frozen = testing::frozen_bone_configuration(bone);
  std::ofstream(bone) << "gain: 2.0\n";
  // Spelled with a backslash, this still names the required artifact, because paths are compared
  // by component. The call therefore gets past the artifact check and reaches the bone
  // configuration.
  const ValidatedCalibrationArtifact backslash{folder_.path() / "x", "artifacts\\hand_system.yaml"};
  auto changed = package.create_retargeter(source, target, algorithm, &backslash, &frozen);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().message, "bone configuration " + frozen.path->string() +
                                         " changed after SDK construction; rebuild the SDK");
  // Calibrators have the same check on the bone configuration and give the same text.
  auto changed_calibrator =
      package.create_calibrator(source, target, {"stub.hand.calibrate", "1.0.0"}, &frozen);
  ASSERT_FALSE(changed_calibrator.has_value());
  EXPECT_EQ(changed_calibrator.error().message, changed.error().message);
  // None of the refused calls reached the adapter's creation operations.
  EXPECT_EQ(adapter_->retargeters_created, 0);
  EXPECT_EQ(adapter_->calibrators_created, 0);

  // Writing the first content back makes the frozen configuration valid again, though the file is
  // newer: what counts is the content.
  std::ofstream(bone) << "gain: 1.0\n";
  auto made = package.create_retargeter(source, target, algorithm, &backslash, &frozen);
  ASSERT_TRUE(made.has_value()) << made.error().message;
  // The bone configuration is optional, and null skips its check.
  EXPECT_TRUE(
      package.create_calibrator(source, target, {"stub.hand.calibrate", "1.0.0"}, nullptr).has_value());
  EXPECT_EQ(adapter_->retargeters_created, 1);
  EXPECT_EQ(adapter_->calibrators_created, 1);
}

TEST_F(LoadingTest, WithoutARequiredArtifactAGivenOneIsPassedOn) {
  const auto root = write();
  auto loaded = load(root);
  ASSERT_TRUE(loaded.has_value());
  // load() was given no required artifact, so there is no path to compare this one with, and an
  // unrelated path is accepted.
  const ValidatedCalibrationArtifact any{folder_.path() / "x", "artifacts/anything.yaml"};
  EXPECT_TRUE((*loaded)
                  ->create_retargeter(*SourceId::create("glove.main.left"),
                                      TargetId::from_parts(*TargetType::create("hand"), {}, {}),
                                      {"stub.hand.retarget", "1.0.0"}, &any, nullptr)
                  .has_value());
}

TEST_F(LoadingTest, TheLastHolderReleasesPackageObjectThenLibraryThenLease) {
  const auto root = write();
  auto loaded = load(root);
  ASSERT_TRUE(loaded.has_value());
  auto retargeter = (*loaded)->create_retargeter(*SourceId::create("glove.main.left"),
                                                 TargetId::from_parts(*TargetType::create("hand"), {}, {}),
                                                 {"stub.hand.retarget", "1.0.0"}, nullptr, nullptr);
  ASSERT_TRUE(retargeter.has_value());
  // Resets the shared pointer inside the expected, not the expected itself. The test gives up its
  // own hold on the package here.
  loaded->reset();
  EXPECT_TRUE(releases().empty());  // the retargeter still holds the package
  // Destroys the retargeter, the last holder, and with it the package. The whole release chain
  // runs inside this call, so the trace can be read on the next line.
  retargeter->reset();
  EXPECT_EQ(releases(), (std::vector<std::string>{"package object released", "enter mh_sdk_destroy",
                                                  "unload live=0", "lease released"}));
}

}  // namespace
}  // namespace movra::algorithms
