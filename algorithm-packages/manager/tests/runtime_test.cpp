/*
 * Exercises acquiring, listing and uninstalling packages on a real store in a temporary folder,
 * comparing results and error texts exactly. The fixture opens a store and installs small built
 * archives, and its add_record writes catalog states that a plain install would not leave. The
 * tests then look past the manager's answers to the files themselves: the catalog copies, the
 * objects and staging folders, and the leases. Two tests run the store tool as a second process
 * and kill it, then open the store again, because opening is what settles an interrupted uninstall
 * and reclaims objects nobody holds any more.
 */
#include "algorithm-packages/manager/runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "algorithm-packages/catalog_store/catalog_store.hpp"
#include "algorithm-packages/manager/install.hpp"
#include "algorithm-packages/manager/manager.hpp"
#include "algorithm-packages/objects/object_digest.hpp"
#include "algorithm-packages/package/testing/package_builder.hpp"
#include "platform/platform_info.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/spawned_process.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::packages {
namespace {

namespace fs = std::filesystem;
using Kind = AlgorithmPackageErrorKind;
using testing::PackageBuilder;

using platform::testing::entry_names;
using platform::testing::read_file;

class RuntimeTest : public ::testing::Test {
 protected:
  platform::testing::TemporaryFolder folder_{"movra-runtime"};
  // Built from folder_, so it must stay declared after it. Nothing creates this folder here:
  // opening the store does.
  fs::path home_ = folder_.path() / "home";

  // Each call is a fresh opening with its recovery pass, so some tests call it only for that
  // effect and drop the result. It throws because gtest's ASSERT macros work only in functions
  // that return void.
  AlgorithmPackageManager open() {
    auto manager = AlgorithmPackageManager::open_in(home_, "glove");
    if (!manager) throw std::runtime_error(manager.error().message());
    return std::move(*manager);
  }

  CatalogRecord install(const AlgorithmPackageManager& manager, const std::string& id,
                        const std::string& version) {
    const fs::path zip = folder_.path() / (id + "-" + version + ".zip");
    PackageBuilder::standard(id, version).write_zip(zip);
    auto report = manager.install_from_archive(zip);
    if (!report) throw std::runtime_error(report.error().message());
    // The catalog is a temporary that lives until this return ends, so the record is returned by
    // value, as a copy. It also stays usable after a later install or uninstall drops it from the
    // catalog.
    return *find_current_record(read_primary_catalog(manager.root())->payload.installations, id,
                                platform::kPackagePlatform, platform::kPackageArchitecture);
  }

  // Adds a record to both catalog copies as it stands.
  static void add_record(const AlgorithmPackageManager& manager, CatalogRecord record) {
    auto catalog = read_primary_catalog(manager.root()).value();
    catalog.payload.installations.push_back(std::move(record));
    // A failed ASSERT returns from this helper only: the catalog files stay as they were and the
    // calling test goes on.
    ASSERT_TRUE(seal_catalog(catalog));
    // The backup below is given the text this write returned, so that both copies come from one
    // serialisation.
    auto written = write_primary_catalog(manager.root(), catalog).value();
    (void)write_backup_catalog(manager.root(), written.text);
  }

  // The ABI a runtime offers, with only the minor version left to vary. An empty list in its place
  // matches no package.
  static std::vector<AbiIdentity> abi(std::uint32_t minor = 0) { return {{"movra_hand", 2, minor}}; }
};

// The expected JSON of one listed package, with members in the exact order the store writes them,
// since the tests compare bytes. Values go in unescaped, so they must hold no quotes or
// backslashes. `issues` is raw JSON placed between the brackets, and the default gives [].
std::string entry_json(const CatalogRecord& r, const char* state, bool is_default, const char* issues = "") {
  return std::string("{\"package_id\":\"") + r.package_id + "\",\"package_version\":\"" + r.package_version +
         "\",\"manifest_digest\":\"" + r.manifest_digest + "\",\"platform\":\"" + r.platform +
         "\",\"arch\":\"" + r.arch + "\",\"abi\":{\"family\":\"" + r.abi_family +
         "\",\"major\":" + std::to_string(r.abi_version_major) +
         ",\"minor\":" + std::to_string(r.abi_version_minor) + "},\"state\":\"" + state +
         "\",\"is_default\":" + (is_default ? "true" : "false") + ",\"issues\":[" + issues + "]}";
}

constexpr const char* kIncompatibleIssue =
    "{\"code\":\"incompatible\",\"message\":\"package is not compatible with this SDK runtime\"}";

TEST_F(RuntimeTest, AFileThatFitsBelowStagingButNotBelowObjectsStillLoads) {
  // A data home so long that the package's deepest file, a little over
  // 4,000 bytes of whole path below its staging folder, is past PATH_MAX
  // (4,095 bytes) below objects/, whose digest name is longer.
  fs::path home = folder_.path();
  while (home.native().size() < 2950) home /= std::string(200, 'h');
  // Must be set before the first open(), which creates the store below it.
  home_ = home;
  const std::size_t root = open().root().native().size();
  ASSERT_GE(root, 3010U);
  // These bounds keep name_bytes between 830 and 1020, so the unsigned subtraction below cannot
  // wrap and the name has room for several folders.
  ASSERT_LE(root, 3200U);
  // Below the staging folder: root + "/.staging/<batch id>/extracted/0/" + name.
  const std::size_t name_bytes = 4089 - root - 59;
  // Fills the name with folders of 200 letters, as a single path component may have at most 255
  // bytes on common file systems. For a root of 3100, name_bytes is 930: four folders bring deep
  // from 10 to 814 bytes, and the last component gets 930 - 2 - 814 = 114. The loop's bound leaves
  // that component between 1 and 201 bytes.
  std::string deep = "resources/";
  while (deep.size() + 2 + 201 < name_bytes) deep += std::string(200, 'r') + '/';
  deep += std::string(name_bytes - 2 - deep.size(), 'f');  // "p/" + deep is the archive's name
  // The prefix below objects/ is 74 bytes, less the 2 of "p/" that deep lacks, hence 72. The sum
  // is 4089 - 59 + 72 = 4102 whatever the root's length, 7 bytes past the limit, while the staging
  // path stays at 4089.
  ASSERT_GT(root + 72 + name_bytes, 4095U);                // root + "/objects/<digest>/" + deep

  const fs::path zip = folder_.path() / "deep.zip";
  PackageBuilder::standard("pkg.deep", "1.0.0").file(deep, "the deepest").top("p").write_zip(zip);
  auto manager = open();
  auto report = manager.install_from_archive(zip);
  ASSERT_TRUE(report) << report.error().message();
  // Acquiring checks the object's content, so it has to read the deepest file although its whole
  // path is too long to pass to a system call.
  auto acquired = manager.acquire_runtime_packages({{"pkg.deep", std::nullopt}}, abi());
  ASSERT_TRUE(acquired) << acquired.error().message();
  ASSERT_EQ(acquired->size(), 1U);
}

// Proves P11 (docs/stores.md).
TEST_F(RuntimeTest, AHeldPackageIsNotReclaimedUntilItsHolderDies) {
  auto manager = open();
  const auto record = install(manager, "pkg.a", "1.0.0");
  {
    auto acquired = manager.acquire_runtime_packages({{"pkg.a", std::nullopt}}, abi());
    ASSERT_TRUE(acquired) << acquired.error().message();
    ASSERT_EQ(acquired->size(), 1U);
    EXPECT_EQ((*acquired)[0].path, manager.root() / kObjectsFolder / record.object_digest);
    EXPECT_TRUE((*acquired)[0].is_default);
    EXPECT_TRUE(lease_is_held(manager.root(), record));
  }
  // The lease belonged to the acquired list and ended with the block above.
  EXPECT_FALSE(lease_is_held(manager.root(), record));

  platform::testing::SpawnedProcess holder({MOVRA_STORE_TOOL, "--home", home_.string(), "hold", "pkg.a"});
  // The tool prints the object's path once it holds the package. Waiting for that line ensures the
  // uninstall meets a lease already taken.
  ASSERT_EQ(holder.read_line(), (manager.root() / kObjectsFolder / record.object_digest).string());
  auto report = manager.uninstall("pkg.a", "1.0.0");
  ASSERT_TRUE(report) << report.error().message();
  // A holder does not block the uninstall: the package leaves the catalog, and only the removal of
  // its object is put off.
  EXPECT_FALSE(report->object_reclaimed);
  EXPECT_EQ(uninstall_report_json(*report),
            "{\"package_id\":\"pkg.a\",\"package_version\":\"1.0.0\",\"object_reclaimed\":false,"
            "\"maintenance_warnings\":[]}");
  EXPECT_TRUE(fs::exists(manager.root() / kObjectsFolder / record.object_digest));
  holder.kill();
  // The holder died without giving anything back, yet its lease no longer counts, so this
  // opening's recovery pass removes the object.
  open();
  EXPECT_FALSE(fs::exists(manager.root() / kObjectsFolder / record.object_digest));
  EXPECT_TRUE(entry_names(manager.root() / kStagingFolder).empty());
}

TEST_F(RuntimeTest, SelectorTable) {
  auto manager = open();
  const auto stable = install(manager, "pkg.a", "1.0.0");
  const auto pre = install(manager, "pkg.b", "2.0.0-rc.1");
  const auto message = [](const auto& result) {
    return result ? std::string("ok") : result.error().message();
  };

  // The inner braces are one selector with neither id nor version, which asks for every package
  // that fits. Passing no selector at all, as near the end of this test, yields nothing.
  auto all = manager.acquire_runtime_packages({{}}, abi());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1U);  // the prerelease is left out silently
  EXPECT_EQ((*all)[0].package_id, "pkg.a");
  // All three selectors lead to pkg.a 1.0.0, which is returned once.
  auto twice = manager.acquire_runtime_packages({{}, {"pkg.a", std::nullopt}, {"pkg.a", "1.0.0"}}, abi());
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->size(), 1U);

  // Asking for the id alone reports the prerelease as an error, where the open selector skipped
  // it. Only the full version, as below, obtains it.
  auto id_only = manager.acquire_runtime_packages({{"pkg.b", std::nullopt}}, abi());
  ASSERT_FALSE(id_only);
  EXPECT_EQ(id_only.error().kind(), Kind::NoStableCompatibleVersion);
  EXPECT_EQ(id_only.error().message(), "the current package version is a prerelease");
  auto named = manager.acquire_runtime_packages({{"pkg.b", "2.0.0-rc.1"}}, abi());
  ASSERT_TRUE(named) << named.error().message();
  ASSERT_EQ(named->size(), 1U);
  EXPECT_FALSE((*named)[0].is_default);

  // One malformed selector fails the whole call, even after a valid one.
  EXPECT_EQ(
      message(manager.acquire_runtime_packages({{"pkg.a", std::nullopt}, {std::nullopt, "1.0.0"}}, abi())),
      "a package version selector requires a package id");
  // 0.9.0 was never installed, but pkg.a has a current version, so the message differs from that
  // for an unknown id.
  EXPECT_EQ(message(manager.acquire_runtime_packages({{"pkg.a", "0.9.0"}}, abi())),
            "the requested package version is not current");
  EXPECT_EQ(message(manager.acquire_runtime_packages({{"pkg.none", std::nullopt}}, abi())),
            "no current package version is installed");
  EXPECT_EQ(message(manager.acquire_runtime_packages({{"pkg.a", std::nullopt}}, {})),
            "the selected package is incompatible with this runtime");
  // The minor version asked for may equal the package's own, as in the next check, but not exceed
  // it.
  EXPECT_EQ(
      message(manager.acquire_runtime_packages({{"pkg.a", std::nullopt}}, abi(stable.abi_version_minor + 1))),
      "the selected package is incompatible with this runtime");
  EXPECT_EQ(
      message(manager.acquire_runtime_packages({{"pkg.a", std::nullopt}}, abi(stable.abi_version_minor))),
      "ok");

  // A package that failed after an earlier one was leased leaves no lease behind.
  all->clear();
  twice->clear();
  // Both lists held leases on pkg.a and had to be emptied first, or the check after the failure
  // could not tell an old lease from a leaked one.
  ASSERT_FALSE(lease_is_held(manager.root(), stable));
  {
    // The stream is a temporary, closed at the end of this statement, so the change is on file
    // before the acquire re-hashes the object.
    std::ofstream(manager.root() / kObjectsFolder / pre.object_digest / "resources" / "model.json")
        << "changed";
    auto failed = manager.acquire_runtime_packages({{"pkg.a", std::nullopt}, {"pkg.b", "2.0.0-rc.1"}}, abi());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Kind::IntegrityMismatch);
    EXPECT_EQ(failed.error().message(), "the selected package object is corrupted");
    EXPECT_FALSE(lease_is_held(manager.root(), stable));
  }

  auto empty = manager.acquire_runtime_packages({}, abi());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Even a request for nothing reads the primary catalog, so it fails once that file is gone.
  fs::remove(manager.root() / kPrimaryCatalogFile);
  EXPECT_FALSE(manager.acquire_runtime_packages({}, abi()));
}

TEST_F(RuntimeTest, ListIsByteExact) {
  auto manager = open();
  auto listed = manager.list();
  ASSERT_TRUE(listed);
  EXPECT_EQ(package_list_json(*listed), "[]");

  install(manager, "pkg.a", "1.0.0");
  const auto a11 = install(manager, "pkg.a", "1.1.0");
  // An older version left beside the current one is not listed.
  add_record(manager, [&] {
    // Same id, platform and arch as 1.1.0, so both records compete for one slot and the higher
    // version wins. It keeps the digest of 1.1.0, so no second object is needed.
    auto old = a11;
    old.package_version = "1.0.0";
    return old;
  }());
  listed = manager.list();
  ASSERT_TRUE(listed);
  EXPECT_EQ(package_list_json(*listed), "[" + entry_json(a11, "ready", true) + "]");

  const auto rc = install(manager, "pkg.b", "1.1.0-rc.1");
  // Differs from a11 in platform alone, which gives pkg.a a second slot. It is listed as
  // incompatible, not hidden, and still counts as default, unlike pkg.c below.
  auto foreign = a11;
  foreign.platform = "elsewhere";
  add_record(manager, foreign);
  auto major3 = a11;
  major3.package_id = "pkg.c";
  major3.abi_version_major = 3;
  add_record(manager, major3);
  listed = manager.list();
  ASSERT_TRUE(listed);
  // Slot order: package_id, platform, arch bytewise.
  std::vector<std::string> expected{
      entry_json(a11, "ready", true), entry_json(foreign, "incompatible", true, kIncompatibleIssue),
      entry_json(rc, "ready", false), entry_json(major3, "incompatible", false, kIncompatibleIssue)};
  // "elsewhere" sorts before a host platform name starting with f or later but after one starting
  // with a to d, so the order of the two pkg.a entries depends on the host.
  if (foreign.platform < a11.platform) std::swap(expected[0], expected[1]);
  EXPECT_EQ(package_list_json(*listed),
            "[" + expected[0] + "," + expected[1] + "," + expected[2] + "," + expected[3] + "]");
}

TEST_F(RuntimeTest, UninstallRequestsAndCurrentVersions) {
  const std::vector<std::pair<std::string, std::string>> refused{{"movra_hand.dynamic_openxr_hand", "1.0.0"},
                                                                 {"", "1.0.0"},
                                                                 {"-a", "1.0.0"},
                                                                 {".a", "1.0.0"},
                                                                 {"a b", "1.0.0"},
                                                                 {"pkg", "1.0"},
                                                                 {"pkg", "01.0.0"},
                                                                 {"pkg", "v1.0.0"}};
  // Matched to `refused` by index, so the two lists must keep the same length and order.
  const std::vector<std::string> messages{
      "the SDK-private skeleton package is not managed by the public package store",
      "package_id must be a valid package identifier",
      "package_id must be a valid package identifier",
      "package_id must be a valid package identifier",
      "package_id must be a valid package identifier",
      "package_version must use canonical SemVer",
      "package_version must use canonical SemVer",
      "package_version must use canonical SemVer"};
  for (std::size_t i = 0; i < refused.size(); ++i) {
    auto valid = validate_uninstall_request(refused[i].first, refused[i].second);
    ASSERT_FALSE(valid) << refused[i].first << " " << refused[i].second;
    EXPECT_EQ(valid.error().kind(), Kind::InvalidRequest);
    EXPECT_EQ(valid.error().message(), messages[i]);
  }
  EXPECT_TRUE(validate_uninstall_request("pkg", "1.0.0-rc.1+build.7"));

  auto manager = open();
  const auto a10 = install(manager, "pkg.a", "1.0.0");
  auto a11 = a10;  // 1.1.0 beside 1.0.0 in the catalog
  const auto installed11 = [&] {
    const fs::path zip = folder_.path() / "a11.zip";
    PackageBuilder::standard("pkg.a", "1.1.0").write_zip(zip);
    // Installing 1.1.0 retires 1.0.0; put 1.0.0 back to hold both.
    EXPECT_TRUE(manager.install_from_archive(zip));
    // Only the record returns, not an object, which is enough for a version that is in the catalog
    // but not current.
    add_record(manager, a10);
    return true;
  }();
  ASSERT_TRUE(installed11);
  auto not_current = manager.uninstall("pkg.a", "1.0.0");
  ASSERT_FALSE(not_current);
  EXPECT_EQ(not_current.error().message(), "the requested package version is not current");
  auto missing = manager.uninstall("pkg.none", "1.0.0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "the requested package version is not installed");
  // Refused requests leave no transaction folder behind.
  EXPECT_TRUE(entry_names(manager.root() / kStagingFolder).empty());

  // Uninstalling the current version clears its whole slot: the older 1.0.0 record goes too and
  // does not become current, so the catalog ends empty.
  auto removed = manager.uninstall("pkg.a", "1.1.0");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(removed->object_reclaimed);
  EXPECT_TRUE(read_primary_catalog(manager.root())->payload.installations.empty());
  EXPECT_TRUE(entry_names(manager.root() / kObjectsFolder).empty());
}

// The parameter names the step at which the tool pauses, so each test runs once per step.
class UninstallCrashTest : public RuntimeTest, public ::testing::WithParamInterface<const char*> {};

// Proves P4 (docs/stores.md).
TEST_P(UninstallCrashTest, KilledAtEachStepThePackageIsWholeOrGone) {
  auto manager = open();
  const auto record = install(manager, "pkg.a", "1.0.0");
  {
    platform::testing::SpawnedProcess tool({MOVRA_STORE_TOOL, "--home", home_.string(), "--pause-at",
                                            GetParam(), "uninstall", "pkg.a", "1.0.0"});
    // The tool must report that it has reached the step before it is killed, or the kill could
    // land at some other point.
    ASSERT_EQ(tool.read_line(), std::string("paused at ") + GetParam());
    tool.kill();
  }
  std::size_t count = 0;
  // The first opening settles the interrupted uninstall. The other two check that a settled store
  // still opens with its two catalog copies identical.
  for (int opens = 0; opens < 3; ++opens) {
    open();
    EXPECT_EQ(read_file(manager.root() / kPrimaryCatalogFile),
              read_file(manager.root() / kBackupCatalogFile));
    count = read_primary_catalog(manager.root())->payload.installations.size();
  }
  // Either outcome is accepted at every step: the uninstall undone, with the object intact, or
  // finished, with no object left. A record without its object, or an object without its record,
  // fails.
  if (count == 1) {
    EXPECT_EQ(compute_object_digest(manager.root() / kObjectsFolder / record.object_digest).value_or(""),
              record.object_digest);
    EXPECT_EQ(entry_names(manager.root() / kObjectsFolder), std::set<std::string>{record.object_digest});
  } else {
    EXPECT_EQ(count, 0U);
    EXPECT_TRUE(entry_names(manager.root() / kObjectsFolder).empty());
  }
  EXPECT_TRUE(entry_names(manager.root() / kStagingFolder).empty());
}

// The steps stand in the order an uninstall passes them. A name the tool does not pause at would
// fail the read of its "paused at" line.
INSTANTIATE_TEST_SUITE_P(Steps, UninstallCrashTest,
                         ::testing::Values("staging_created", "journal_preparing", "journal_promoting",
                                           "journal_retired", "primary_temporary_written", "primary_written",
                                           "journal_committed", "backup_written", "trash_emptied"));

}  // namespace
}  // namespace movra::packages
