/*
 * Tests a package store on disk: what opening creates, how recovery settles folders left by dead
 * transactions, how removed things pass through ".trash", and how locks, leases and links hold a
 * step back or make it refuse. The usual path is to plant a state below a temporary folder, run
 * the manager or a recovery function, and read the folders back. The fixture's open() has to come
 * before its planting helpers, because it sets the root_ they build paths from. Opening also runs
 * recovery and empties the trash, so a plain open_in is often the step under test. Child processes
 * and the store tool play rival holders, while pause hooks and a rename fault put a change at an
 * exact moment.
 */
#include "algorithm-packages/manager/manager.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <set>

#include "algorithm-packages/catalog_store/catalog_store.hpp"
#include "algorithm-packages/journal/journal.hpp"
#include "algorithm-packages/locking/leases.hpp"
#include "algorithm-packages/manager/install.hpp"
#include "algorithm-packages/manager/recovery.hpp"
#include "algorithm-packages/manager/runtime.hpp"
#include "algorithm-packages/manager/trash.hpp"
#include "algorithm-packages/objects/object_digest.hpp"
#include "algorithm-packages/package/testing/package_builder.hpp"
#include "core/ids/uuid.hpp"
#include "platform/foreign_trees.hpp"
#include "platform/testing/child_process.hpp"
#include "platform/testing/file_faults.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/spawned_process.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::packages {
namespace {

namespace fs = std::filesystem;
using Kind = AlgorithmPackageErrorKind;
using platform::testing::ChildProcess;
using platform::testing::ChildSide;

using platform::testing::read_file;
using platform::testing::write_file;

// A missing folder counts as empty, so a test can compare names without first checking that the
// folder exists. Sorting is needed because directory iteration has no fixed order.
std::vector<std::string> sorted_names(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Counts files and folders at every depth but not dir itself, so a folder holding one subfolder
// with two files gives 3.
std::size_t count_below(const fs::path& dir) {
  std::size_t n = 0;
  if (!fs::exists(dir)) return 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(dir)) ++n;
  return n;
}

// Pads the decimal number with zeros to the 64 characters of a digest: 7 becomes 63 zeros and "7".
// Decimal digits are valid hex digits, and the equal length makes name order the same as number
// order, which the move budget tests rely on. The number must not be negative, or the sign would
// land inside the name.
std::string hex_name(int i) {
  std::string s = std::to_string(i);
  return std::string(64 - s.size(), '0') + s;
}

// Fixture with one temporary folder per test. The data home lies one level below it, so trees,
// archives and "outside" folders can sit beside the store on the same file system and be moved in
// by rename.
class ManagerTest : public ::testing::Test {
 protected:
  // Declared before home_, whose initializer reads its path; members are initialized in the order
  // of their declaration.
  platform::testing::TemporaryFolder folder_{"movra-manager"};
  fs::path home_ = folder_.path() / "home";
  fs::path root_;

  // Records the canonical root the manager reports, which add_object and dead_staging need. Tests
  // that drop the returned manager call this for the folders it creates or for the recovery that
  // opening runs.
  AlgorithmPackageManager open() {
    auto manager = AlgorithmPackageManager::open_in(home_, "glove");
    EXPECT_TRUE(manager) << manager.error().message();
    root_ = manager->root();
    return std::move(*manager);
  }

  // A real object under objects/<digest>.
  std::string add_object(std::string_view content) {
    // The tree is built outside the store and renamed in whole, since the digest that names it can
    // be computed only once its content is there. Each content may be added once per store: a
    // second rename would hit a folder that is not empty and throw.
    const fs::path tree = folder_.path() / "tree";
    fs::remove_all(tree);
    write_file(tree / "lib.so", content);
    const std::string digest = compute_object_digest(tree).value();
    fs::create_directories(root_ / "objects");
    fs::rename(tree, root_ / "objects" / digest);
    return digest;
  }

  // Makes a staging folder whose activity lock nobody holds, which is what makes recovery treat
  // its transaction as dead. Without a journal the folder stays empty.
  fs::path dead_staging(std::optional<TransactionJournal> journal) {
    const std::string id = ids::new_uuid7().value().hyphenated();
    const fs::path staging = root_ / ".staging" / id;
    fs::create_directories(staging);
    if (journal) {
      // The journal takes the id of the folder it lies in, so the placeholder "x" that callers
      // pass to create() never reaches the disk.
      journal->batch_id = id;
      EXPECT_TRUE(write_transaction(*journal, staging));
    }
    return staging;
  }
};

// Records built here differ only in their object digest. Two calls with one digest therefore
// compare equal, which lets a test take a lease on a record and later find the same record in a
// journal.
CatalogRecord retired(std::string digest) {
  return {"movra.hand",
          "1.0.0",
          "sha256:" + std::string(64, 'a'),
          std::move(digest),
          "windows",
          "x86_64",
          "movra_hand",
          1,
          0,
          7};
}

TEST_F(ManagerTest, OpeningANewStoreCreatesItsFoldersLockAndTwoEmptyCatalogs) {
  const auto manager = open();
  EXPECT_EQ(manager.root(), platform::canonical_path(home_ / "glove" / "algorithms").value());
  EXPECT_TRUE(fs::is_regular_file(root_ / "locks" / "catalog.lock"));
  const std::string primary = read_file(root_ / "catalog.json");
  EXPECT_EQ(primary, read_file(root_ / "catalog.backup.json"));
  // Pins the layout of an empty catalog to six line breaks, so a change in how the file is
  // formatted shows up here.
  EXPECT_EQ(std::count(primary.begin(), primary.end(), '\n'), 6);
  // Loading the file and encoding it again must give the same bytes, so the text on disk is
  // exactly what the encoder writes.
  EXPECT_EQ(primary, encode_catalog(load_catalog(root_).value()).value());
  // A second path text of the same folder shares the root lock.
  fs::create_directories(folder_.path() / "other");
  const auto again = AlgorithmPackageManager::open_in(folder_.path() / "other" / ".." / "home", "glove");
  ASSERT_TRUE(again);
  // Compares the pointers, not the lock state: both managers must share one lock object, although
  // "other/../home" and "home" are different texts.
  EXPECT_EQ(again->root_lock().get(), manager.root_lock().get());
}

TEST_F(ManagerTest, RefusedDomainOrDataHomeCreatesNothing) {
  // The capital letter is what makes the domain invalid. The check has to come before any folder
  // is made, as home_ must still be missing afterwards.
  const auto refused = AlgorithmPackageManager::open_in(home_, "Glove");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::InvalidDomain);
  EXPECT_EQ(refused.error().message(), "invalid Movra data domain \"Glove\"");
  EXPECT_FALSE(fs::exists(home_));

  const char* saved = std::getenv("MOVRA_HOME");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv
  // changes the variable.
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("MOVRA_HOME", "relative/home", 1);
  const auto relative = AlgorithmPackageManager::open("glove");
  // The variable is put back before the assertions: a failing ASSERT leaves the test at once, and
  // later tests in this process would then see the relative path.
  if (previous) {
    ::setenv("MOVRA_HOME", previous->c_str(), 1);
  } else {
    ::unsetenv("MOVRA_HOME");
  }
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().kind(), Kind::InvalidInputDirectory);
  EXPECT_EQ(relative.error().message(), "MOVRA_HOME must be a non-empty absolute path");
  EXPECT_FALSE(fs::exists("relative"));
}

TEST_F(ManagerTest, TrashMovesUseFreshIdsAndRefuseForeignNames) {
  const auto manager = open();
  const std::string digest = add_object("x");
  // Shape of a version 7 UUID: the third group starts with 7 and the fourth with 8, 9, a or b.
  const std::regex uuid7("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  ASSERT_TRUE(move_object_to_trash(manager, digest));
  EXPECT_FALSE(fs::exists(root_ / "objects" / digest));
  const auto ids = sorted_names(root_ / ".trash" / "objects");
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_TRUE(std::regex_match(ids[0], uuid7));
  // An object keeps its digest as name below a folder with a fresh id, so the same digest can go
  // to the trash again without meeting an earlier copy.
  EXPECT_TRUE(fs::is_directory(root_ / ".trash" / "objects" / ids[0] / digest));
  EXPECT_TRUE(move_object_to_trash(manager, digest));  // gone already: nothing to do

  const fs::path staging = dead_staging(std::nullopt);
  ASSERT_TRUE(move_staging_to_trash(manager, staging));
  const auto staged = sorted_names(root_ / ".trash" / "staging");
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_TRUE(std::regex_match(staged[0], uuid7));

  // A name from stored metadata never reaches outside "objects".
  fs::create_directories(root_ / "x");
  // This name begins with 64 valid digits, so a check of the start alone would accept it, yet as a
  // path it leads back to "objects" itself. The empty name would do the same, and "../x" leads to
  // the folder made above, so a missing source cannot explain the refusal.
  const std::string escaping = hex_name(0) + "/..";
  for (const std::string_view bad :
       {std::string_view("../x"), std::string_view(), std::string_view(escaping)}) {
    const auto refused = move_object_to_trash(manager, bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind(), Kind::CatalogInconsistent);
  }
  EXPECT_TRUE(fs::exists(root_ / "x"));
}

// Proves P6 and P7 (docs/stores.md).
TEST_F(ManagerTest, DeadStagingFoldersAreSettled) {
  auto manager = open();
  // Promoting, with one created object nobody references and one the catalog holds.
  const std::string orphan = add_object("created");
  const std::string kept = add_object("kept");
  Catalog catalog;
  CatalogRecord held = retired(kept);
  // Only "kept" enters the catalog. The journal below lists both objects as created, so this
  // reference alone decides which of them survives the rollback.
  catalog.payload.installations.push_back(held);
  ASSERT_TRUE(seal_catalog(catalog));
  const auto text = write_primary_catalog(root_, catalog).value().text;
  (void)write_backup_catalog(root_, text);
  TransactionJournal promoting = TransactionJournal::create("x").value();
  promoting.state = TransactionState::Promoting;
  promoting.objects = {{orphan, ObjectDisposition::Created}, {kept, ObjectDisposition::Created}};
  const fs::path with_journal = dead_staging(promoting);
  const fs::path without_journal = dead_staging(std::nullopt);
  // Recovery works on folders in ".staging"; a plain file there is no transaction and has to be
  // left in place.
  write_file(root_ / ".staging" / "plain-file", "");  // never touched

  ASSERT_TRUE(recover_interrupted_transactions(manager, load_catalog(root_).value(), std::nullopt));
  EXPECT_EQ(sorted_names(root_ / "objects"), std::vector<std::string>{kept});
  EXPECT_EQ(sorted_names(root_ / ".staging"), std::vector<std::string>{"plain-file"});
  EXPECT_FALSE(fs::exists(root_ / ".trash"));  // small enough to be emptied in the same pass
}

TEST_F(ManagerTest, OwnStagingFolderIsNeverSettled) {
  auto manager = open();
  const fs::path own = dead_staging(std::nullopt);
  // The last argument names the caller's own staging folder. Nobody holds an activity lock on it
  // here, so that argument is all that protects it, as the second call without it shows.
  ASSERT_TRUE(recover_interrupted_transactions(manager, load_catalog(root_).value(), own));
  EXPECT_TRUE(fs::exists(own));
  ASSERT_TRUE(recover_interrupted_transactions(manager, load_catalog(root_).value(), std::nullopt));
  EXPECT_FALSE(fs::exists(own));
}

// Proves P7 (docs/stores.md).
TEST_F(ManagerTest, OrphansMoveEightPerPassIncludingNamesThatAreNotUtf8) {
  auto manager = open();
  for (int i = 0; i < 9; ++i) fs::create_directories(root_ / "objects" / hex_name(i));
  // The length is given because the bytes are not a valid UTF-8 text but a raw file name. It is a
  // plain file, so orphans need not be folders.
  write_file(root_ / "objects" / std::string("\xff-not-utf8", 10), "");
  ASSERT_TRUE(recover_interrupted_transactions(manager, load_catalog(root_).value(), std::nullopt));
  // Name order: the digits sort first, the 0xff name last.
  EXPECT_EQ(sorted_names(root_ / "objects").size(), 2u);
  ASSERT_TRUE(recover_interrupted_transactions(manager, load_catalog(root_).value(), std::nullopt));
  EXPECT_TRUE(sorted_names(root_ / "objects").empty());
}

// Proves P7 (docs/stores.md).
TEST_F(ManagerTest, RollBacksAndOrphansShareOneMoveBudget) {
  auto manager = open();
  TransactionJournal promoting = TransactionJournal::create("x").value();
  promoting.state = TransactionState::Promoting;
  // Six rollbacks use up six of the eight moves, so two are left for the orphans 0, 1, 2 and 200.
  // In name order 0 and 1 go, while 2 and 200 wait for a later pass.
  for (int i = 0; i < 6; ++i) {
    const std::string digest = hex_name(100 + i);
    fs::create_directories(root_ / "objects" / digest);
    promoting.objects.push_back({digest, ObjectDisposition::Created});
  }
  // Reused means the object was there before the transaction, so undoing the transaction must not
  // take it away.
  promoting.objects.push_back({hex_name(200), ObjectDisposition::Reused});  // never rolled back
  fs::create_directories(root_ / "objects" / hex_name(200));
  dead_staging(promoting);
  for (int i = 0; i < 3; ++i) fs::create_directories(root_ / "objects" / hex_name(i));
  // Reused but unreferenced: an orphan like the three others, moved last in name order.
  ASSERT_TRUE(recover_interrupted_transactions(manager, load_catalog(root_).value(), std::nullopt));
  EXPECT_EQ(sorted_names(root_ / "objects"), (std::vector<std::string>{hex_name(2), hex_name(200)}));
  // The settled staging folder is gone although eight objects were moved in the same pass, so its
  // own move is not counted in that budget.
  EXPECT_TRUE(sorted_names(root_ / ".staging").empty());
}

TEST_F(ManagerTest, TrashEmptiesIn256RemovalsAndDanglingLinksGo) {
  auto manager = open();
  // 300 files are more than the 256 removals of one call, which leaves 44 files and the two
  // folders above them. The second call then has room for those and for ".trash" itself.
  for (int i = 0; i < 300; ++i) write_file(root_ / ".trash" / "staging" / "s" / std::to_string(i), "");
  EXPECT_TRUE(empty_trash(manager).empty());
  EXPECT_EQ(count_below(root_ / ".trash"), 2u + 44u);  // staging, s and 44 files
  EXPECT_TRUE(empty_trash(manager).empty());
  EXPECT_FALSE(fs::exists(root_ / ".trash"));

  fs::create_directories(root_ / ".trash" / "objects");
  // fs::exists follows links and reports a dangling one as missing, so an emptying that asked it
  // first would leave the link behind and ".trash" could not go.
  fs::create_symlink(root_ / "missing", root_ / ".trash" / "objects" / "dangling");
  EXPECT_TRUE(empty_trash(manager).empty());
  // symlink_status looks at the entry itself, so a link left under this name would count as
  // present too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / ".trash")));

  fs::create_directories(root_ / ".trash");
  fs::create_symlink(root_ / "objects", root_ / ".trash" / "link-to-objects");
  fs::create_directories(root_ / "objects" / "keep");
  EXPECT_TRUE(empty_trash(manager).empty());
  EXPECT_TRUE(fs::exists(root_ / "objects" / "keep"));  // the link went, not its target
}

// Made from folder handles, as no whole path can name the deep end.
void make_chain(const fs::path& top, std::size_t levels, std::size_t name_bytes) {
  fs::create_directories(top);
  auto folder = platform::TreeCursor::open(top);
  // A failed assertion here returns from this helper only; the calling test goes on and fails at
  // its own checks.
  ASSERT_TRUE(folder);
  for (std::size_t level = 0; level < levels; ++level) {
    std::string name = std::to_string(level);
    // The level number keeps names readable and the padding sets the length: level 7 with 30 bytes
    // is "7" and 29 times "d". With name_bytes 1 the max keeps "2099" whole instead of cutting it
    // to "2".
    name.resize(std::max(name_bytes, name.size()), 'd');
    auto entered = folder->enter_or_make(name);
    ASSERT_TRUE(entered) << entered.error().message();
  }
  // The file at the deepest level makes sure the removal really has to reach the bottom before it
  // can take a folder away.
  auto file = folder->create_file("end.txt");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write_all(std::as_bytes(std::span(std::string_view("end")))));
}

TEST_F(ManagerTest, TreesDeeperThanAnyWholePathLeaveTheTrash) {
  // The first call creates the store and sets root_. The second one, after the chain is planted,
  // is the step under test, as opening empties the trash.
  open();
  // 200 levels of 30 bytes: 6,200 bytes of path, under one removal budget.
  make_chain(root_ / ".trash" / "staging" / "by-hand", 200, 30);
  open();
  EXPECT_FALSE(fs::exists(root_ / ".trash"));

  // Deeper than the descriptors a process may hold, over as many opens as
  // the budget of 256 removals a call needs.
  make_chain(root_ / ".trash" / "staging" / "older", 2100, 1);
  int opens = 0;
  // The limit of 20 turns a chain that stops shrinking into a failed test instead of an endless
  // loop.
  while (fs::exists(root_ / ".trash") && opens < 20) {
    open();
    ++opens;
  }
  EXPECT_FALSE(fs::exists(root_ / ".trash"));
  // Eight opens remove at most 8 × 256 = 2,048 entries, fewer than the 2,100 levels alone, so the
  // ninth has to finish the work.
  EXPECT_EQ(opens, 9);  // 2,105 removals
}

TEST_F(ManagerTest, JournalNamingAPathOutsideObjectsMovesNothing) {
  auto manager = open();
  fs::create_directories(root_ / "x");
  const fs::path staging = dead_staging(std::nullopt);
  // A journal whose checksum matches but whose digest escapes "objects".
  TransactionJournal journal = TransactionJournal::create(staging.filename().string()).value();
  journal.state = TransactionState::Promoting;
  journal.objects.push_back({"../x", ObjectDisposition::Created});
  // Has to follow the last change to the journal. With a stale checksum the opening could be
  // refused for that reason, and the digest would go untested.
  journal.payload_sha256 = transaction_checksum(journal).value();
  write_file(staging / "transaction.json", encode_transaction(journal).value());
  const auto opened = AlgorithmPackageManager::open_in(home_, "glove");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), Kind::CatalogInconsistent);
  EXPECT_EQ(opened.error().message(), "transaction metadata is invalid");
  // This is where "../x", read from "objects", leads; a rollback that trusted the journal would
  // have moved it to the trash.
  EXPECT_TRUE(fs::exists(root_ / "x"));
  EXPECT_TRUE(fs::exists(staging));
}

// Proves L2 and L6 (docs/stores.md).
TEST_F(ManagerTest, StoreBusyWhileTheToolHoldsTheCatalogLock) {
  open();
  platform::testing::SpawnedProcess tool(
      {MOVRA_STORE_TOOL, "--home", home_.string(), "--domain", "glove", "lock-catalog"});
  // Waiting for this line makes sure the other process holds the lock before the opening below
  // tries to take it.
  ASSERT_EQ(tool.read_line(), "locked");
  const auto busy = AlgorithmPackageManager::open_in(home_, "glove");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), Kind::StoreBusy);
  EXPECT_EQ(busy.error().message(), "algorithm package store is busy");
  // The end of its input is the tool's signal to let go of the lock and exit. After wait() the
  // store must open again.
  tool.close_stdin();
  EXPECT_EQ(tool.wait(), 0);
  EXPECT_TRUE(AlgorithmPackageManager::open_in(home_, "glove"));

  platform::testing::SpawnedProcess refused(
      {MOVRA_STORE_TOOL, "--home", home_.string(), "--domain", "Glove", "open"});
  // The tool reports a refused domain through its exit code 1, in contrast to the 0 above.
  EXPECT_EQ(refused.wait(), 1);
}

// Proves L1 (docs/stores.md).
TEST_F(ManagerTest, AToolKilledMidOpenLeavesNoLockBehind) {
  // No domain is passed, so the test relies on the tool's own choice being the "glove" store;
  // otherwise the opening below would not find it busy.
  platform::testing::SpawnedProcess tool(
      {MOVRA_STORE_TOOL, "--home", home_.string(), "--pause-at", "open-loaded", "open"});
  ASSERT_EQ(tool.read_line(), "paused at open-loaded");
  const auto busy = AlgorithmPackageManager::open_in(home_, "glove");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), Kind::StoreBusy);
  // The tool gets no chance to clean up, so the lock has to fall with its process, and no leftover
  // file may count as a held lock.
  tool.kill();
  const auto manager = AlgorithmPackageManager::open_in(home_, "glove");
  ASSERT_TRUE(manager) << manager.error().message();
  // The killed opening had got as far as loading; the next one must still end with two equal
  // catalogs.
  EXPECT_EQ(read_file(manager->root() / "catalog.json"), read_file(manager->root() / "catalog.backup.json"));
}

// Proves L6 (docs/stores.md).
TEST_F(ManagerTest, LiveStagingFolderDefersTheJournalStepsButNotTheTrash) {
  open();
  // Both folders look the same on disk. What makes this one live is the activity lock that the
  // child takes on it.
  const fs::path live = dead_staging(std::nullopt);
  const fs::path dead = dead_staging(std::nullopt);
  fs::create_directories(root_ / "objects" / hex_name(1));  // an orphan
  write_file(root_ / ".trash" / "old", "");
  ChildProcess child([&](const ChildSide& side) {
    auto lock = lock_transaction_activity(live);
    // Leaving before ready() tells the parent that the lock was not taken; wait_ready() then fails
    // instead of the test running without a rival.
    if (!lock) return 2;
    side.ready();
    side.wait_released();
    return 0;
  });
  ASSERT_TRUE(child.wait_ready());
  ASSERT_TRUE(AlgorithmPackageManager::open_in(home_, "glove"));
  // One live transaction puts off recovery for the whole store: the dead folder and the orphan
  // stay as well, since the live one may still need objects that look unreferenced. The trash
  // holds nothing it could need and is emptied.
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(root_ / "objects" / hex_name(1)));
  EXPECT_FALSE(fs::exists(root_ / ".trash"));
  // The lock goes with the child, so at the next opening both folders count as dead and the orphan
  // can go too.
  child.kill();
  ASSERT_TRUE(AlgorithmPackageManager::open_in(home_, "glove"));
  EXPECT_TRUE(sorted_names(root_ / ".staging").empty());
  EXPECT_TRUE(sorted_names(root_ / "objects").empty());
}

// A committed journal that retires the one record of `digest`.
TransactionJournal committed_retiring(const std::string& digest) {
  // Past the catalog commit a transaction is finished rather than undone: recovery removes the
  // objects of the records it retired. The id "x" is replaced by dead_staging.
  TransactionJournal committed = TransactionJournal::create("x").value();
  committed.state = TransactionState::CatalogCommitted;
  committed.retired.push_back(retired(digest));
  return committed;
}

// Proves L6 and P11 (docs/stores.md).
TEST_F(ManagerTest, LeasedRetiredObjectStaysUntilItsHolderDies) {
  open();
  const std::string digest = add_object("retired library");
  const fs::path staging = dead_staging(committed_retiring(digest));
  ChildProcess child([&](const ChildSide& side) {
    auto lease = acquire_package_lease(root_, retired(digest));
    if (!lease) return 2;
    side.ready();
    side.wait_released();
    return 0;
  });
  ASSERT_TRUE(child.wait_ready());
  ASSERT_TRUE(AlgorithmPackageManager::open_in(home_, "glove"));
  EXPECT_TRUE(fs::exists(root_ / "objects" / digest));
  EXPECT_TRUE(fs::exists(staging));
  // The journal must still list the record, because it is what tells a later opening to try the
  // removal again.
  EXPECT_EQ(read_transaction(staging).value().retired, std::vector<CatalogRecord>{retired(digest)});

  // Held in this process: it stays too.
  {
    // Taken while the child still holds its own lease, so several holders can share one, and there
    // is no moment without a holder before the kill.
    auto mine = acquire_package_lease(root_, retired(digest));
    ASSERT_TRUE(mine);
    child.kill();
    ASSERT_TRUE(AlgorithmPackageManager::open_in(home_, "glove"));
    EXPECT_TRUE(fs::exists(root_ / "objects" / digest));
  }
  // With both leases gone, the object and the journal that waited for it are removed in the same
  // opening.
  ASSERT_TRUE(AlgorithmPackageManager::open_in(home_, "glove"));
  EXPECT_FALSE(fs::exists(root_ / "objects" / digest));
  EXPECT_FALSE(fs::exists(staging));
}

// Proves P11 (docs/stores.md).
TEST_F(ManagerTest, ReinstalledOrBackupReferencedRetiredRecordsKeepTheirObjects) {
  open();
  const std::string digest = add_object("lib");
  // Goes to the backup file only; the primary on disk stays the empty one that open() wrote.
  Catalog backup_only;
  backup_only.payload.installations.push_back(retired(digest));
  ASSERT_TRUE(seal_catalog(backup_only));
  (void)write_backup_catalog(root_, encode_catalog(backup_only).value());
  const fs::path staging = dead_staging(committed_retiring(digest));
  // Built directly from the root and its shared lock. open_in would run recovery itself, before
  // the test can hand in a catalog of its own choice.
  auto manager = AlgorithmPackageManager(root_, store_root_lock(root_));
  // The primary (empty) does not reference it, the backup does: it stays in the journal.
  Catalog primary;
  ASSERT_TRUE(seal_catalog(primary));
  ASSERT_TRUE(recover_interrupted_transactions(manager, primary, std::nullopt));
  EXPECT_TRUE(fs::exists(root_ / "objects" / digest));
  EXPECT_TRUE(fs::exists(staging));
  // Reinstalled: the catalog handed in holds the release; the record is dropped, the object kept.
  ASSERT_TRUE(recover_interrupted_transactions(manager, backup_only, std::nullopt));
  EXPECT_TRUE(fs::exists(root_ / "objects" / digest));
  EXPECT_FALSE(fs::exists(staging));
}

TEST_F(ManagerTest, AMoveIntoTheTrashHoldsWhileAnEmptyingRemovesTheTrashFolders) {
  // Another process empties the trash outside the catalog lock and removes
  // every trash folder it finds empty, up to ".trash" itself: here it does
  // so just before each of the first three renames into the trash.
  auto manager = open();
  const fs::path staging = dead_staging(std::nullopt);
  fs::create_directories(root_ / "objects" / hex_name(7));
  int emptied = 0;
  // The callback runs before each rename and returns false, so no error is made up: the real
  // rename goes ahead and fails because its target folder has just been removed.
  platform::testing::ScopedRenameFault emptying(
      [&](const fs::path&, const fs::path& to) {
        // Limited to renames that end below ".trash" and to three per move, so the fourth attempt
        // finds its folders in place. The move therefore has to make them anew and try again at
        // least three times.
        if (emptied < 3 && to.lexically_relative(root_).string().starts_with(".trash/")) {
          ++emptied;
          std::error_code ec;
          // Climbs from the target's folder to just below the store root. fs::remove fails on a
          // folder that still holds something, and the error code swallows that, as a real
          // emptying would pass it by.
          for (fs::path folder = to.parent_path(); folder != root_; folder = folder.parent_path())
            fs::remove(folder, ec);
        }
        return false;
      },
      0);
  for (const bool object : {false, true}) {
    SCOPED_TRACE(object ? "object" : "staging");
    emptied = 0;
    auto moved =
        object ? move_object_to_trash(manager, hex_name(7)) : move_staging_to_trash(manager, staging);
    ASSERT_TRUE(moved) << moved.error().message();
    // Shows that the removal did strike three times; without this the test would also pass if no
    // rename had been disturbed.
    EXPECT_EQ(emptied, 3);
    EXPECT_FALSE(fs::exists(object ? root_ / "objects" / hex_name(7) : staging));
    EXPECT_EQ(count_below(root_ / ".trash"), object ? 3U : 2U);  // objects, <id>, the object
    // Clears what the first round moved, so that the count in the next one starts from nothing.
    fs::remove_all(root_ / ".trash");
  }
}

// A folder outside the store that a link in the store leads to, with
// entries the store would take for its own: orphan objects, dead staging
// folders, trash.
std::set<std::string> fill_outside(const fs::path& outside) {
  // Named like digests, so code that followed the link would see orphan objects or staging folders
  // it may move, and the data file makes each of them more than an empty folder.
  for (int i = 0; i < 5; ++i) {
    fs::create_directories(outside / hex_name(i));
    write_file(outside / hex_name(i) / "data", "not the store's");
  }
  std::set<std::string> all;
  for (const auto& e : fs::recursive_directory_iterator(outside)) all.insert(e.path().string());
  return all;
}

// Compares by path: an entry that goes or appears is noticed, changed content is not. A missing
// folder makes the iterator throw, so the folder must exist.
std::set<std::string> everything_below(const fs::path& folder) {
  std::set<std::string> all;
  for (const auto& e : fs::recursive_directory_iterator(folder)) all.insert(e.path().string());
  return all;
}

// Proves L4 and P13 (docs/stores.md).
TEST_F(ManagerTest, AStoreFolderThatIsALinkIsRefusedByNameAndNothingBehindItGoes) {
  const fs::path zip = folder_.path() / "a.zip";
  testing::PackageBuilder::standard("pkg.a", "1.0.0").write_zip(zip);
  for (const std::string folder : {"objects", ".staging", ".trash", "locks", "leases"}) {
    SCOPED_TRACE(folder);
    const fs::path outside = folder_.path() / "elsewhere";
    // Each round breaks the store by putting a link in it, so the next one starts with a new store
    // and a new outside folder.
    fs::remove_all(home_);
    fs::remove_all(outside);
    auto manager = open();  // opened before the link: its later steps meet it
    const auto before = fill_outside(outside);
    // Not every one of these folders has to exist yet; remove_all accepts a missing one, and the
    // link then takes its name.
    fs::remove_all(root_ / folder);
    fs::create_directory_symlink(outside, root_ / folder);

    auto opened = AlgorithmPackageManager::open_in(home_, "glove");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), Kind::IoError);
    EXPECT_NE(opened.error().message().find("store folder " + folder + " is a symbolic link"),
              std::string::npos)
        << opened.error().message();

    auto installed = manager.install_from_archive(zip);
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().message().find("store folder " + folder), std::string::npos)
        << installed.error().message();
    auto maintained = run_store_maintenance(manager);
    // A linked trash is only not emptied (a warning of empty_trash), and
    // maintenance that takes no lease leaves the leases alone.
    if (folder != ".trash" && folder != "leases") {
      ASSERT_FALSE(maintained);
      EXPECT_NE(maintained.error().message().find("store folder " + folder), std::string::npos)
          << maintained.error().message();
    }
    // Emptying reports trouble as a list of warnings rather than as a failure, so a linked trash
    // shows up here and not as a refusal.
    const auto warnings = empty_trash(manager);
    if (folder == ".trash") {
      ASSERT_EQ(warnings.size(), 1U);
      EXPECT_NE(warnings[0].find("store folder .trash is a symbolic link"), std::string::npos) << warnings[0];
    }
    (void)move_object_to_trash(manager, hex_name(0));
    (void)move_staging_to_trash(manager, root_ / ".staging" / hex_name(1));
    // The two moves above name entries that exist outside, so a followed link would have something
    // to take. Their own results depend on which folder is linked and are left unchecked; what
    // counts is that the outside folder is unchanged.
    EXPECT_EQ(everything_below(outside), before);
  }
}

// Runs `step` at the named step of every store operation of this process
// while it lives.
class PauseHookScope {
 public:
  PauseHookScope(std::string name, std::function<void()> step) {
    // The hook is shared by the whole process and is told the name of each step reached, so the
    // other steps have to be filtered out here.
    set_store_pause_hook([name = std::move(name), step = std::move(step)](std::string_view reached) {
      if (reached == name) step();
    });
  }
  // Clears the hook instead of restoring an earlier one, so these scopes must not be nested.
  ~PauseHookScope() { set_store_pause_hook({}); }
  // A copy would clear the hook in its destructor while the first scope is still in use.
  PauseHookScope(const PauseHookScope&) = delete;
  PauseHookScope& operator=(const PauseHookScope&) = delete;
};

// A look-alike of a dead transaction outside the store: a journal of its
// own, and no activity lock.
void make_outside_batch(const fs::path& folder) {
  // The journal carries its folder's name as id and a state that asks for a rollback, so recovery
  // would take it for real work if it followed a link here.
  TransactionJournal journal = TransactionJournal::create(folder.filename().string()).value();
  journal.state = TransactionState::Promoting;
  fs::create_directories(folder);
  ASSERT_TRUE(write_transaction(journal, folder));
}

// Proves P14 (docs/stores.md).
TEST_F(ManagerTest, RecoveryNeitherReadsNorMovesAnythingThroughALinkInADeadTransaction) {
  const fs::path zip = folder_.path() / "a.zip";
  testing::PackageBuilder::standard("pkg.a", "1.0.0").write_zip(zip);
  const fs::path outside = folder_.path() / "elsewhere";
  for (const bool swapped_folder : {true, false}) {
    SCOPED_TRACE(swapped_folder ? "the dead folder swapped for a link after the listing"
                                : "its extracted folder a link");
    fs::remove_all(home_);
    fs::remove_all(outside);
    auto manager = open();
    auto installed = manager.install_from_archive(zip);
    ASSERT_TRUE(installed) << installed.error().message();
    const std::string digest = load_catalog(root_).value().payload.installations.at(0).object_digest;
    const fs::path staging = dead_staging(std::nullopt);
    // Optional because only one of the two rounds needs the hook, and so that it can be ended
    // before the checks.
    std::optional<PauseHookScope> swap;
    if (swapped_folder) {
      make_outside_batch(outside / "batch");
      // At this step recovery has already listed the entry as a real folder. Putting the link in
      // afterwards shows that the listing is not relied on when the folder is entered.
      swap.emplace("staging_listed", [&] {
        fs::rename(staging, root_ / "aside");
        fs::create_directory_symlink(outside / "batch", staging);
      });
    } else {
      // The object the catalog names lies outside, as if its promotion
      // rename were lost and the staged tree were there.
      fs::create_directories(outside);
      // Through the link, "extracted/0" would name the very object the catalog misses, which
      // tempts recovery to move it back into the store.
      fs::rename(root_ / "objects" / digest, outside / "0");
      fs::create_directory_symlink(outside, staging / "extracted");
    }
    const auto before = everything_below(outside);
    const auto opened = AlgorithmPackageManager::open_in(home_, "glove");
    swap.reset();
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(everything_below(outside), before);
    // Taking the activity lock through the link would have created this file outside.
    EXPECT_FALSE(fs::exists(outside / "batch" / "active.lock"));
    // In the first round the object was never touched and stays. In the second it lies outside,
    // and it must stay missing rather than be fetched through the link.
    EXPECT_EQ(fs::exists(root_ / "objects" / digest), swapped_folder);
  }
}

// Proves P15 (docs/stores.md).
TEST_F(ManagerTest, AnOddEntryInADeadTransactionRefusesOpeningAndNamesTheEntry) {
  const fs::path outside = folder_.path() / "elsewhere";
  struct Case {
    const char* what;
    const char* entry;
    std::function<void(const fs::path&)> plant;
  };
  const std::vector<Case> cases = {
      {"a journal that is a link to one outside", "transaction.json",
       [&](const fs::path& at) {
         // The journal behind the link is a valid one, so the refusal must come from the link and
         // not from what it contains.
         make_outside_batch(outside / "batch");
         fs::create_symlink(outside / "batch" / "transaction.json", at);
       }},
      {"a journal that is a folder", "transaction.json",
       [](const fs::path& at) { fs::create_directory(at); }},
      {"an activity lock that is a folder", "active.lock",
       [](const fs::path& at) { fs::create_directory(at); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_);
    fs::remove_all(outside);
    open();
    const fs::path staging = dead_staging(std::nullopt);
    c.plant(staging / c.entry);
    // Only the first case makes the outside folder, and listing a missing one would throw.
    const auto before = fs::exists(outside) ? everything_below(outside) : std::set<std::string>{};
    const auto opened = AlgorithmPackageManager::open_in(home_, "glove");
    ASSERT_FALSE(opened);
    // The message has to give the path from the store root down to the entry, so that a person can
    // find and remove it by hand.
    const std::string named = ".staging/" + staging.filename().string() + "/" + c.entry;
    EXPECT_NE(opened.error().message().find(named), std::string::npos) << opened.error().message();
    // The opening is refused without tidying up: the odd entry is still there for whoever looks
    // into it.
    EXPECT_TRUE(fs::exists(staging / c.entry));
    if (fs::exists(outside)) {
      EXPECT_EQ(everything_below(outside), before);
    }
  }
}

// Proves L4 (docs/stores.md).
TEST_F(ManagerTest, ALoadOrAListingMakesNoLockFileThroughALinkedLocksOrLeasesFolder) {
  const fs::path zip = folder_.path() / "a.zip";
  testing::PackageBuilder::standard("pkg.a", "1.0.0").write_zip(zip);
  auto manager = open();
  ASSERT_TRUE(manager.install_from_archive(zip));
  ASSERT_TRUE(
      manager.acquire_runtime_packages({{"pkg.a", std::nullopt}}, {{"movra_hand", 2, 0}}));  // makes "leases"
  const fs::path outside = folder_.path() / "elsewhere";
  for (const std::string folder : {"locks", "leases"}) {
    SCOPED_TRACE(folder);
    fs::remove_all(outside);
    fs::create_directories(outside);
    // Set aside rather than deleted, so the same manager can go on with the real folder after the
    // round.
    fs::rename(root_ / folder, root_ / "aside");
    fs::create_directory_symlink(outside, root_ / folder);
    // A load uses both folders, the catalog lock in "locks" and a lease in "leases", so it is
    // refused in either round.
    auto loaded = manager.acquire_runtime_packages({{"pkg.a", std::nullopt}}, {{"movra_hand", 2, 0}});
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(),
              "store folder " + folder +
                  " is a symbolic link or not a folder; the store never follows links in its own folders");
    auto listed = manager.list();
    EXPECT_EQ(listed.has_value(), folder == "leases");  // a listing takes no lease
    // An empty folder shows that the link was noticed before a lock file was created, not after.
    EXPECT_TRUE(fs::is_empty(outside));
    // Removes the link itself and leaves its target alone, which frees the name for the real
    // folder.
    fs::remove(root_ / folder);
    fs::rename(root_ / "aside", root_ / folder);
  }
  // The refused calls must not have left the manager unusable: with both folders back the same
  // load succeeds.
  EXPECT_TRUE(manager.acquire_runtime_packages({{"pkg.a", std::nullopt}}, {{"movra_hand", 2, 0}}));
}

// A dead transaction whose retired object a lease still holds keeps its
// journal, rewritten at every opening; with its staging folder swapped for
// a link to a folder outside right then, the journal is rewritten in the
// folder recovery entered (now aside), and nothing outside is written.
// Proves P14 (docs/stores.md).
TEST_F(ManagerTest, AJournalRewrittenWhileItsFolderIsSwappedForALinkStaysInTheStore) {
  open();
  const std::string digest = add_object("retired library");
  const fs::path staging = dead_staging(committed_retiring(digest));
  // Kept to the end of the test. Without a lease the retired object would be removed and there
  // would be no journal left to rewrite.
  const auto lease = acquire_package_lease(root_, retired(digest));
  ASSERT_TRUE(lease);
  const fs::path outside = folder_.path() / "elsewhere";
  fs::create_directories(outside);
  const fs::path aside = root_ / "aside";
  {
    // The swap happens just before the write, when recovery has already entered the folder. A
    // write by path would now land outside; one through the entered folder follows it to "aside".
    PauseHookScope swap("journal_rewrite", [&] {
      fs::rename(staging, aside);
      fs::create_directory_symlink(outside, staging);
    });
    const auto opened = AlgorithmPackageManager::open_in(home_, "glove");
    ASSERT_TRUE(opened) << opened.error().message();
  }
  EXPECT_EQ(everything_below(outside), std::set<std::string>{});
  EXPECT_EQ(read_transaction(aside).value().retired, std::vector<CatalogRecord>{retired(digest)});
  EXPECT_TRUE(fs::exists(root_ / "objects" / digest));
}

// Proves P13 (docs/stores.md).
TEST_F(ManagerTest, ATrashSwappedForALinkWhileTheStoreOpensLeavesTheFolderBehindIt) {
  open();
  const fs::path outside = folder_.path() / "elsewhere";
  const auto before = fill_outside(outside);
  const fs::path trash = root_ / ".trash";
  const fs::path aside = root_ / "aside";
  // Another process that can write in the store root: a real trash and a
  // link to the folder outside take turns under the trash's name.
  ChildProcess swapper([&](const ChildSide& side) {
    side.ready();
    // The count is only an upper limit, in case nobody stops the loop; the parent kills the child
    // once its openings are done.
    for (int i = 0; i < 5'000'000; ++i) {
      std::error_code ec;
      fs::create_directory(trash, ec);
      // Gives the trash some content, so an opening has something to remove and spends time inside
      // the folder while the names change.
      write_file(trash / "bait", "");
      fs::rename(trash, aside, ec);
      // The opening may have removed the trash in the meantime, so there may be nothing to rename;
      // the round then starts again.
      if (ec) continue;
      fs::create_directory_symlink(outside, trash, ec);
      fs::remove(trash, ec);
      fs::rename(aside, trash, ec);
      // An opening can have made a new trash under the name, which blocks the way back. The copy
      // set aside is then dropped, as it would stand in the way of the next round's rename.
      if (ec) fs::remove_all(aside, ec);
    }
    return 0;
  });
  ASSERT_TRUE(swapper.wait_ready());
  for (int opening = 0; opening < 2'000; ++opening) {
    auto manager = AlgorithmPackageManager::open_in(home_, "glove");
    // Whether an opening meets the real trash or the link depends on timing, so both results are
    // accepted, but a refusal has to name the trash folder.
    if (!manager) {
      EXPECT_NE(manager.error().message().find("store folder .trash"), std::string::npos)
          << manager.error().message();
    }
  }
  // Stopped before the comparison, so nothing changes any more while the outside folder is read.
  swapper.kill();
  EXPECT_EQ(everything_below(outside), before);
}

}  // namespace
}  // namespace movra::packages
