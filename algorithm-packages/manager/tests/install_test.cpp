/*
 * Runs package installs into a store kept below a temporary folder, partly through the manager in
 * this process and partly through a separate store tool that can be paused at a named step and
 * killed. The tests build ZIPs in an input folder, install them, and compare the catalog copies,
 * the objects folder and the staging and trash folders with what a success or a failure may leave
 * behind. The fixture holds the folders, the ZIP writer and the store check that the tests share.
 * Fault injectors and the disk event recorder work by scope, so they have to be alive around the
 * measured install and gone before the store is opened again for checking.
 */
#include "algorithm-packages/manager/install.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <set>

#include "algorithm-packages/catalog_store/catalog_store.hpp"
#include "algorithm-packages/manager/manager.hpp"
#include "algorithm-packages/manager/recovery.hpp"
#include "algorithm-packages/manager/trash.hpp"
#include "algorithm-packages/objects/object_digest.hpp"
#include "algorithm-packages/package/testing/package_builder.hpp"
#include "algorithm-packages/zip/testing/zip_builder.hpp"
#include "platform/testing/disk_events.hpp"
#include "platform/testing/file_faults.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/spawned_process.hpp"
#include "platform/testing/special_files.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::packages {
namespace {

namespace fs = std::filesystem;
using Kind = AlgorithmPackageErrorKind;
using testing::PackageBuilder;

using platform::testing::entry_names;
using platform::testing::read_file;
using platform::testing::write_file;

// Every file and folder below `dir`, relative, for before/after comparisons.
std::set<std::string> tree(const fs::path& dir) {
  // A regular file is listed as "path=contents" and a folder as its path alone, so a changed byte
  // shows up as well as an added or removed name. A missing folder gives the same empty set as an
  // empty one.
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.insert(e.path().lexically_relative(dir).string() +
               (e.is_regular_file() ? "=" + read_file(e.path()) : ""));
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so no store or input folder is shared between
// tests. home_ and input_ are computed from folder_, which therefore has to stay declared before
// them.
class InstallTest : public ::testing::Test {
 protected:
  platform::testing::TemporaryFolder folder_{"movra-install"};
  fs::path home_ = folder_.path() / "home";
  fs::path input_ = folder_.path() / "input";

  // Throws because the fatal ASSERT macros cannot be used in a function that returns a value;
  // GoogleTest reports the exception as a failure of the test. Calling it again on the same home_
  // reopens the existing store, which several tests use to let an opening settle what an earlier
  // run left.
  AlgorithmPackageManager open() {
    auto manager = AlgorithmPackageManager::open_in(home_, "glove");
    if (!manager) throw std::runtime_error(manager.error().message());
    return std::move(*manager);
  }

  // `file` may name a subfolder, which is created. With no `extra`, two archives of one id and
  // version hold equal content; a non-empty `extra` adds one resource file, so the same release
  // then has different content and another digest. That is how the tests produce conflicts.
  fs::path add_zip(const std::string& file, const std::string& id, const std::string& version,
                   std::string_view extra = "") {
    auto builder = PackageBuilder::standard(id, version);
    if (!extra.empty()) builder.file("resources/extra.txt", std::string(extra));
    fs::create_directories((input_ / file).parent_path());
    builder.write_zip(input_ / file);
    return input_ / file;
  }

  // Both catalog copies identical, every record's object re-hashing.
  static std::vector<CatalogRecord> check_store(const fs::path& root) {
    // An empty store passes too and returns an empty list, so callers check the number of records
    // themselves.
    EXPECT_EQ(read_file(root / kPrimaryCatalogFile), read_file(root / kBackupCatalogFile));
    auto catalog = read_primary_catalog(root);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a catalog that was read. The expectation is not fatal, hence the separate early return.
    EXPECT_TRUE(catalog) << catalog.error().message();
    if (!catalog) return {};
    for (const auto& r : catalog->payload.installations) {
      // An object's folder is named by its digest, so hashing it again finds both missing and
      // altered content. A digest that cannot be computed becomes "" and is reported as a
      // mismatch.
      EXPECT_EQ(compute_object_digest(root / kObjectsFolder / r.object_digest).value_or(""), r.object_digest);
    }
    return catalog->payload.installations;
  }
};

TEST_F(InstallTest, ADirectoryOfThreeInstallsInKeyOrderAndAgainIsAlreadyInstalled) {
  add_zip("c.zip", "pkg.c", "1.0.0");
  // The upper-case extension still counts as a ZIP. The text file and the folder named sub.zip
  // below must be passed over without failing the batch, which leaves three packages.
  add_zip("a.ZIP", "pkg.a", "2.0.0");
  add_zip("b.zip", "pkg.b", "1.0.0-rc.1");
  write_file(input_ / "notes.txt", "not a package");
  fs::create_directories(input_ / "sub.zip");
  auto manager = open();
  auto report = manager.install_from_directory(input_);
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_EQ(report->packages.size(), 3U);
  EXPECT_EQ(report->packages[0].package_id, "pkg.a");
  EXPECT_EQ(report->packages[1].package_id, "pkg.b");
  EXPECT_EQ(report->packages[2].package_id, "pkg.c");
  for (const auto& p : report->packages) EXPECT_EQ(p.status, InstallStatus::Installed);
  EXPECT_TRUE(report->maintenance_warnings.empty());
  const std::string json = install_report_json(*report);
  EXPECT_TRUE(json.starts_with("{\"batch_id\":\"" + report->batch_id +
                               "\",\"packages\":[{\"package_id\":\"pkg.a\","
                               "\"package_version\":\"2.0.0\",\"platform\":\""))
      << json;
  EXPECT_NE(json.find("\"status\":\"installed\"}"), std::string::npos);
  EXPECT_TRUE(json.ends_with("],\"maintenance_warnings\":[]}"));

  const auto first = check_store(manager.root());
  ASSERT_EQ(first.size(), 3U);
  EXPECT_EQ(entry_names(manager.root() / kObjectsFolder).size(), 3U);
  EXPECT_TRUE(entry_names(manager.root() / kStagingFolder).empty());

  // The same archive as before: its content matches the installed release, so the install succeeds
  // without a new object and reports a different status.
  auto again = manager.install_from_archive(input_ / "a.ZIP");
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_EQ(again->packages.size(), 1U);
  EXPECT_EQ(again->packages[0].status, InstallStatus::AlreadyInstalled);
  EXPECT_NE(install_report_json(*again).find("\"status\":\"already_installed\""), std::string::npos);
  EXPECT_EQ(check_store(manager.root()), first);  // installed_at kept

  const auto before = read_file(manager.root() / kPrimaryCatalogFile);
  // Same id and version as the installed package, but with one more file. An installed release is
  // never replaced by other content, so this must fail and leave the catalog bytes, the three
  // objects and the empty staging folder as they were.
  const fs::path other = add_zip("other/a.zip", "pkg.a", "2.0.0", "other content");
  auto conflict = manager.install_from_archive(other);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().kind(), Kind::ReleaseConflict);
  EXPECT_EQ(conflict.error().message(), "the package version is already installed with different content");
  EXPECT_EQ(read_file(manager.root() / kPrimaryCatalogFile), before);
  EXPECT_EQ(entry_names(manager.root() / kObjectsFolder).size(), 3U);
  EXPECT_TRUE(entry_names(manager.root() / kStagingFolder).empty());
}

TEST_F(InstallTest, SelectionKeepsTheGreatestVersionAndRetiresTheSlot) {
  // Three archives of one package shrink to one report entry: 1.0.0 loses to 1.2.0, and the second
  // 1.2.0 is no conflict because its content equals the first.
  add_zip("a1.zip", "pkg.a", "1.0.0");
  add_zip("a2.zip", "pkg.a", "1.2.0");
  add_zip("a3.zip", "pkg.a", "1.2.0");  // equal content: one entry
  auto manager = open();
  auto report = manager.install_from_directory(input_);
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_EQ(report->packages.size(), 1U);
  EXPECT_EQ(report->packages[0].package_version, "1.2.0");

  // An older version installed alone retires the whole slot.
  fs::remove_all(input_);
  auto older = manager.install_from_archive(add_zip("old.zip", "pkg.a", "1.0.0"));
  ASSERT_TRUE(older) << older.error().message();
  // 1.2.0 is gone although it is the greater version: the greatest version wins only within one
  // batch, while a later install replaces whatever the package had.
  const auto records = check_store(manager.root());
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].package_version, "1.0.0");
  // Its object was reclaimed by the maintenance pass.
  EXPECT_EQ(entry_names(manager.root() / kObjectsFolder), std::set<std::string>{records[0].object_digest});

  // Clears old.zip away, so that the next batch holds nothing but the two pkg.x archives.
  fs::remove_all(input_);
  // Both are pkg.x 1.0.0 and only the second has the extra file. Neither version is greater, so
  // there is nothing to choose by and the whole batch is refused.
  add_zip("x.zip", "pkg.x", "1.0.0");
  add_zip("y.zip", "pkg.x", "1.0.0", "different");
  auto conflict = manager.install_from_directory(input_);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(),
            "the batch contains one selected package version with different content");
}

TEST_F(InstallTest, InputListingRules) {
  // Turns a result into text, so that an unexpected success appears as "ok" in the failure output
  // beside the message that was expected.
  const auto message = [](const auto& result) {
    return result ? std::string("ok") : result.error().message();
  };
  fs::create_directories(input_);
  EXPECT_EQ(message(PackageInput::from_directory(input_)),
            "input directory contains no direct regular package ZIP files");
  // None of these is a candidate: a bare ".zip" has no name before the extension, the next two
  // have other extensions, and the link is not a regular file. The message is therefore the same
  // as for an empty folder.
  write_file(input_ / ".zip", "");
  write_file(input_ / "p.zip.bak", "");
  write_file(input_ / "p.zipx", "");
  fs::create_symlink(folder_.path() / "elsewhere.zip", input_ / "link.zip");
  EXPECT_EQ(message(PackageInput::from_directory(input_)),
            "input directory contains no direct regular package ZIP files");
  EXPECT_EQ(message(PackageInput::from_directory(folder_.path() / "missing")),
            "algorithm package input must be a readable directory");
  write_file(folder_.path() / "file", "");
  EXPECT_EQ(message(PackageInput::from_directory(folder_.path() / "file")),
            "algorithm package input must be a directory");
  // The link points at a real, readable folder and is still refused, so the input folder itself is
  // not reached through a link either.
  fs::create_directory_symlink(input_, folder_.path() / "dirlink");
  EXPECT_EQ(message(PackageInput::from_directory(folder_.path() / "dirlink")),
            "algorithm package input must be a directory");

  // Empty files are listed without complaint: the listing looks at names, types and sizes and
  // leaves the content to the install.
  write_file(input_ / "b.zip", "");
  write_file(input_ / "A.zip", "");
  write_file(input_ / "a-1.zip", "");
  auto listed = PackageInput::from_directory(input_);
  ASSERT_TRUE(listed);
  std::vector<std::string> order;
  for (const auto& i : *listed) order.push_back(i.source_file_name);
  // The order is that of the raw bytes: 'A' (0x41) comes before 'a' (0x61). Sorted by folded
  // names, a-1.zip would come first, because '-' (0x2d) is less than '.' (0x2e).
  EXPECT_EQ(order, (std::vector<std::string>{"A.zip", "a-1.zip", "b.zip"}));

  // Folds to the same name as A.zip, which is still in the folder. Each clash is removed again
  // before the next one is set up, so one pair at a time causes the error.
  write_file(input_ / "a.ZIP", "");
  EXPECT_EQ(message(PackageInput::from_directory(input_)),
            "input contains case-folded or Unicode-aliased ZIP file names");
  fs::remove(input_ / "a.ZIP");
  // The two bytes are the UTF-8 form of U+00DF, the German sharp s, whose full case folding is
  // "ss". It therefore clashes with ss.zip, which a fold that maps one character to one character
  // would miss.
  write_file(input_ / "\xc3\x9f.zip", "");
  write_file(input_ / "ss.zip", "");
  EXPECT_EQ(message(PackageInput::from_directory(input_)),
            "input contains case-folded or Unicode-aliased ZIP file names");
  fs::remove(input_ / "ss.zip");
  // The letter e followed by the combining acute accent U+0301, against the single character
  // U+00E9 in the next file. The bytes differ but the names are canonically equivalent, so they
  // count as one name.
  write_file(input_ / "e\xcc\x81.zip", "");
  write_file(input_ / "\xc3\xa9.zip", "");
  EXPECT_EQ(message(PackageInput::from_directory(input_)),
            "input contains case-folded or Unicode-aliased ZIP file names");
  fs::remove(input_ / "\xc3\xa9.zip");
  // The byte 0xff cannot occur in UTF-8, so this name can be neither folded nor reported as text.
  write_file(input_ / "bad\xff.zip", "");
  EXPECT_EQ(message(PackageInput::from_directory(input_)), "package ZIP file name must be valid UTF-8");
  fs::remove(input_ / "bad\xff.zip");

  // Exactly the limit passes; one byte more fails with the name (sparse files).
  fs::resize_file(input_ / "b.zip", kArchiveSizeLimit);
  EXPECT_TRUE(PackageInput::from_directory(input_));
  fs::resize_file(input_ / "b.zip", kArchiveSizeLimit + 1);
  auto big = PackageInput::from_directory(input_);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "ZIP exceeds the archive size limit");
  EXPECT_EQ(big.error().source_file(), "b.zip");
}

TEST_F(InstallTest, SourceNamesAndDirectRegularFiles) {
  // The name is only a label for reports and errors. A path whose last part is empty, a dot name
  // or not valid UTF-8 falls back to "package.zip".
  EXPECT_EQ(package_source_name("d/p.zip"), "p.zip");
  EXPECT_EQ(package_source_name("d/"), "package.zip");
  EXPECT_EQ(package_source_name("d/.."), "package.zip");
  EXPECT_EQ(package_source_name("d/."), "package.zip");
  EXPECT_EQ(package_source_name("/"), "package.zip");
  EXPECT_EQ(package_source_name("d/bad\xff.zip"), "package.zip");

  fs::create_directories(input_);
  // Joining an empty path adds a trailing separator, so the path has no file name and the error
  // carries the fallback label.
  auto dir = PackageInput::from_archive(input_ / "");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "package ZIP must be a direct regular file");
  EXPECT_EQ(dir.error().source_file(), "package.zip");

  // A FIFO is refused at once, never waited on for a writer.
  platform::testing::make_fifo(input_ / "x.zip");
  auto fifo = PackageInput::from_archive(input_ / "x.zip");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "package ZIP must be a direct regular file");
  EXPECT_EQ(fifo.error().source_file(), "x.zip");
  // The listing lets the FIFO through, unlike a symbolic link, and the install is what refuses it.
  // Both ways in must therefore make the check for a regular file.
  auto listed = PackageInput::from_directory(input_);
  ASSERT_TRUE(listed);
  auto manager = open();
  auto installed = manager.install_batch(std::move(*listed));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), "package ZIP must be a direct regular file");
  // Taken out so that the later listing of this folder holds real.zip alone.
  fs::remove(input_ / "x.zip");

  const fs::path real = add_zip("real.zip", "pkg.a", "1.0.0");
  // The target is a valid package, so being a link is the one reason for the refusal.
  fs::create_symlink(real, folder_.path() / "link.zip");
  auto link = PackageInput::from_archive(folder_.path() / "link.zip");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "package ZIP must be a direct regular file");

  // Replaced by a link after listing: refused at the copy, with no source file.
  auto inputs = PackageInput::from_directory(input_);
  ASSERT_TRUE(inputs);
  fs::rename(real, folder_.path() / "moved.zip");
  fs::create_symlink(folder_.path() / "moved.zip", real);
  auto swapped = manager.install_batch(std::move(*inputs));
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message(), "package ZIP must be a direct regular file");
  EXPECT_FALSE(swapped.error().source_file());
  EXPECT_TRUE(entry_names(manager.root() / kStagingFolder).empty());
}

TEST_F(InstallTest, AHostileArchiveInABatchChangesNothing) {
  namespace z = zip::testing;
  // Cases without a message are checked by error kind and source file only.
  struct Case {
    const char* name;
    std::string bytes;
    const char* message = nullptr;  // checked when given
  };
  auto link = z::stored("pkg/evil", "/etc/passwd");
  // 0120777 is the Unix mode of a symbolic link with all permission bits set, which makes the
  // entry's stored text the target of the link.
  link.external_attributes = z::unix_attributes(0120777);
  std::string deep;  // 2,100 levels in 4,200 bytes: no whole path below the store can name it
  for (int level = 1; level < 2100; ++level) deep += "d/";
  std::string long_name;  // 1,025 bytes in five short levels
  // Four parts of 200 letters and a slash make 804 bytes, so the last part gets 1025 - 804 = 221.
  // Each part stays shorter than the 300-byte one in component.zip, which leaves the total length
  // as the thing that is refused.
  for (int level = 0; level < 4; ++level) long_name += std::string(200, 'n') + '/';
  long_name += std::string(1025 - long_name.size(), 'f');
  std::string nested;  // 65 levels
  // 64 folders, and the file "x" below them makes the 65th level.
  for (int level = 1; level < 65; ++level) nested += "d/";
  const std::vector<Case> cases = {
      {"slip.zip", z::build_zip({z::stored("../../outside.txt", "x")})},
      {"symlink.zip", z::build_zip({link})},
      {"bomb.zip", z::build_zip({z::deflated_zeros("pkg/zeros.bin", 600'000'000)})},
      {"deep.zip", z::build_zip({z::stored(deep + "x.txt", "x")}), "ZIP entry is nested too deeply"},
      {"nested.zip", z::build_zip({z::stored(nested + "x", "x")}), "ZIP entry is nested too deeply"},
      {"component.zip", z::build_zip({z::stored("pkg/" + std::string(300, 'c') + "/x.txt", "x")}),
       "ZIP entry has a path component that is too long"},
      {"name.zip", z::build_zip({z::stored(long_name, "x")}), "ZIP entry name is too long"},
  };
  auto manager = open();
  add_zip("a.zip", "pkg.a", "1.0.0");
  // Installed first so that the store has a catalog and an object that a refused batch could
  // damage.
  ASSERT_TRUE(manager.install_from_directory(input_));
  // A good package that is not installed yet takes part in every batch below. If a batch were
  // applied in part, pkg.z would appear in the catalog or among the objects.
  add_zip("z.zip", "pkg.z", "1.0.0");
  const std::string catalog = read_file(manager.root() / kPrimaryCatalogFile);
  const auto objects = tree(manager.root() / kObjectsFolder);
  // Names beside the store home are compared too, so an entry that landed directly in the
  // temporary folder would be noticed.
  const auto outside_before = entry_names(folder_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(input_ / c.name, c.bytes);
    auto result = manager.install_from_directory(input_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Kind::InvalidArchive) << result.error().message();
    if (c.message) {
      EXPECT_EQ(result.error().message(), c.message);
    }
    EXPECT_EQ(result.error().source_file(), c.name);
    EXPECT_EQ(read_file(manager.root() / kPrimaryCatalogFile), catalog);
    EXPECT_EQ(tree(manager.root() / kObjectsFolder), objects);
    EXPECT_EQ(entry_names(folder_.path()), outside_before);
    EXPECT_TRUE(entry_names(manager.root() / kStagingFolder).empty());
    EXPECT_TRUE(entry_names(manager.root() / kTrashFolder).empty());
    // Each batch must hold one bad archive only, or the reported source file could be that of an
    // earlier case.
    fs::remove(input_ / c.name);
  }
}

// A local header that says otherwise than its central entry lets a second
// reader of the same archive unpack other names or other bytes than were
// checked: such an archive is refused whole, while one whose local headers
// leave CRC and sizes to data descriptors is honest and installs.
TEST_F(InstallTest, AnArchiveWhoseLocalHeadersDisagreeIsRefusedAndDataDescriptorsInstall) {
  using Member = zip::testing::BuilderEntry;
  struct Case {
    const char* what;
    std::function<void(Member&)> edit;  // applied to every file member
    std::string message;
  };
  const std::string disagree = " differs from the central directory";
  // Each edit changes the local header and leaves the central entry as it was. The last case
  // alters both local sizes, and the message names the compressed one, so that is the first to be
  // reported.
  const std::vector<Case> cases = {
      {"local name", [](Member& m) { m.local_name = "pkg/../" + m.name; },
       "invalid ZIP entry: local header name" + disagree},
      {"local method", [](Member& m) { m.local_method = 8; },
       "invalid ZIP entry: local header compression method" + disagree},
      {"encrypted only locally", [](Member& m) { m.local_flags = m.flags | 0x0001; },
       "invalid ZIP entry: local header encryption flag" + disagree},
      {"local CRC-32", [](Member& m) { m.local_crc32 = m.crc32 ^ 0x10; },
       "invalid ZIP entry: local header CRC-32" + disagree},
      {"local size",
       [](Member& m) { m.local_compressed_size = m.local_uncompressed_size = m.uncompressed_size + 1; },
       "invalid ZIP entry: local header compressed size" + disagree},
  };
  auto manager = open();
  add_zip("a.zip", "pkg.a", "1.0.0");
  ASSERT_TRUE(manager.install_from_directory(input_));
  const std::string catalog = read_file(manager.root() / kPrimaryCatalogFile);
  const auto objects = tree(manager.root() / kObjectsFolder);
  const auto builder = PackageBuilder::standard("pkg.d", "1.0.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(input_ / "d.zip", builder.zip_bytes([&](Member& m) {
      // Names that end in a slash are folder entries. They stay unedited, so the disagreement is
      // found on a file.
      if (!m.name.ends_with('/')) c.edit(m);
    }));
    auto result = manager.install_from_archive(input_ / "d.zip");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Kind::InvalidArchive);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(result.error().source_file(), "d.zip");
    EXPECT_EQ(read_file(manager.root() / kPrimaryCatalogFile), catalog);
    EXPECT_EQ(tree(manager.root() / kObjectsFolder), objects);
    EXPECT_TRUE(entry_names(manager.root() / kStagingFolder).empty());
  }
  // The archive now differs from an ordinary one only in its data descriptors. It uses the file
  // name the refused cases used, which shows that their failures left nothing that blocks a later
  // install.
  write_file(input_ / "d.zip", builder.zip_bytes([](Member& m) { m.data_descriptor = true; }));
  auto described = manager.install_from_archive(input_ / "d.zip");
  ASSERT_TRUE(described) << described.error().message();
  ASSERT_EQ(described->packages.size(), 1U);
  EXPECT_EQ(described->packages[0].status, InstallStatus::Installed);
  // pkg.a from the start of the test and pkg.d.
  EXPECT_EQ(check_store(manager.root()).size(), 2U);
}

// The package of `id` loads in a process of its own: the store tool holds
// it and prints the object's path.
std::optional<std::string> load_in_tool(const fs::path& home, const std::string& id) {
  // The path is read before stdin is closed and the process is awaited last. A non-zero exit
  // counts as not loaded, whatever was printed, so callers get a path only from a run that
  // succeeded throughout.
  platform::testing::SpawnedProcess tool({MOVRA_STORE_TOOL, "--home", home.string(), "hold", id});
  auto line = tool.read_line();
  tool.close_stdin();
  if (tool.wait() != 0) return std::nullopt;
  return line;
}

// Proves P10 (docs/stores.md).
TEST_F(InstallTest, ACatalogNamingAMissingOrDamagedObjectIsRepairedByTheSameInstall) {
  // The extra text gives the package a file that the last two cases can remove or cut short
  // without touching the others.
  const fs::path zip = add_zip("a.zip", "pkg.a", "1.0.0", "a third file");
  struct Case {
    const char* what;
    std::function<void(const fs::path& object)> damage;
  };
  const std::vector<Case> cases = {
      {"object missing", [](const fs::path& object) { fs::remove_all(object); }},
      {"object emptied",
       [](const fs::path& object) {
         fs::remove_all(object);
         fs::create_directory(object);
       }},
      {"a file missing", [](const fs::path& object) { fs::remove(object / "resources/extra.txt"); }},
      {"a file cut short", [](const fs::path& object) { write_file(object / "resources/extra.txt", "a"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a new store with an intact install, so its damage does not add to that
    // of the case before.
    fs::remove_all(home_);
    auto manager = open();
    ASSERT_TRUE(manager.install_from_archive(zip));
    const auto records = check_store(manager.root());
    ASSERT_EQ(records.size(), 1U);
    const fs::path object = manager.root() / kObjectsFolder / records[0].object_digest;
    c.damage(object);
    // Shows that the damage really keeps the package from loading; without this the repair below
    // would prove nothing.
    ASSERT_FALSE(load_in_tool(home_, "pkg.a"));

    platform::testing::SpawnedProcess tool(
        {MOVRA_STORE_TOOL, "--home", home_.string(), "install-archive", zip.string()});
    const auto line = tool.read_line().value_or("");
    EXPECT_EQ(tool.wait(), 0);
    // The search text includes the quote before the word, so "already_installed" does not match. A
    // catalog record whose object is damaged must not count as an existing install.
    EXPECT_NE(line.find("\"status\":\"installed\""), std::string::npos) << line;
    // Equal content has an equal digest, so the repaired object has to return under the very path
    // the catalog already names.
    EXPECT_EQ(load_in_tool(home_, "pkg.a"), object.string());
    ASSERT_EQ(check_store(manager.root()).size(), 1U);
    EXPECT_EQ(entry_names(manager.root() / kObjectsFolder), std::set<std::string>{records[0].object_digest});
  }
}

// Proves P10 (docs/stores.md).
TEST_F(InstallTest, RecoveryPromotesAStagedTreeTheCatalogNamesWhenItsObjectIsMissing) {
  // A power loss that kept the catalog but not the rename of the tree into
  // objects/: the tree is back in staging, where the install extracted it.
  for (const char* top : {"", "pkg"}) {
    // With "" the package files lie at the root of the ZIP; with "pkg" they lie in one top folder.
    // The tree that becomes the object is a different folder in each case, and recovery has to
    // find both.
    SCOPED_TRACE(top);
    fs::remove_all(home_);
    auto builder = PackageBuilder::standard("pkg.a", "1.0.0");
    if (*top != '\0') builder.top(top);
    fs::create_directories(input_);
    builder.write_zip(input_ / "a.zip");
    const fs::path root = open().root();
    {
      // At this step both catalog copies name the object, while the staging folder has not yet
      // been moved to the trash. Killing the tool here keeps that folder and its journal for
      // recovery to use.
      platform::testing::SpawnedProcess tool({MOVRA_STORE_TOOL, "--home", home_.string(), "--pause-at",
                                              "backup_written", "install-archive",
                                              (input_ / "a.zip").string()});
      ASSERT_EQ(tool.read_line(), "paused at backup_written");
      tool.kill();
    }
    const auto staged = entry_names(root / kStagingFolder);
    ASSERT_EQ(staged.size(), 1U);
    const auto objects = entry_names(root / kObjectsFolder);
    ASSERT_EQ(objects.size(), 1U);
    // "0" is the folder of the batch's first archive. With a top folder the tree goes back one
    // level deeper, to extracted/0/pkg, which is where the install took it from.
    fs::path tree = root / kStagingFolder / *staged.begin() / "extracted" / "0";
    if (*top != '\0') tree /= top;
    fs::rename(root / kObjectsFolder / *objects.begin(), tree);

    // Nothing has opened the store since the rename above, so the tool's own opening must bring
    // the tree back before the package can load. check_store then hashes the object again.
    EXPECT_EQ(load_in_tool(home_, "pkg.a"), (root / kObjectsFolder / *objects.begin()).string());
    EXPECT_EQ(check_store(root).size(), 1U);
    EXPECT_TRUE(entry_names(root / kStagingFolder).empty());
  }
}

TEST_F(InstallTest, RetriedFailingInstallsLeaveNoTrash) {
  namespace z = zip::testing;
  // Four times the entries one emptying of the trash may remove, and no
  // manifest: each install extracts all of them and then fails. Left to the
  // bounded emptying, every retry would leave most of its files behind.
  constexpr std::size_t kEntries = 4 * kTrashRemovalBudget;
  std::vector<z::BuilderEntry> entries;
  // Spreads the files over folders of at most 100: entry 250 becomes pkg/2/50.
  for (std::size_t i = 0; i < kEntries; ++i) {
    entries.push_back(z::stored("pkg/" + std::to_string(i / 100) + "/" + std::to_string(i % 100), "x"));
  }
  write_file(input_ / "big.zip", z::build_zip(entries));
  auto manager = open();
  const fs::path trash = manager.root() / kTrashFolder;
  // The count must be zero after every attempt, not just the last, so that leftovers cannot pile
  // up as the same install is tried again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto result = manager.install_from_archive(input_ / "big.zip");
    ASSERT_FALSE(result);
    ASSERT_EQ(result.error().kind(), Kind::InvalidArchive) << result.error().message();
    std::size_t left = 0;
    // The trash folder need not exist, and iterating over a missing folder would throw.
    if (fs::exists(trash)) {
      for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(trash)) ++left;
    }
    EXPECT_EQ(left, 0U) << "after attempt " << attempt;
  }
  EXPECT_TRUE(entry_names(manager.root() / kStagingFolder).empty());
}

// What one event of the disk touched, named for its role in the store.
std::string role_of(const fs::path& root, const fs::path& staging, const fs::path& path) {
  // The tests run from the particular to the general, and batch ids, digests and temporary
  // suffixes are replaced by fixed words, so that the events of two runs compare equal. A path
  // that fits no role is returned whole and so shows up in the failed comparison.
  if (path.empty()) return "-";  // a file flushed through its handle: the ZIP copy
  const std::string name = path.filename().string();
  if (path == staging) return "staging";
  if (path == staging / "extracted" / "0") return "package tree";
  // The relative path of anything outside the tree starts with "..": the journal, for example,
  // becomes "../../transaction.json". Such paths go on to the tests below.
  if (path.lexically_relative(staging / "extracted" / "0").string().find("..") != 0)
    return "in the package tree";
  if (path.parent_path() == staging) {
    if (name == "transaction.json") return "journal";
    if (name.starts_with(".transaction.json.")) return "journal temporary";
  }
  if (path == root) return "store root";
  if (path == root / kObjectsFolder) return "objects";
  if (path.parent_path() == root / kObjectsFolder) return "object";
  if (path.parent_path() == root) {
    if (name == "catalog.json" || name == "catalog.backup.json") return name;
    if (name.starts_with(".catalog.json.")) return "primary temporary";
    if (name.starts_with(".catalog.backup.json.")) return "backup temporary";
  }
  if (path.lexically_relative(root).string().starts_with(".trash/")) return "trash";
  return path.string();
}

// A tree of a few files is flushed file by file, then folder by folder;
// a large one by one flush of its file system (ForeignTreesTest shows the
// bound).
// Proves P2 (docs/stores.md).
TEST_F(InstallTest, OneInstallFlushesItsTreeOnceBeforeTheRenameAndNothingUnasked) {
  const fs::path zip = add_zip("a.zip", "pkg.a", "1.0.0", "a third file");
  auto manager = open();
  std::vector<std::string> seen;
  {
    // Started after the store is opened, so only the events of the install are recorded.
    platform::testing::ScopedDiskEventRecorder recorder;
    auto report = manager.install_from_archive(zip);
    ASSERT_TRUE(report) << report.error().message();
    // The staging folder bears the batch id, which is known only from the report, so the events
    // are named after the install has finished.
    const fs::path staging = manager.root() / kStagingFolder / report->batch_id;
    for (const auto& e : recorder.events())
      seen.push_back(std::string(to_text(e.kind)) + " " + role_of(manager.root(), staging, e.path));
  }
  // One journal update: flush the temporary, rename it over the journal, flush the folder. A power
  // loss between these steps leaves either the old journal or the new one, never a part of one.
  const std::vector<std::string> journal = {"file journal temporary", "rename journal", "directory staging"};
  std::vector<std::string> expected;
  const auto add = [&](const std::vector<std::string>& events) {
    expected.insert(expected.end(), events.begin(), events.end());
  };
  add(journal);     // preparing
  add({"file -"});  // the ZIP copy
  add(journal);     // promoting
  // The whole tree, each of its four files and then each of its three
  // folders (the tree first), before the rename makes it an object.
  add(std::vector<std::string>(4, "file in the package tree"));
  add({"directory package tree", "directory in the package tree", "directory in the package tree"});
  add({"rename object"});
  add(journal);  // the object
  // The rename reaches the disk with its folder, before the catalog names it.
  add({"directory objects"});
  add(journal);  // the retired records
  // The primary copy is renamed and its folder flushed, and the journal records the commit, before
  // the backup is touched. At no moment are both copies being replaced.
  add({"file primary temporary", "rename catalog.json", "directory store root"});
  add(journal);  // catalog_committed
  add({"file backup temporary", "rename catalog.backup.json", "directory store root"});
  add({"rename trash"});  // the settled staging folder
  // Compares the full sequence, so an extra flush fails the test just as a missing or misplaced
  // one does.
  EXPECT_EQ(seen, expected);
}

TEST_F(InstallTest, ARenameOntoAnObjectThatAppearedIsRefused) {
  add_zip("a.zip", "pkg.a", "1.0.0");
  auto manager = open();
  const fs::path objects = manager.root() / kObjectsFolder;
  // An empty folder of the object's name appears between the existence test and the rename.
  platform::testing::ScopedRenameFault fault(
      [&](const fs::path&, const fs::path& to) {
        // A plain POSIX rename silently replaces an empty folder, so the install can fail here
        // only if its rename refuses an existing target. The parent test confines this to
        // promotions and leaves the journal and catalog renames alone.
        if (to.parent_path() == objects) fs::create_directories(to);
        return false;
      },
      0);
  auto report = manager.install_from_directory(input_);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind(), Kind::IoError);
  EXPECT_TRUE(report.error().message().starts_with("promote package object")) << report.error().message();
}

TEST_F(InstallTest, DiskFullAndReadOnlyAtEachWriteLeaveTheStoreWhole) {
  add_zip("a.zip", "pkg.a", "1.0.0");
  add_zip("b.zip", "pkg.b", "1.0.0");
  // Each combination of error code and file step is repeated with the fault on the first, second,
  // third and later such operation, so that the install is interrupted at every place where it
  // performs that step.
  for (const int code : {ENOSPC, EROFS}) {
    for (const auto step :
         {platform::testing::FileFaultStep::Create, platform::testing::FileFaultStep::Write,
          platform::testing::FileFaultStep::Sync, platform::testing::FileFaultStep::Rename}) {
      for (unsigned nth = 1;; ++nth) {
        SCOPED_TRACE(::testing::Message()
                     << "code " << code << " step " << static_cast<int>(step) << " nth " << nth);
        fs::remove_all(home_);
        // Opened before the fault is set, so that nth counts the operations of the install and not
        // those that create the store.
        auto manager = open();
        std::expected<InstallReport, AlgorithmPackageError> report;
        {
          platform::testing::ScopedFileFault fault(step, code, nth);
          report = manager.install_from_directory(input_);
        }
        // The fault is out of scope by now. The store is opened afresh, as after a restart, and
        // both catalog copies must then agree.
        const auto records = check_store(open().root());
        if (report) {
          EXPECT_EQ(records.size(), 2U);
          // A success with warnings means the fault struck after the batch was already committed,
          // so the search goes on with the next operation. Only a success without warnings shows
          // that nth has passed the last one.
          bool warned = !report->maintenance_warnings.empty();
          if (!warned) break;  // the fault struck nothing any more: every write was covered
          continue;
        }
        EXPECT_EQ(report.error().kind(), code == ENOSPC ? Kind::InsufficientDiskSpace : Kind::IoError)
            << report.error().message();
        // The batch is all or nothing: after a failure the store may hold both packages or
        // neither, but not one.
        EXPECT_TRUE(records.empty() || records.size() == 2U);
        // Ends the search if installs keep failing, since the loop has no limit of its own.
        ASSERT_LT(nth, 200U);
      }
    }
  }
}

// The parameter is the name of the step at which the tool pauses and is killed.
class InstallCrashTest : public InstallTest, public ::testing::WithParamInterface<const char*> {};

// Proves P4 and P8 (docs/stores.md).
TEST_P(InstallCrashTest, KilledAtEachStepTheStoreHoldsBothOrNeither) {
  add_zip("a.zip", "pkg.a", "1.0.0");
  add_zip("b.zip", "pkg.b", "1.0.0");
  const fs::path root = open().root();
  {
    platform::testing::SpawnedProcess tool({MOVRA_STORE_TOOL, "--home", home_.string(), "--pause-at",
                                            GetParam(), "install-dir", input_.string()});
    // Confirms that the tool reached the step, so the kill happens there and not earlier. The
    // pause also makes the moment of the kill the same in each run.
    ASSERT_EQ(tool.read_line(), std::string("paused at ") + GetParam());
    tool.kill();
  }
  std::vector<CatalogRecord> records;
  // The first opening recovers from the kill. The next two must find a settled store and change
  // nothing that breaks it, so recovery has to bear repetition.
  for (int opens = 0; opens < 3; ++opens) {
    auto manager = AlgorithmPackageManager::open_in(home_, "glove");
    ASSERT_TRUE(manager) << manager.error().message();
    records = check_store(root);
    ASSERT_TRUE(records.empty() || records.size() == 2U);
  }
  std::set<std::string> referenced;
  for (const auto& r : records) referenced.insert(r.object_digest);
  // Equality works both ways: no catalog record lacks its object, and no object of the interrupted
  // batch stays behind without a record.
  EXPECT_EQ(entry_names(root / kObjectsFolder), referenced);
  EXPECT_TRUE(entry_names(root / kStagingFolder).empty());
  // Killed between a catalog temporary's write and its rename: the opening
  // after it removed the temporary.
  for (const auto& name : entry_names(root)) {
    EXPECT_FALSE(name.starts_with(".catalog") && name.ends_with(".tmp")) << name;
  }
}

// The steps run from the creation of the staging folder to the emptying of the trash, and so cover
// both sides of the catalog commit. A name the tool does not reach fails the test, because the
// expected "paused at" line is then not printed.
INSTANTIATE_TEST_SUITE_P(Steps, InstallCrashTest,
                         ::testing::Values("staging_created", "journal_preparing", "inputs_copied",
                                           "journal_promoting", "object_renamed", "journal_retired",
                                           "primary_temporary_written", "primary_written",
                                           "journal_committed", "backup_written", "trash_emptied"));

TEST_F(InstallTest, TwoProcessesInstallAtOnce) {
  const fs::path a = add_zip("one/a.zip", "pkg.a", "1.0.0");
  const fs::path b = add_zip("two/b.zip", "pkg.b", "1.0.0");
  const fs::path root = open().root();
  // All tools are started before the output of any is read, so that their installs can overlap.
  // Lines come back in the order of `zips`, not in the order of finishing.
  const auto run = [&](const std::vector<fs::path>& zips) {
    std::vector<std::unique_ptr<platform::testing::SpawnedProcess>> tools;
    for (const auto& zip : zips) {
      tools.push_back(std::make_unique<platform::testing::SpawnedProcess>(std::vector<std::string>{
          MOVRA_STORE_TOOL, "--home", home_.string(), "--retry-busy", "install-archive", zip.string()}));
    }
    std::vector<std::string> lines;
    for (auto& tool : tools) {
      lines.push_back(tool->read_line().value_or(""));
      EXPECT_EQ(tool->wait(), 0);
    }
    return lines;
  };
  // Different packages: both records must survive, so neither process may write a catalog based on
  // what it read before the other's commit.
  run({a, b});
  auto records = check_store(root);
  EXPECT_EQ(records.size(), 2U);

  const fs::path c = add_zip("three/c.zip", "pkg.c", "1.0.0");
  // The same archive twice: whichever process comes second must see the other's commit and report
  // the package as already installed.
  const auto lines = run({c, c});
  // The quotes on both sides of the word keep "already_installed" from being counted here. Each
  // comparison adds 0 or 1, so the sums do not depend on which process won.
  const int installed = (lines[0].find("\"installed\"") != std::string::npos) +
                        (lines[1].find("\"installed\"") != std::string::npos);
  const int already = (lines[0].find("already_installed") != std::string::npos) +
                      (lines[1].find("already_installed") != std::string::npos);
  EXPECT_EQ(installed, 1) << lines[0] << "\n" << lines[1];
  EXPECT_EQ(already, 1);
  open();
  EXPECT_EQ(check_store(root).size(), 3U);
  EXPECT_EQ(entry_names(root / kObjectsFolder).size(), 3U);
}

TEST_F(InstallTest, FourProcessesWorkingOnOneStoreFailNoOperationWithAnIoError) {
  // Two processes on each of two packages; every operation ends by emptying
  // the trash outside the catalog lock while the others move into it.
  const std::vector<fs::path> zips = {add_zip("a.zip", "pkg.a", "1.0.0"), add_zip("b.zip", "pkg.b", "1.0.0")};
  const fs::path root = open().root();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    std::vector<std::unique_ptr<platform::testing::SpawnedProcess>> tools;
    for (int i = 0; i < 4; ++i) {
      // Tools 0 and 2 work on pkg.a and tools 1 and 3 on pkg.b, so there is rivalry over one
      // package as well as between packages.
      tools.push_back(std::make_unique<platform::testing::SpawnedProcess>(
          std::vector<std::string>{MOVRA_STORE_TOOL, "--home", home_.string(), "--retry-busy", "churn", "20",
                                   zips[i % 2].string(), i % 2 == 0 ? "pkg.a" : "pkg.b", "1.0.0"}));
    }
    std::vector<std::string> io_failures;
    std::size_t lines = 0;
    for (auto& tool : tools) {
      // Reads up to "done" or until no further line comes. Other reported failures are counted in
      // `lines` but tolerated; only those that point to a failed file operation are collected.
      while (auto line = tool->read_line(std::chrono::minutes(5))) {
        if (*line == "done") break;
        ++lines;
        // A failure of that kind, or a warning of a failed file step.
        if (line->find(": IoError: ") != std::string::npos ||
            line->find(": InsufficientDiskSpace: ") != std::string::npos ||
            line->find("(os error ") != std::string::npos) {
          io_failures.push_back(*line);
        }
      }
      EXPECT_EQ(tool->wait(), 0);
    }
    std::string all;
    for (const auto& f : io_failures) all += f + "\n";
    EXPECT_TRUE(io_failures.empty()) << io_failures.size() << " of " << lines << " lines:\n" << all;
    // Whatever the last operations left for a later pass, the next openings
    // settle: a retired object that a backup named while one pass ran waits
    // for the pass after it.
    std::set<std::string> referenced;
    for (int pass = 0; pass < 3; ++pass) {
      open();
      referenced.clear();
      for (const auto& r : check_store(root)) referenced.insert(r.object_digest);
      // Stops at the first opening after which the objects match the catalog. The check after the
      // loop decides the test, and fails if three openings were not enough.
      if (entry_names(root / kObjectsFolder) == referenced) break;
    }
    EXPECT_EQ(entry_names(root / kObjectsFolder), referenced);
  }
}

}  // namespace
}  // namespace movra::packages
