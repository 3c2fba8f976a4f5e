// Managed package resolution: the configuration readers, the release
// manifest reader over stand-in package folders, and resolution against a
// fake store (fixture folders, counted leases, a busy store on a test
// clock) with real libraries loaded through the scripted adapter.

#include "algorithms/module/package_resolution/package_resolution.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "algorithm-adapter-hand/testing/stub_package.hpp"
#include "algorithm-packages/locking/leases.hpp"
#include "algorithm-packages/manager/install.hpp"
#include "algorithm-packages/zip/extract.hpp"
#include "algorithms/module/package_resolution/testing/fake_store.hpp"
#include "algorithms/native_package/loading/testing/scripted_adapter.hpp"
#include "core/json/reader.hpp"
#include "core/system/testing/manual_clock.hpp"
#include "platform/file_lock.hpp"
#include "platform/platform_info.hpp"
#include "platform/testing/child_process.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::algorithms {
namespace {

namespace fs = std::filesystem;
using hand::testing::make_stub_package;
using hand::testing::stub_hand_spec;
using hand::testing::StubPackageSpec;
using packages::AlgorithmPackageError;
using packages::AlgorithmPackageErrorKind;
using testing::FakeManagedStore;
using testing::ManifestSource;
using testing::ScriptedAdapter;
using testing::StandInLoad;

json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(json::Value());
}

using movra::platform::testing::read_file;
using movra::platform::testing::write_file;

TEST(TargetConfigurationTest, LimitAndIdsTable) {
  struct Case {
    const char* config;
    const char* error;  // empty: succeeds
    std::vector<std::string> ids;
  };
  // The long success case shows three rules at once: an entry may be the array ["a"] as well as
  // {"id":"a"}, a target without "algorithms" adds nothing, and "a" named by two targets stays in
  // the list twice. A configuration without "targets", or one that is no object, gives an empty
  // list rather than an error.
  const Case cases[] = {
      {R"({"targets":[{"algorithms":["a","b"]}]})", "target 0 accepts at most one algorithm package", {}},
      {R"({"targets":[{},{"algorithms":[{"id":"a"},{"id":"b"}]}]})",
       "target 1 accepts at most one algorithm package",
       {}},
      {R"({"targets":{}})", "targets must be an array", {}},
      {R"({"targets":[{"algorithms":1}]})", "target algorithms must be an array", {}},
      {R"({"targets":[{"algorithms":[{"id":"a","extra":1}]}]})", "invalid target algorithm: ", {}},
      {R"({"targets":[{"algorithms":[5]}]})", "invalid target algorithm: ", {}},
      {R"({"targets":[{"algorithms":[["a"]]},{"algorithms":[{"id":"b"}]},{},{"algorithms":[{"id":"a"}]}]})",
       "",
       {"a", "b", "a"}},
      {R"({"devices":[]})", "", {}},
      {R"([1])", "", {}},
  };
  for (const auto& c : cases) {
    const auto config = parse(c.config);
    auto limit = check_target_package_limit(config);
    // The limit is checked first and its error stands in for the result, so a target with two
    // entries is reported by its index and its entries are not read.
    auto result = limit ? read_target_algorithms(config)
                        : std::expected<std::vector<std::string>, std::string>(std::unexpect, limit.error());
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(result.has_value()) << c.config << ": " << result.error();
      EXPECT_EQ(*result, c.ids) << c.config;
    } else {
      ASSERT_FALSE(result.has_value()) << c.config;
      EXPECT_TRUE(result.error().starts_with(c.error)) << c.config << ": " << result.error();
      // An expected text that ends in ": " is just the fixed part; the reader must add a reason of
      // its own after it.
      if (std::string_view(c.error).ends_with(": ")) {
        EXPECT_GT(result.error().size(), std::string_view(c.error).size());
      }
    }
  }
}

// The replacement works on text, not on path components: "/s/o/y" becomes "<managed-object>/y",
// while "/s/" does not contain the whole path and stays.
TEST(ManagedPackageErrorTest, ReplacesEveryOccurrenceOfTheObjectPath) {
  EXPECT_EQ(managed_package_error_text("a@1.0.0", "validation", "/s/o x /s/o/y /s/", "/s/o"),
            "managed package a@1.0.0 validation failed: <managed-object> x <managed-object>/y /s/");
  // Matches are taken from the left and do not overlap: in "aaa" the first two letters are
  // replaced and the last one is left.
  EXPECT_EQ(managed_package_error_text("a@1.0.0", "loading", "aaa", "aa"),
            "managed package a@1.0.0 loading failed: <managed-object>a");
}

// A stand-in package whose manifest a test rewrites, and the reader over it.
class ReleaseManifestTest : public ::testing::Test {
 protected:
  // The package is built anew for each test, so a test may damage its manifest or files without
  // affecting the next.
  void SetUp() override { root_ = make_stub_package(folder_.path() / "pkg", stub_hand_spec()).root; }

  fs::path manifest_path() const { return root_ / "RELEASE_MANIFEST.json"; }
  json::Value manifest() const { return parse(read_file(manifest_path())); }
  void write_manifest(const json::Value& value) const { write_file(manifest_path(), value.dump()); }
  std::expected<ValidatedNativePackage, std::string> read(std::vector<AbiIdentity> supported = {}) const {
    if (supported.empty()) supported.push_back(*AbiIdentity::create("movra_hand", 2, 0));
    return read_release_manifest(root_, platform::kPackagePlatform, platform::kPackageArchitecture,
                                 supported);
  }

  platform::testing::TemporaryFolder folder_{"package-resolution"};
  fs::path root_;
};

// A member the reader does not know must not make it refuse the manifest; the remaining fields are
// still read as usual.
TEST_F(ReleaseManifestTest, ASoundManifestGivesTheDescriptor) {
  auto with_extra = manifest();
  with_extra["zz_future_member"] = json::Value::array({1, 2});
  write_manifest(with_extra);
  auto read_back = read();
  ASSERT_TRUE(read_back.has_value()) << read_back.error();
  EXPECT_EQ(read_back->package_root, root_);
  EXPECT_EQ(read_back->package_id, "stub.hand");
  EXPECT_EQ(read_back->package_version, "1.0.0");
  EXPECT_EQ(read_back->platform, platform::kPackagePlatform);
  EXPECT_EQ(read_back->abi, *AbiIdentity::create("movra_hand", 2, 0));
  // The manifest holds these paths relative to the package; the descriptor gives them joined to
  // the package root.
  EXPECT_EQ(read_back->native_library, root_ / "bin/libmovra_hand.so");
  EXPECT_EQ(read_back->resource_root, root_ / "resources");
}

TEST_F(ReleaseManifestTest, RefusalsTable) {
  const std::string dir = root_.string();
  const std::string path = manifest_path().string();
  // A case sets one of `edit` and `raw`. `raw` is for faults that editing the parsed value cannot
  // make, such as a name given twice or a stray closing brace.
  struct Case {
    std::string name;
    std::function<void(json::Value&)> edit;       // of the parsed manifest, or
    std::function<std::string(std::string)> raw;  // of its text
    std::string text;                             // expected, or its start when ending in a blank
  };
  const std::vector<Case> cases = {
      {"platform case",
       [](json::Value& m) { m["platform"] = "Windows"; },
       {},
       "package platform Windows does not match " + std::string(platform::kPackagePlatform)},
      {"architecture",
       [](json::Value& m) { m["architecture"] = "sparc"; },
       {},
       "package architecture sparc does not match " + std::string(platform::kPackageArchitecture)},
      {"schema",
       [](json::Value& m) { m["schema_version"] = 2; },
       {},
       "package manifest schema_version 2 is unsupported"},
      {"package id",
       [](json::Value& m) { m["package_id"] = "-x"; },
       {},
       "package_id must be a non-empty ASCII identifier"},
      {"version",
       [](json::Value& m) { m["package_version"] = "01.0.0"; },
       {},
       "package_version 01.0.0 is invalid: "},
      {"family",
       [](json::Value& m) { m["abi_family"] = "a b"; },
       {},
       "ABI family must be a non-empty ASCII identifier"},
      {"third abi member",
       [](json::Value& m) { m["abi_version"]["patch"] = 0; },
       {},
       "invalid package manifest " + path + ": "},
      {"duplicate package_id",
       {},
       [](std::string text) { return "{\"package_id\":\"other\"," + text.substr(1); },
       "invalid package manifest " + path + ": duplicate field `package_id` at line "},
      {"not JSON",
       {},
       [](std::string text) { return text + "}"; },
       "invalid package manifest " + path + ": "},
      {"escaping library before the resource root",
       [](json::Value& m) {
         // "bin/../../x.so" enters one folder and climbs two, ending beside the package root. The
         // resource root is wrong as well, yet the expected text names the library, which fixes
         // the order of the two checks.
         m["native_library"] = "bin/../../x.so";
         m["resource_root"] = "missing";
       },
       {},
       "native library bin/../../x.so must be a contained relative path"},
      {"escaping resource root",
       [](json::Value& m) { m["resource_root"] = "../r"; },
       {},
       "resource root ../r must be a contained relative path"},
      {"library is a folder",
       [](json::Value& m) { m["native_library"] = "bin"; },
       {},
       "native library must be a regular file"},
      {"resource root is a file",
       [](json::Value& m) { m["resource_root"] = "bin/libmovra_hand.so"; },
       {},
       "resource root must be a directory"},
      {"missing library",
       [](json::Value& m) { m["native_library"] = "bin/none.so"; },
       {},
       "native library bin/none.so does not exist: "},
  };
  // Each case starts from this text, so the faults do not add up and the message belongs to the
  // one fault under test.
  const std::string original = read_file(manifest_path());
  for (const auto& c : cases) {
    if (c.edit) {
      auto m = parse(original);
      c.edit(m);
      write_manifest(m);
    } else {
      // For the duplicate case, substr(1) drops the opening brace and a new one is put in front
      // with the second package_id, so the real member is the one that comes as the duplicate.
      write_file(manifest_path(), c.raw(original));
    }
    auto result = read();
    ASSERT_FALSE(result.has_value()) << c.name;
    if (c.text.ends_with(" ")) {
      EXPECT_TRUE(result.error().starts_with(c.text)) << c.name << ": " << result.error();
      EXPECT_GT(result.error().size(), c.text.size()) << c.name;
    } else {
      EXPECT_EQ(result.error(), c.text) << c.name;
    }
  }
  // Reading the first text again shows that the refusals came from the edits and not from a folder
  // that was spoiled along the way.
  write_file(manifest_path(), original);
  EXPECT_TRUE(read().has_value());
}

TEST_F(ReleaseManifestTest, AManifestMustBeARegularFileAndPresent) {
  const std::string dir = root_.string();
  // Renamed rather than removed, so that the link made next points to a sound manifest.
  fs::rename(manifest_path(), root_ / "real.json");
  auto missing = read();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("package " + dir + " has no RELEASE_MANIFEST.json: "))
      << missing.error();

  // The link's target would be accepted under the right name; the refusal is therefore about the
  // link itself.
  fs::create_symlink(root_ / "real.json", manifest_path());
  auto linked = read();
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), "package " + dir + " RELEASE_MANIFEST.json must be a regular file");

  // This removes the link and leaves real.json, making room for a folder of the same name.
  fs::remove(manifest_path());
  fs::create_directory(manifest_path());
  auto folder = read();
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "package " + dir + " RELEASE_MANIFEST.json must be a regular file");
}

TEST_F(ReleaseManifestTest, IntegrityFaultsEndTheRead) {
  // A file the manifest does not declare is a fault even though the declared ones are untouched.
  // The test looks just for its path in the message and leaves the wording open.
  write_file(root_ / "resources/hands/extra.hand", "undeclared");
  auto result = read();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("resources/hands/extra.hand"), std::string::npos) << result.error();
}

TEST_F(ReleaseManifestTest, SupportedAbiTable) {
  const auto supported = *AbiIdentity::create("F", 2, 1);
  struct Case {
    std::uint32_t major, minor;
    bool passes;
  };
  // The supported entry is F 2.1. 2.0 fails because its minor is below 1, 2.7 passes because a
  // higher minor is taken, and 3.1 fails because the major must be equal.
  for (const Case c : {Case{2, 0, false}, Case{2, 1, true}, Case{2, 7, true}, Case{3, 1, false}}) {
    auto m = manifest();
    m["abi_family"] = "F";
    m["abi_version"] = json::Value::array({c.major, c.minor});
    write_manifest(m);
    auto result = read({supported});
    const std::string abi = "F " + std::to_string(c.major) + "." + std::to_string(c.minor);
    if (c.passes) {
      ASSERT_TRUE(result.has_value()) << abi << ": " << result.error();
      EXPECT_EQ(result->abi.text(), abi);
    } else {
      ASSERT_FALSE(result.has_value()) << abi;
      EXPECT_EQ(result.error(), "package ABI " + abi + " is unsupported");
    }
  }
}

// Resolution against the fake store, with the stand-in libraries' trace and
// a test clock the fake's pauses advance.
class ResolutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("MH_STUB_TRACE", trace().c_str(), 1);
    // The fake's pauses must move the same clock that `busy_until` and the retry deadline are read
    // from; otherwise a busy store would never come free and the deadline would never arrive.
    store_.clock = &*clock_;
    // Releases go to the file the library writes to, so one reading gives the order of both.
    store_.leases->log = trace();
  }
  // The variable belongs to the process, so it is cleared before a later test could load a library
  // that writes to this test's folder.
  void TearDown() override { ::unsetenv("MH_STUB_TRACE"); }

  fs::path trace() const { return folder_.path() / "trace.log"; }
  // Not created here: whether the folder exists tells a test whether the store was opened.
  fs::path data_root() const { return folder_.path() / "home"; }

  // Installs a stand-in package `id` in the fake store.
  fs::path install(const std::string& id, bool current = true, StubPackageSpec recipe = stub_hand_spec()) {
    // The id goes into the manifest as well as the fake's map, so the release manifest agrees with
    // what the store says it handed out.
    recipe.package_id = id;
    const auto root = make_stub_package(folder_.path() / "objects" / id, recipe).root;
    // An earlier entry of the same id is replaced, so a test can install a package again after
    // removing its folder.
    store_.installed[id] = {"1.0.0", root, current};
    return root;
  }
  NativeAbiAdapterList adapters(StandInLoad load = {}) {
    // The adapter's script logs to the shared trace too, whatever the caller put into `load`.
    load.log = trace();
    NativeAbiAdapterList list;
    EXPECT_TRUE(register_native_abi_adapter(list, std::make_shared<ScriptedAdapter>(std::move(load))));
    return list;
  }
  std::expected<std::vector<ResolvedNativePackage>, std::string> resolve(std::vector<std::string> ids,
                                                                         StandInLoad load = {}) {
    // The adapter list is a temporary that is gone after this statement, so the returned packages
    // must not depend on the list staying alive.
    auto resolved = resolve_managed_packages(adapters(std::move(load)), data_root(), ids);
    // Keeps just the message, for short comparisons. Tests that look at the missing details call
    // resolve_managed_packages themselves.
    if (!resolved) return std::unexpected(resolved.error().message());
    return std::move(*resolved);
  }
  std::vector<std::string> trace_events(std::string_view prefix) const {
    std::ifstream in(trace());
    std::vector<std::string> events;
    for (std::string line; std::getline(in, line);) {
      // The first three fields of a line are skipped and the rest is the event. Lease releases are
      // kept whatever the prefix, so asking for "unload" shows how the two interleave.
      std::istringstream fields(line);
      std::string a, b, c, rest;
      fields >> a >> b >> c;
      std::getline(fields >> std::ws, rest);
      if (rest.starts_with(prefix) || rest == "lease released") events.push_back(rest);
    }
    return events;
  }

  platform::testing::TemporaryFolder folder_{"package-resolution"};
  movra::testing::InstalledManualClock clock_;
  FakeManagedStore store_;
  ScopedManagedPackageStore installed_{store_};
};

// Covers both early ends: an id without an adapter, then an adapter without an id.
TEST_F(ResolutionTest, NoAdapterOrNoIdOpensNothing) {
  install("a");
  auto none = resolve_managed_packages({}, data_root(), std::vector<std::string>{"a"});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto no_ids = resolve({});
  ASSERT_TRUE(no_ids.has_value());
  EXPECT_TRUE(no_ids->empty());
  // install() above just fills the fake's map, so an open would be seen both in the count and as a
  // new folder under the data root.
  EXPECT_EQ(store_.opens, 0);
  EXPECT_EQ(store_.acquisitions, 0);
  EXPECT_FALSE(fs::exists(data_root()));
}

TEST_F(ResolutionTest, IdsAreSortedAndEachPackageLoadedOnce) {
  install("a");
  install("b", /*current=*/false);
  {
    // "b" is asked for twice and out of order; the store must see one selector for each id, "a"
    // before "b".
    auto resolved = resolve({"b", "a", "b"});
    ASSERT_TRUE(resolved.has_value()) << resolved.error();
    ASSERT_EQ(resolved->size(), 2u);
    EXPECT_EQ((*resolved)[0].package->descriptor().package_id, "a");
    EXPECT_EQ((*resolved)[1].package->descriptor().package_id, "b");
    EXPECT_EQ((*resolved)[0].retargeting.id, "stub.hand.retarget");
    EXPECT_EQ((*resolved)[0].calibration.id, "stub.hand.calibrate");
    // The flag comes from the store's answer and travels unchanged with the loaded package.
    EXPECT_TRUE((*resolved)[0].package->runtime_package()->is_default);
    EXPECT_FALSE((*resolved)[1].package->runtime_package()->is_default);
    ASSERT_EQ(store_.selectors_seen.size(), 1u);
    // No version is named, which leaves the choice to the store.
    EXPECT_EQ(store_.selectors_seen[0],
              (std::vector<RuntimePackageSelector>{{"a", std::nullopt}, {"b", std::nullopt}}));
    // Counted while the packages are still held. After the scope ends the same call would also
    // return the lease releases.
    EXPECT_EQ(trace_events("load ").size(), 2u);
    EXPECT_EQ(store_.leases->live.load(), 2);
    // The store opened for real under the data root.
    EXPECT_TRUE(fs::is_directory(data_root() / "glove/algorithms"));
  }
  EXPECT_EQ(store_.leases->live.load(), 0);
  // Each unload is followed by its own release: the lease must cover the package folder until the
  // library is out, and one package is finished before the next begins.
  EXPECT_EQ(trace_events("unload"),
            (std::vector<std::string>{"unload live=0", "lease released", "unload live=0", "lease released"}));
}

TEST_F(ResolutionTest, TwoRetargetingManifestsUnloadAndRelease) {
  // The library's second manifest text is a retargeting one as well.
  auto recipe = stub_hand_spec();
  // Both manifest texts now describe retargeting, so the package has two of those and no
  // calibration. The expected message shows that retargeting is counted first.
  recipe.calibration_manifest = hand::testing::retargeting_manifest_text("second", "stub");
  install("a", true, recipe);
  install("b");
  auto resolved = resolve({"a", "b"});
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error(),
            "managed package a@1.0.0 must provide exactly one retargeting capability, found 2");
  EXPECT_EQ(store_.leases->live.load(), 0);
  EXPECT_EQ(store_.leases->released.load(), 2);  // b's lease too, never worked on
  // Package a was loaded, so its library goes before its lease. Package b had been acquired but
  // not loaded, so it adds a release without an unload.
  EXPECT_EQ(trace_events("unload"),
            (std::vector<std::string>{"unload live=0", "lease released", "lease released"}));
}

TEST_F(ResolutionTest, NoCalibrationManifestIsRefused) {
  install("a");
  // The package folder is sound; the adapter is scripted to hand over the retargeting manifest
  // alone. That count is right, so the check moves on to calibration and finds 0.
  auto resolved = resolve({"a"}, {.manifests = {ManifestSource::Retargeting}});
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error(),
            "managed package a@1.0.0 must provide exactly one calibration capability, found 0");
  EXPECT_EQ(store_.leases->live.load(), 0);
}

TEST_F(ResolutionTest, ManifestAndLoadingFaultsHideTheObjectPath) {
  const auto root = install("a");
  // Breaks the manifest so that the reader's message carries its full path, which the resolution
  // must hide.
  write_file(root / "RELEASE_MANIFEST.json", "{");
  auto resolved = resolve({"a"});
  ASSERT_FALSE(resolved.has_value());
  EXPECT_TRUE(
      resolved.error().starts_with("managed package a@1.0.0 validation failed: invalid package manifest "
                                   "<managed-object>/RELEASE_MANIFEST.json: "))
      << resolved.error();
  // Searches the whole message, so a second mention of the path further on would be caught too.
  EXPECT_EQ(resolved.error().find(root.string()), std::string::npos);
  EXPECT_EQ(store_.leases->live.load(), 0);

  // The broken manifest goes with its folder, and install() builds a sound package at the same
  // path. The next failure can then come from loading alone.
  fs::remove_all(root);
  install("a");
  auto failed = resolve({"a"}, {.failure = "no entry points"});
  ASSERT_FALSE(failed.has_value());
  // The text is wrapped twice: the inner part names the adapter and the package id, the outer part
  // adds the version and the phase.
  EXPECT_EQ(failed.error(),
            "managed package a@1.0.0 loading failed: native ABI adapter movra_hand failed to load package a: "
            "no entry points");
  EXPECT_EQ(store_.leases->live.load(), 0);
}

// Proves L6 and P17 (docs/stores.md).
TEST_F(ResolutionTest, ABusyStoreIsRetriedOnTheTestClockForTenSeconds) {
  install("a");
  // Busy for less than the ten second window, so the retries outlast it and the call succeeds.
  store_.busy_until = clock_->monotonic_seconds() + 1.0;
  auto resolved = resolve({"a"});
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_EQ(resolved->size(), 1u);
  // One second in pauses of 5 ms is 200. One either way is allowed because adding 0.005 repeatedly
  // in floating point may reach the limit a step early or late.
  EXPECT_GE(store_.sleeps, 199);
  EXPECT_LE(store_.sleeps, 201);
  // Each refused attempt is followed by one pause, and the last attempt succeeds without one.
  EXPECT_EQ(store_.acquisitions, store_.sleeps + 1);
  EXPECT_EQ(store_.opens, 1);  // every attempt reopens through the cache

  // Both errors have the kind StoreBusy and differ in their text: the kind decides the retry, and
  // the text reaches the caller unchanged.
  for (const char* message : {"algorithm package store is busy", "the package lease is busy"}) {
    store_.sleeps = 0;
    store_.busy_message = message;
    const double start = clock_->monotonic_seconds();
    // Far beyond the window, so the deadline ends the call and not a store that came free.
    store_.busy_until = start + 60.0;
    auto busy = resolve({"a"});
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error(), message);
    EXPECT_GE(clock_->monotonic_seconds(), start + 10.0);
    // The upper bound leaves a tenth of a second, some twenty pauses, for the attempt that notices
    // the deadline.
    EXPECT_LT(clock_->monotonic_seconds(), start + 10.1);
  }
  // The refusal's details say who keeps the store and that creation may be
  // tried again.
  auto refused = resolve_managed_packages(adapters(), data_root(), std::vector<std::string>{"a"});
  // `busy_until` from the last round is still about 50 seconds ahead of the clock, so this call
  // ran through its window and was refused as well.
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(refused.error().missing());
  EXPECT_TRUE(refused.error().missing()->message.starts_with(
      "the package lease is busy: another program is using the algorithm package store"))
      << refused.error().missing()->message;
  EXPECT_NE(refused.error().missing()->message.find("the call may be made again"), std::string::npos);
  EXPECT_EQ(refused.error().missing()->selector_kind, "path");
}

TEST_F(ResolutionTest, OtherStoreErrorsEndAtOnceAndAFailedOpenIsNotKept) {
  install("a");
  store_.open_failure =
      AlgorithmPackageError(AlgorithmPackageErrorKind::IoError, "create algorithm store: x");
  auto failed = resolve({"a"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "create algorithm store: x");
  // An IoError is not worth waiting for: the call ended without a single pause.
  EXPECT_EQ(store_.sleeps, 0);
  store_.open_failure.reset();
  // The open succeeds now and the failure moves on to the acquisition, because "zz" was not
  // installed.
  auto missing = resolve({"zz"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "no current package version is installed");
  EXPECT_EQ(store_.sleeps, 0);
  // The failed open and the one after it. Had the failure been kept, the second call would have
  // returned the old error with the count still at 1.
  EXPECT_EQ(store_.opens, 2);
  ASSERT_TRUE(resolve({"a"}).has_value());
  // The failed acquisition did not drop the opened store, so this resolve finds it and the count
  // stays at 2.
  EXPECT_EQ(store_.opens, 2);
}

TEST_F(ResolutionTest, TheStoreIsOpenedOncePerDataRootComparedByComponent) {
  ASSERT_TRUE(open_managed_package_store(data_root()).has_value());
  // The same root spelled with two trailing separators. Comparing the text would take it for
  // another root and open the store again.
  ASSERT_TRUE(open_managed_package_store(fs::path(data_root().string() + "//")).has_value());
  EXPECT_EQ(store_.opens, 1);
  ASSERT_TRUE(open_managed_package_store(folder_.path() / "other").has_value());
  EXPECT_EQ(store_.opens, 2);
}

TEST_F(ResolutionTest, AZippedPackageExtractedResolvesAndLoads) {
  // Serves two purposes: it builds the folder to pack and makes the map entry that is later
  // pointed at the extracted copy.
  const auto root = install("a");
  const auto zip = folder_.path() / "a.zip";
  write_file(zip, testing::zip_package(root));
  const auto extracted = folder_.path() / "extracted";
  fs::create_directories(extracted);
  auto done = packages::zip::extract_package_zip(zip, extracted);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  // The fake now hands out the extracted copy. The path is made canonical because the manifest
  // reader requires that.
  store_.installed["a"].dir = fs::canonical(extracted);
  auto resolved = resolve({"a"});
  // Resolution checks the package's files against the manifest, so success also says that packing
  // and extracting kept them intact.
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_EQ((*resolved)[0].package->descriptor().native_library,
            fs::canonical(extracted) / "bin/libmovra_hand.so");
}

// The package store itself behind resolution, its retry pauses on a test
// clock that each pause moves on by a quarter second, so the 10 s window
// takes 41 real acquisitions: packages installed from ZIPs by the store's
// installer.
class RealStore final : public ManagedPackageStore {
 public:
  explicit RealStore(movra::testing::ManualClock& clock) : clock_(clock) {}
  std::expected<packages::AlgorithmPackageManager, AlgorithmPackageError> open_in(
      const fs::path& data_root, std::string_view domain, packages::StoreWarnings warnings) const override {
    return package_store_operations().open_in(data_root, domain, std::move(warnings));
  }
  std::expected<std::vector<RuntimePackage>, AlgorithmPackageError> acquire_runtime_packages(
      const packages::AlgorithmPackageManager& manager, std::span<const RuntimePackageSelector> selectors,
      std::span<const AbiIdentity> supported) const override {
    ++acquisitions;
    return package_store_operations().acquire_runtime_packages(manager, selectors, supported);
  }
  void sleep(std::chrono::nanoseconds duration) const override {
    // Notes the pause that was asked for, while the clock moves by a fixed step. A quarter second
    // is exact in binary, so the sums stay exact and the test can compare times for equality.
    pauses.push_back(duration);
    clock_.advance(0.25);
  }

  // The interface's operations are const, so what they record has to be mutable.
  mutable int acquisitions = 0;
  mutable std::vector<std::chrono::nanoseconds> pauses;

 private:
  movra::testing::ManualClock& clock_;
};

class RealStoreTest : public ::testing::Test {
 protected:
  fs::path data_root() const { return folder_.path() / "home"; }

  // Packs a stand-in package `id` as a ZIP and installs it with the store's
  // installer; returns the store.
  packages::AlgorithmPackageManager install(const std::string& id) {
    auto recipe = stub_hand_spec();
    recipe.package_id = id;
    const auto root = make_stub_package(folder_.path() / "made" / id, recipe).root;
    const auto zip = folder_.path() / (id + ".zip");
    write_file(zip, testing::zip_package(root));
    // Opened directly and not through the installed store, so the setup leaves the counts of
    // `store_` alone. The domain "glove" leads to the same folder that resolution opens.
    auto manager = packages::AlgorithmPackageManager::open_in(data_root(), "glove");
    EXPECT_TRUE(manager.has_value()) << manager.error().message();
    auto report = manager->install_from_archive(zip);
    EXPECT_TRUE(report.has_value()) << report.error().message();
    return *manager;
  }
  NativeAbiAdapterList adapters() {
    NativeAbiAdapterList list;
    EXPECT_TRUE(register_native_abi_adapter(list, std::make_shared<ScriptedAdapter>(StandInLoad{})));
    return list;
  }

  platform::testing::TemporaryFolder folder_{"package-resolution-store"};
  movra::testing::InstalledManualClock clock_;
  // Holds a reference to the manual clock, so it is declared after `clock_` and before the object
  // that installs it; destruction then runs in the safe reverse order.
  RealStore store_{*clock_};
  ScopedManagedPackageStore installed_{store_};
};

TEST_F(RealStoreTest, AnInstalledPackageZipResolvesAndLoadsUnderItsLease) {
  const auto manager = install("stub.a");
  // The lease file is found from these four values, so they must match the installed release or
  // the checks below would look at another file.
  packages::CatalogRecord record;
  record.package_id = "stub.a";
  record.package_version = "1.0.0";
  record.platform = platform::kPackagePlatform;
  record.arch = platform::kPackageArchitecture;
  {
    auto resolved = resolve_managed_packages(adapters(), data_root(), std::vector<std::string>{"stub.a"});
    ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
    ASSERT_EQ(resolved->size(), 1u);
    const ResolvedNativePackage& package = (*resolved)[0];
    EXPECT_EQ(package.package_id(), "stub.a");
    EXPECT_EQ(package.version_text(), "1.0.0");
    EXPECT_EQ(package.retargeting.id, "stub.hand.retarget");
    const auto& runtime = package.package->runtime_package();
    ASSERT_TRUE(runtime.has_value());
    EXPECT_TRUE(runtime->is_default);
    // The library is loaded from the store's object folder, held by the lease.
    EXPECT_EQ(runtime->path.parent_path(), manager.root() / "objects");
    EXPECT_EQ(package.package->descriptor().native_library, runtime->path / "bin/libmovra_hand.so");
    EXPECT_TRUE(packages::lease_is_held(manager.root(), record));
  }
  // The scope held the one resolved package, so its end unloads the library and gives up the
  // lease.
  EXPECT_FALSE(packages::lease_is_held(manager.root(), record));

  // The refusal names what is missing: the package, the store and what it holds.
  auto missing =
      resolve_managed_packages(adapters(), data_root(), std::vector<std::string>{"stub.a", "stub.b"});
  // stub.a is installed, yet the call fails as a whole because stub.b is not. The message stays
  // short, while the missing details name the id, the store folder and what could be chosen
  // instead.
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "no current package version is installed");
  ASSERT_TRUE(missing.error().missing().has_value());
  EXPECT_EQ(
      *missing.error().missing(),
      (MissingDetails{.message = "no current package version is installed: package stub.b in the store " +
                                 manager.root().string(),
                      .selector_kind = "package",
                      .selector_value = "stub.b",
                      .candidates = {"stub.a"}}));
}

TEST_F(RealStoreTest, ALeaseAnotherProcessHoldsExclusivelyIsBusyUntilTheDeadline) {
  const auto manager = install("stub.a");
  packages::CatalogRecord record;
  record.package_id = "stub.a";
  record.package_version = "1.0.0";
  record.platform = platform::kPackagePlatform;
  record.arch = platform::kPackageArchitecture;
  const fs::path lease_file = packages::lease_file_path(manager.root(), record);
  // No lease has been taken yet, so the folder may not exist; the child needs it to open the lock
  // file.
  ASSERT_TRUE(fs::exists(lease_file.parent_path()) || fs::create_directories(lease_file.parent_path()));
  platform::testing::ChildProcess holder([&](const platform::testing::ChildSide& side) {
    auto file = platform::FileLock::open(lease_file);
    // On failure the child ends with 3 without reporting ready, so a lock that was not taken
    // cannot pass for a held one.
    if (!file || !file->try_lock(platform::LockMode::Exclusive)) return 3;
    side.ready();
    side.wait_released();
    return 0;
  });
  // Resolution must not start before the child has the lock, or it could take the lease first and
  // succeed.
  ASSERT_TRUE(holder.wait_ready());

  const double start = clock_->monotonic_seconds();
  auto busy = resolve_managed_packages(adapters(), data_root(), std::vector<std::string>{"stub.a"});
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), "the package lease is busy");
  // 40 pauses of 0.25 s are exactly 10 s, so the call ends on the deadline and not a step past it.
  EXPECT_EQ(clock_->monotonic_seconds(), start + 10.0);
  // Attempts run at 0, 0.25 and so on up to 10.0 seconds: one before the first pause and one after
  // each of the 40.
  EXPECT_EQ(store_.acquisitions, 41);  // the last one at the deadline
  ASSERT_EQ(store_.pauses.size(), 40u);
  // The resolution still asks for its own 5 ms; the quarter second is the test store's doing.
  EXPECT_EQ(store_.pauses[0], std::chrono::milliseconds(5));

  // Once the holder lets go, the same package resolves.
  holder.release();
  // Waiting for the exit makes sure the lock is gone before the next attempt, and the code 0
  // confirms that the child had held it.
  EXPECT_EQ(holder.wait(), 0);
  auto resolved = resolve_managed_packages(adapters(), data_root(), std::vector<std::string>{"stub.a"});
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  EXPECT_EQ(resolved->size(), 1u);
}

}  // namespace
}  // namespace movra::algorithms
