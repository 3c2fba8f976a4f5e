/*
 * Runs the catalog store against real files in a temporary folder and checks what the two copies
 * hold afterwards. The fixture gives each test its own store root, and the helpers build sealed
 * catalogs, their canonical text, damaged or compact variants, and installed objects that hash to
 * their folder name. The table test rebuilds the root for each row, arranges one state, loads,
 * then compares the result, the bytes and whether each copy was replaced. Later tests cover plain
 * reads, writes under injected file faults, and the record selection functions, which need no
 * files.
 */
#include "algorithm-packages/catalog_store/catalog_store.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include "algorithm-packages/objects/object_digest.hpp"
#include "platform/fs.hpp"
#include "platform/testing/file_faults.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::packages {
namespace {

namespace fs = std::filesystem;
using Kind = AlgorithmPackageErrorKind;

// Creates the parent folders first, so a row can write deep paths even after removing the whole
// root. The stream is a temporary, so the file is flushed and closed before the function returns.
void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A missing path and a folder both give nullopt, so the before and after comparisons also work for
// rows where a copy is absent or is a folder.
std::optional<std::string> read(const fs::path& path) {
  if (!fs::is_regular_file(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Records built here share one package and one windows/x86_64 slot and differ only in version and
// object digest. The values follow the field order of CatalogRecord.
CatalogRecord record(std::string version, std::string object_digest) {
  return {"movra.hand",
          std::move(version),
          "sha256:" + std::string(64, 'a'),
          std::move(object_digest),
          "windows",
          "x86_64",
          "movra_hand",
          1,
          0,
          1765000000000};
}

// Sealing comes after the records are in place, because the checksum has to match the payload. The
// check is EXPECT rather than ASSERT since ASSERT cannot be used in a function that returns a
// value.
Catalog sealed(std::vector<CatalogRecord> records) {
  Catalog c;
  c.payload.installations = std::move(records);
  EXPECT_TRUE(seal_catalog(c));
  return c;
}

std::string text_of(const Catalog& c) { return encode_catalog(c).value(); }

// Gives the same JSON in non-canonical form: spaces and line breaks outside strings go, those
// inside stay, so { "a": "b c" } becomes {"a":"b c"}. Each quote flips the state, so the text must
// hold no escaped quotes.
std::string compact(std::string text) {
  std::string out;
  bool in_string = false;
  for (char ch : text) {
    if (ch == '"') in_string = !in_string;
    if (!in_string && (ch == ' ' || ch == '\n')) continue;
    out += ch;
  }
  return out;
}

class CatalogStoreTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, and each path below is built from the one before
  // it, so this order must stay.
  platform::testing::TemporaryFolder folder_{"movra-catalog-store"};
  fs::path root_ = folder_.path() / "algorithms";
  fs::path primary_ = root_ / "catalog.json";
  fs::path backup_ = root_ / "catalog.backup.json";

  void SetUp() override { fs::create_directories(root_); }

  // An installed object: a small tree under objects/<its digest>.
  std::string install_object(std::string_view content) {
    // The tree is built outside the root because its final name is its own digest, known only once
    // the content is complete. The rename then moves it into place as a whole.
    const fs::path tree = folder_.path() / "tree";
    fs::remove_all(tree);
    write(tree / "lib" / "hand.so", content);
    const std::string digest = compute_object_digest(tree).value();
    fs::create_directories(root_ / "objects");
    // Renaming onto a non-empty folder fails, so the same content can be installed once per root;
    // the table test clears the root before installing again.
    fs::rename(tree, root_ / "objects" / digest);
    return digest;
  }
};

// One starting state and its outcome. The two flags say whether load_catalog replaced that file,
// not whether its content is right, so an already canonical copy expects false.
struct Row {
  std::string name;
  std::function<void()> arrange;
  std::optional<std::string> error;  // the exact message, or success
  bool primary_written;
  bool backup_written;
};

// Proves P9 (docs/stores.md).
TEST_F(CatalogStoreTest, LoadFollowsTheStateTable) {
  const std::string neither = "neither algorithm package catalog copy is valid and complete";
  const std::string non_empty = "both algorithm package catalog copies are missing from a non-empty store";
  // The row lambdas capture these by reference and run after prepare has filled them again, so
  // they must outlive the table.
  std::string digest;
  Catalog one;
  Catalog older;
  std::string e_one;
  const std::string e_empty = text_of(sealed({}));
  // Resets the root to one intact object and no catalog copies. Rows that need an empty store must
  // therefore remove that object themselves.
  const auto prepare = [&] {
    fs::remove_all(root_);
    fs::create_directories(root_);
    digest = install_object("library bytes");
    one = sealed({record("1.0.0", digest)});
    older = sealed({record("0.9.0", digest)});
    e_one = text_of(one);
  };
  prepare();
  const std::vector<Row> rows = {
      {"both canonical", [&] { write(primary_, e_one), write(backup_, e_one); }, std::nullopt, false, false},
      {"backup absent", [&] { write(primary_, e_one); }, std::nullopt, false, true},
      {"backup invalid", [&] { write(primary_, e_one), write(backup_, "{"); }, std::nullopt, false, true},
      {"backup older", [&] { write(primary_, e_one), write(backup_, text_of(older)); }, std::nullopt, false,
       true},
      {"primary compact", [&] { write(primary_, compact(e_one)), write(backup_, e_one); }, std::nullopt, true,
       false},
      {"primary with a final line break, backup compact",
       [&] { write(primary_, e_one + "\n"), write(backup_, compact(e_one)); }, std::nullopt, true, true},
      {"primary absent, objects intact", [&] { write(backup_, e_one); }, std::nullopt, true, false},
      {"primary damaged, compact backup, objects intact",
       [&] { write(primary_, e_one.substr(0, 40)), write(backup_, compact(e_one)); }, std::nullopt, true,
       true},
      {"primary damaged, backup object altered",
       [&] {
         write(primary_, "x");
         write(backup_, e_one);
         // The object still exists under its digest, but its content no longer hashes to it, so
         // the well-formed backup is refused.
         write(root_ / "objects" / digest / "lib" / "hand.so", "altered");
       },
       neither, false, false},
      {"primary damaged, backup object missing",
       [&] {
         write(primary_, "x");
         write(backup_, e_one);
         fs::remove_all(root_ / "objects" / digest);
       },
       neither, false, false},
      {"primary damaged, backup object is a file",
       [&] {
         write(primary_, "x");
         write(backup_, e_one);
         fs::remove_all(root_ / "objects" / digest);
         // An empty file at the object's path shows that the path merely existing is not enough.
         write(root_ / "objects" / digest, "");
       },
       neither, false, false},
      {"primary damaged, empty backup", [&] { write(primary_, "x"), write(backup_, e_empty); }, std::nullopt,
       true, false},
      {"primary invalid, backup absent", [&] { write(primary_, "[]"); }, neither, false, false},
      {"both invalid", [&] { write(primary_, "[]"), write(backup_, "{}"); }, neither, false, false},
      {"primary absent, backup invalid", [&] { write(backup_, "null"); }, neither, false, false},
      {"both missing, only ignored state",
       [&] {
         // Clears the prepared object too. Entries under locks, leases, cache and .trash, and the
         // empty objects and .staging folders, leave the store counting as empty, so a new catalog
         // is written to both copies.
         fs::remove_all(root_);
         write(root_ / "locks" / "catalog.lock", "");
         write(root_ / "leases" / "x.lock", "");
         write(root_ / "cache" / "x", "");
         write(root_ / ".trash" / "objects" / "x", "");
         fs::create_directories(root_ / "objects");
         fs::create_directories(root_ / ".staging");
       },
       std::nullopt, true, true},
      {"both missing, a readme", [&] { fs::remove_all(root_ / "objects"), write(root_ / "readme.txt", ""); },
       non_empty, false, false},
      {"both missing, an object", [&] {}, non_empty, false, false},
      {"both missing, a staging entry",
       [&] {
         // Without this the prepared object alone would cause the refusal; now the staging entry,
         // itself an empty folder, has to.
         fs::remove_all(root_ / "objects");
         fs::create_directories(root_ / ".staging" / "b");
       },
       non_empty, false, false},
      {"primary unreadable",
       [&] {
         // A folder in the file's place makes the read fail with EISDIR instead of reporting a
         // missing file. Such a failure ends the load even though the backup is sound.
         fs::create_directories(primary_);
         write(backup_, e_one);
       },
       "read primary catalog: " + platform::os_error_text(EISDIR), false, false},
      {"backup unreadable, primary sound",
       [&] {
         write(primary_, e_one);
         // The load fails here too, although the primary alone holds a valid catalog.
         fs::create_directories(backup_);
       },
       "read backup catalog: " + platform::os_error_text(EISDIR), false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    prepare();
    row.arrange();
    // Hard links outside the root show whether a file was replaced.
    const fs::path keep = folder_.path() / "keep";
    // This folder is outside the root, so prepare does not clear it. Links left from the previous
    // row would block the new ones and distort the check below.
    fs::remove_all(keep);
    fs::create_directories(keep);
    for (const auto& f : {primary_, backup_}) {
      if (fs::is_regular_file(f)) fs::create_hard_link(f, keep / f.filename());
    }
    const auto before_primary = read(primary_);
    const auto before_backup = read(backup_);
    const auto loaded = load_catalog(root_);
    // An untouched file has two links, its own name and the one in keep. Replacement by rename
    // puts a new file at the path, with a link count of 1. A regular file with no link in keep did
    // not exist before the load, so it counts as written; an absent file does not.
    const auto replaced = [&](const fs::path& f) {
      return fs::is_regular_file(f) && (!fs::exists(keep / f.filename()) || fs::hard_link_count(f) == 1);
    };
    if (row.error) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message(), *row.error);
      EXPECT_EQ(read(primary_), before_primary);
      EXPECT_EQ(read(backup_), before_backup);
    } else {
      ASSERT_TRUE(loaded) << loaded.error().message();
      // The expected text comes from the loaded catalog, not from e_one, because some rows end
      // with an empty catalog.
      const std::string e = text_of(*loaded);
      EXPECT_EQ(read(primary_), e);
      EXPECT_EQ(read(backup_), e);
    }
    if (!fs::is_directory(primary_)) {
      EXPECT_EQ(replaced(primary_), row.primary_written);
    }
    if (!fs::is_directory(backup_)) {
      EXPECT_EQ(replaced(backup_), row.backup_written);
    }
  }
}

TEST_F(CatalogStoreTest, LoadReturnsThePrimaryOrTheTrustedBackup) {
  const std::string digest = install_object("x");
  const Catalog one = sealed({record("1.0.0", digest)});
  write(backup_, text_of(one));
  EXPECT_EQ(load_catalog(root_).value(), one);
  const Catalog two = sealed({record("1.0.0", digest), record("2.0.0", digest)});
  // The load above has already restored the primary from the backup, so this overwrites that file
  // while the backup still lists one version.
  write(primary_, text_of(two));
  EXPECT_EQ(load_catalog(root_).value(), two);  // the older backup is not consulted
}

TEST_F(CatalogStoreTest, PlainReadsNeverRepair) {
  const Catalog empty = sealed({});
  write(backup_, text_of(empty));
  const auto primary = read_primary_catalog(root_);
  ASSERT_FALSE(primary);
  EXPECT_EQ(primary.error().kind(), Kind::IoError);
  EXPECT_EQ(primary.error().message(), "read catalog: " + platform::os_error_text(ENOENT));
  // A sound backup is present, yet the failed read has not restored the primary from it.
  EXPECT_FALSE(fs::exists(primary_));
  EXPECT_EQ(read_backup_catalog(root_).value(), empty);
  fs::remove(backup_);
  // For the backup, absence is a successful result holding nullopt, whereas the missing primary
  // above is an error.
  EXPECT_EQ(read_backup_catalog(root_).value(), std::nullopt);
  write(backup_, "{}");
  EXPECT_EQ(read_backup_catalog(root_).error().kind(), Kind::CatalogCorrupted);
}

TEST_F(CatalogStoreTest, WritesReportWarningsAndTheBackupNeverFails) {
  Catalog bad = sealed({record("1.0.0", std::string(64, 'b'))});
  // Changing the checksum after sealing makes the catalog invalid. The write must refuse it before
  // any file appears at the primary path.
  bad.payload_sha256 = "sha256:" + std::string(64, '0');
  EXPECT_EQ(write_primary_catalog(root_, bad).error().message(),
            "algorithm package catalog checksum is invalid");
  EXPECT_FALSE(fs::exists(primary_));

  const Catalog good = sealed({record("1.0.0", std::string(64, 'b'))});
  const auto written = write_primary_catalog(root_, good);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->text, text_of(good));
  EXPECT_TRUE(written->warnings.empty());
  {
    // The failing step is the parent folder's sync, which comes after the rename. The new primary
    // is already in place, so the call succeeds and reports the failure as a warning.
    platform::testing::ScopedFileFault fault(platform::testing::FileFaultStep::Sync, EIO, 2);
    const auto warned = write_primary_catalog(root_, good);
    ASSERT_TRUE(warned);
    ASSERT_EQ(warned->warnings.size(), 1u);
    EXPECT_EQ(warned->warnings[0],
              "catalog primary durability warning: atomic replacement committed but parent durability "
              "synchronization was deferred: sync parent directory: " +
                  platform::os_error_text(EIO));
  }
  {
    // Here the temporary cannot even be created, so no backup appears. The same call succeeds once
    // the fault's scope has ended.
    platform::testing::ScopedFileFault fault(platform::testing::FileFaultStep::Create, ENOSPC);
    EXPECT_EQ(write_backup_catalog(root_, written->text),
              std::vector<std::string>{"catalog backup synchronization deferred: create atomic temporary: " +
                                       platform::os_error_text(ENOSPC)});
  }
  EXPECT_FALSE(fs::exists(backup_));
  EXPECT_TRUE(write_backup_catalog(root_, written->text).empty());
  EXPECT_EQ(read(backup_), written->text);
}

TEST(RecordSelection, CurrentAndStableVersionsHaveTheirOwnTieRules) {
  const auto on = [](std::string version, std::string platform, std::string digest = std::string(64, 'c')) {
    CatalogRecord r = record(std::move(version), std::move(digest));
    r.platform = std::move(platform);
    return r;
  };
  const std::vector<CatalogRecord> records = {on("1.0.0", "windows"), on("1.1.0-rc.1", "windows"),
                                              on("3.0.0", "linux")};
  // 1.1.0-rc.1 ranks above 1.0.0 and pre-releases count here; the linux 3.0.0 belongs to another
  // slot.
  EXPECT_EQ(find_current_record(records, "movra.hand", "windows", "x86_64")->package_version, "1.1.0-rc.1");
  EXPECT_EQ(find_current_record(records, "movra.hand", "windows", "arm64"), std::nullopt);
  // Stable versions are compared per package across platforms, so the linux record wins. Without
  // it, the next check falls back to 1.0.0 because the release candidate is skipped.
  EXPECT_EQ(highest_stable_versions(records), (std::map<std::string, std::string>{{"movra.hand", "3.0.0"}}));
  EXPECT_EQ(highest_stable_versions({records[0], records[1]}),
            (std::map<std::string, std::string>{{"movra.hand", "1.0.0"}}));
  const auto slots = current_records_by_slot(records);
  ASSERT_EQ(slots.size(), 2u);
  // linux comes last in the input but sorts before windows, so the result follows slot order
  // rather than input order.
  EXPECT_EQ(slots[0].platform, "linux");
  EXPECT_EQ(slots[1].package_version, "1.1.0-rc.1");
  // Ties (invalid in a catalog): the current record takes the later one, the slot list keeps the earlier.
  const std::vector<CatalogRecord> tie = {on("1.0.0", "windows", std::string(64, 'd')),
                                          on("1.0.0", "windows", std::string(64, 'e'))};
  EXPECT_EQ(find_current_record(tie, "movra.hand", "windows", "x86_64")->object_digest, std::string(64, 'e'));
  EXPECT_EQ(current_records_by_slot(tie).at(0).object_digest, std::string(64, 'd'));
  // Build metadata is stable.
  EXPECT_EQ(highest_stable_versions({on("1.0.0+b", "windows")}).at("movra.hand"), "1.0.0+b");
}

}  // namespace
}  // namespace movra::packages
