#include "platform/file_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "platform/folder_lock.hpp"
#include "platform/foreign_trees.hpp"
#include "platform/own_folders.hpp"
#include "platform/testing/child_process.hpp"
#include "platform/testing/file_faults.hpp"
#include "platform/testing/special_files.hpp"
#include "platform/tests/temp_dir.hpp"

namespace movra::platform {
namespace {

using FileLockTest = testing::TempDirTest;
using testing::ChildProcess;
using testing::ChildSide;
using Kind = LockError::Kind;

FileLock open_lock(const std::filesystem::path& path) {
  auto file = FileLock::open(path);
  EXPECT_TRUE(file) << file.error().message();
  return std::move(*file);
}

bool busy(const std::expected<void, LockError>& r) { return !r && r.error().busy(); }

// A generous bound for a wait that must end: far above any deadline here,
// far below "never".
constexpr auto kEnds = std::chrono::seconds(30);

// Proves L1 (docs/stores.md).
TEST_F(FileLockTest, HandlesOfOneProcessConflictLikeProcesses) {
  const auto path = dir_ / "catalog.lock";
  write_file(path, "kept");
  FileLock a = open_lock(path);
  FileLock b = open_lock(path);
  ASSERT_TRUE(a.try_lock(LockMode::Shared));
  EXPECT_TRUE(b.try_lock(LockMode::Shared));
  b.unlock();
  ASSERT_TRUE(a.try_lock(LockMode::Exclusive));  // converts a's own lock
  const auto refused = b.try_lock(LockMode::Shared);
  ASSERT_TRUE(busy(refused));
  EXPECT_EQ(refused.error().error.code, EAGAIN);
  EXPECT_EQ(refused.error().message(), "lock file " + path.string() + " is held by another process");
  EXPECT_TRUE(busy(b.try_lock(LockMode::Exclusive)));
  a.unlock();
  EXPECT_TRUE(b.try_lock(LockMode::Exclusive));
  EXPECT_EQ(read_file(path), "kept");  // never truncated
}

TEST_F(FileLockTest, ClosingAnotherHandleKeepsTheLockAndAChildSeesIt) {
  const auto path = dir_ / "lease.lock";
  FileLock held = open_lock(path);
  ASSERT_TRUE(held.try_lock(LockMode::Shared));
  { FileLock other = open_lock(path); }  // a per-process lock would be gone now
  ChildProcess child([&](const ChildSide&) {
    auto mine = FileLock::open(path);
    if (!mine) return 2;
    const auto exclusive = mine->try_lock(LockMode::Exclusive);
    const bool shared_ok = mine->try_lock(LockMode::Shared).has_value();
    return !exclusive && exclusive.error().busy() && shared_ok ? 0 : 1;
  });
  EXPECT_EQ(child.wait(), 0);
}

// Proves L1 (docs/stores.md).
TEST_F(FileLockTest, AKilledChildLosesItsLock) {
  const auto path = dir_ / "catalog.lock";
  ChildProcess child([&](const ChildSide& side) {
    auto mine = FileLock::open(path);
    if (!mine || !mine->try_lock(LockMode::Exclusive)) return 2;
    side.ready();
    side.wait_released();
    return 0;
  });
  ASSERT_TRUE(child.wait_ready());
  FileLock mine = open_lock(path);
  EXPECT_TRUE(busy(mine.try_lock(LockMode::Shared)));
  child.kill();
  EXPECT_TRUE(mine.try_lock(LockMode::Exclusive));
}

TEST_F(FileLockTest, ByteLocksAreApartAndConvertInPlace) {
  const auto path = dir_ / "store.lock";
  FileLock a = open_lock(path);
  FileLock b = open_lock(path);
  const auto deadline = LockDeadline::after(std::chrono::seconds(5));
  ASSERT_TRUE(a.lock_byte(LockMode::Exclusive, 1, deadline));
  EXPECT_TRUE(b.try_lock_byte(LockMode::Exclusive, 2));  // another byte
  EXPECT_TRUE(busy(b.try_lock_byte(LockMode::Shared, 1)));
  EXPECT_TRUE(busy(b.try_lock(LockMode::Shared)));    // the whole file covers both
  ASSERT_TRUE(a.try_lock_byte(LockMode::Shared, 1));  // converts, never busy
  EXPECT_TRUE(b.try_lock_byte(LockMode::Shared, 1));
  a.unlock_byte(1);
  b.unlock_byte(1);
  EXPECT_TRUE(a.try_lock_byte(LockMode::Exclusive, 1));
}

// A stopped holder (Ctrl-Z, a debugger) holds a waiting request up until its
// deadline and no longer; once the holder is gone, the lock is free.
// Proves L2 (docs/stores.md).
TEST_F(FileLockTest, AWaitEndsAtItsDeadlineBesideAStoppedHolder) {
  const auto path = dir_ / "catalog.lock";
  ChildProcess holder([&](const ChildSide& side) {
    auto mine = FileLock::open(path);
    if (!mine || !mine->try_lock(LockMode::Exclusive)) return 2;
    side.ready();
    side.wait_released();
    return 0;
  });
  ASSERT_TRUE(holder.wait_ready());
  holder.stop();
  FileLock mine = open_lock(path);
  const auto started = std::chrono::steady_clock::now();
  const auto refused = mine.lock(LockMode::Shared, LockDeadline::after(std::chrono::milliseconds(300)));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(busy(refused));
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, kEnds);
  holder.resume();
  holder.kill();
  EXPECT_TRUE(mine.lock(LockMode::Exclusive, LockDeadline::after(std::chrono::seconds(5))));
}

// Whatever stands where a lock file belongs, if it is not a regular file it
// is refused by name and left as it was, and nothing in the folder a link
// leads to is created, opened for writing or changed.
// Proves L3 (docs/stores.md).
TEST_F(FileLockTest, AnythingButARegularFileIsRefusedByName) {
  const auto outside = dir_ / "outside";
  const auto home = dir_ / "home";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(home);
  for (const auto entry : testing::kPlantedEntries) {
    SCOPED_TRACE(std::string(testing::describe(entry)));
    const auto path = home / ".calibrations.lock";
    testing::plant(entry, path, outside);
    testing::FolderWatch watch(outside);
    const bool hard_link = entry == testing::PlantedEntry::HardLinkToOutsideFile;
    // The outside file itself, whichever of its names it is reached by.
    std::optional<testing::FolderWatch> file_watch;
    if (hard_link) file_watch.emplace(outside / ".calibrations.lock.target");
    const auto refuses = [&](const std::expected<FileLock, LockError>& opened) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().kind, Kind::NotRegularFile);
      EXPECT_EQ(opened.error().message(), "lock file " + path.string() +
                                              (hard_link ? " has more than one hard link"
                                                         : " is a symbolic link or not a regular file"));
    };
    refuses(FileLock::open(path));
    auto cursor = TreeCursor::open(home);
    ASSERT_TRUE(cursor);
    refuses(FileLock::open_in(*cursor, ".calibrations.lock"));
    auto folder = FolderLock::open(home / "calibrations");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, Kind::NotRegularFile);
    EXPECT_EQ(watch.take(), std::vector<std::string>{});
    if (file_watch) {
      EXPECT_EQ(file_watch->take(), std::vector<std::string>{});  // not even opened for writing
    }
    if (entry == testing::PlantedEntry::DanglingLink) {
      EXPECT_FALSE(std::filesystem::exists(outside / ".calibrations.lock.target"));
    }
    if (!hard_link) {
      EXPECT_NE(std::filesystem::symlink_status(path).type(), std::filesystem::file_type::regular);
    }
    std::filesystem::remove_all(path);
    std::filesystem::remove_all(outside / ".calibrations.lock.target");
  }
}

// A lock file removed, or replaced by another, after a handle opened it:
// a lock of the removed file would coordinate with nobody, so the handle's
// next lock goes to the file now at the path, and every lock it already
// held goes with it; through a folder's handle as by path.
// Proves L3 and F8 (docs/stores.md).
TEST_F(FileLockTest, ALockFollowsTheFileNowAtItsPath) {
  for (const bool through_folder : {false, true}) {
    SCOPED_TRACE(through_folder ? "opened through the folder's handle" : "opened by path");
    const auto path = dir_ / ".calibrations.lock";
    auto cursor = TreeCursor::open(dir_);
    ASSERT_TRUE(cursor);
    auto opened = through_folder ? FileLock::open_in(*cursor, ".calibrations.lock") : FileLock::open(path);
    ASSERT_TRUE(opened) << opened.error().message();
    FileLock old = std::move(*opened);
    EXPECT_TRUE(old.created());
    ASSERT_TRUE(old.try_lock_byte(LockMode::Shared, 2));  // held from before
    ASSERT_TRUE(std::filesystem::remove(path));
    FileLock fresh = open_lock(path);  // made again by the next opener
    EXPECT_TRUE(fresh.created());
    ASSERT_TRUE(fresh.try_lock_byte(LockMode::Shared, 1));
    // The old handle's next lock meets the new file's holder...
    EXPECT_TRUE(busy(old.try_lock_byte(LockMode::Exclusive, 1)));
    fresh.unlock_byte(1);
    ASSERT_TRUE(old.try_lock_byte(LockMode::Exclusive, 1));
    // ... and its earlier lock is now one of the file at the path.
    EXPECT_TRUE(busy(fresh.try_lock_byte(LockMode::Exclusive, 2)));
    EXPECT_TRUE(busy(fresh.try_lock_byte(LockMode::Shared, 1)));
    EXPECT_TRUE(old.created());
    FileLock again = open_lock(path);
    EXPECT_FALSE(again.created());
    old.unlock();
    EXPECT_TRUE(again.try_lock(LockMode::Exclusive));
    std::filesystem::remove(path);
  }
}

// A process that may not write the lock file (another user's, a read-only
// mount) opens it for reading: shared locks work and conflict with the
// writers' exclusive ones; an exclusive one is refused as read-only, and a
// missing file is not created.
// Proves F5 (docs/stores.md).
TEST_F(FileLockTest, AReaderThatMayNotWriteTakesSharedLocks) {
  const auto path = dir_ / ".captures.lock";
  FileLock writer = open_lock(path);
  ASSERT_TRUE(writer.writable());
  testing::ScopedReadOnlyLockFiles read_only;
  FileLock reader = open_lock(path);
  EXPECT_FALSE(reader.writable());
  ASSERT_TRUE(reader.try_lock_byte(LockMode::Shared, 1));
  EXPECT_TRUE(busy(writer.try_lock_byte(LockMode::Exclusive, 1)));
  const auto exclusive = reader.try_lock_byte(LockMode::Exclusive, 1);
  ASSERT_FALSE(exclusive);
  EXPECT_EQ(exclusive.error().kind, Kind::ReadOnly);
  EXPECT_TRUE(
      exclusive.error().message().starts_with("lock file " + path.string() + " is open for reading only"));
  reader.unlock_byte(1);
  EXPECT_TRUE(writer.try_lock_byte(LockMode::Exclusive, 1));

  const auto missing = FileLock::open(dir_ / ".other.lock");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::Failed);
  EXPECT_EQ(missing.error().error.code, ENOENT);
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".other.lock"));
}

// Proves F6 (docs/stores.md).
TEST_F(FileLockTest, AFileSystemWithoutLocksSaysSo) {
  const auto path = dir_ / ".calibrations.lock";
  FileLock file = open_lock(path);
  testing::ScopedLockRefusal no_locks;
  for (const auto& refused : {file.try_lock(LockMode::Shared), file.try_lock_byte(LockMode::Exclusive, 2),
                              file.lock(LockMode::Shared, LockDeadline::after(std::chrono::seconds(5)))}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::Unsupported);
    EXPECT_EQ(refused.error().error.code, ENOLCK);
    EXPECT_EQ(refused.error().message(),
              "lock file " + path.string() +
                  " cannot be locked, the file system keeps no locks: " + os_error_text(ENOLCK));
  }
}

// A lock file takes the mode the store gives its other files, so the mask
// decides for both: with a group's mask (002) every member can lock.
// Proves F7 (docs/stores.md).
TEST_F(FileLockTest, ALockFileTakesTheModeOfTheStoresFiles) {
  for (const unsigned mask : {002U, 022U, 077U}) {
    SCOPED_TRACE(mask);
    testing::ScopedCreationMask masked(mask);
    const auto lock_file = dir_ / ("." + std::to_string(mask) + ".lock");
    const auto record = dir_ / ("record-" + std::to_string(mask));
    ASSERT_TRUE(FileLock::open(lock_file));
    ASSERT_TRUE(write_file_synced(record, "x"));
    struct stat lock_info {};
    struct stat record_info {};
    ASSERT_EQ(::stat(lock_file.c_str(), &lock_info), 0);
    ASSERT_EQ(::stat(record.c_str(), &record_info), 0);
    EXPECT_EQ(lock_info.st_mode & 0777, record_info.st_mode & 0777);
    EXPECT_EQ(lock_info.st_mode & 0777, 0666 & ~mask);
  }
}

// Proves F1 and F4 (docs/stores.md).
TEST_F(FileLockTest, AFolderLockSitsBesideItsFolderAndKnowsWhenNoSaveRuns) {
  EXPECT_EQ(FolderLock::lock_file_of("/home/d/glove/calibrations"), "/home/d/glove/.calibrations.lock");
  EXPECT_EQ(FolderLock::lock_file_of("/home/d/glove/captures/"), "/home/d/glove/.captures.lock");
  EXPECT_EQ(FolderLock::lock_file_of("captures"), ".captures.lock");
  const auto folder = dir_ / "store";
  ChildProcess saver([&](const ChildSide& side) {
    auto lock = FolderLock::open(folder);
    if (!lock) return 2;
    auto saving = lock->lock_saves_shared();
    if (!saving) return 2;
    side.ready();
    side.wait_released();
    return 0;
  });
  ASSERT_TRUE(saver.wait_ready());
  auto lock = FolderLock::open(folder);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(entries(), std::vector<std::string>{".store.lock"});
  auto saving = lock->lock_saves_shared();  // saves share
  ASSERT_TRUE(saving);
  {
    auto reading = lock->lock_content_shared();  // apart from the saves
    ASSERT_TRUE(reading);
  }
  saving = std::move(*lock->lock_content_exclusive());  // the hold it replaces lets go of its lock
  auto other = FolderLock::open(folder);
  ASSERT_TRUE(other);
  auto busy_saves = other->try_lock_saves_exclusive();
  ASSERT_TRUE(busy_saves);
  EXPECT_FALSE(busy_saves->has_value());  // the child still saves
  std::filesystem::create_directories(dir_ / "store" / ".left.staging" / "artifacts");
  const std::vector<std::string> left{".left.staging"};
  EXPECT_FALSE(other->remove_what_dead_saves_left(left));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "store" / ".left.staging"));
  saver.kill();
  EXPECT_TRUE(other->remove_what_dead_saves_left(left));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "store" / ".left.staging"));
  auto no_saves = other->try_lock_saves_exclusive();
  ASSERT_TRUE(no_saves);
  EXPECT_TRUE(no_saves->has_value());
}

// Each request of a folder lock gives up after kDeadline beside a stopped
// holder: the shared one beside an exclusive holder, the exclusive one
// beside a shared holder, with the gate left free behind it.
// Proves F2 (docs/stores.md).
TEST_F(FileLockTest, FolderLockRequestsEndBesideAStoppedHolder) {
  const auto folder = dir_ / "store";
  for (const bool holder_exclusive : {true, false}) {
    SCOPED_TRACE(holder_exclusive ? "exclusive holder" : "shared holder");
    ChildProcess holder([&](const ChildSide& side) {
      auto lock = FolderLock::open(folder);
      if (!lock) return 2;
      auto held = holder_exclusive ? lock->lock_content_exclusive() : lock->lock_content_shared();
      if (!held) return 2;
      side.ready();
      side.wait_released();
      return 0;
    });
    ASSERT_TRUE(holder.wait_ready());
    holder.stop();
    auto lock = FolderLock::open(folder);
    ASSERT_TRUE(lock);
    const auto started = std::chrono::steady_clock::now();
    auto refused = holder_exclusive ? lock->lock_content_shared() : lock->lock_content_exclusive();
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::Busy);
    EXPECT_EQ(refused.error().message(),
              "lock file " + lock->path().string() + " is held by another process");
    EXPECT_GE(waited, FolderLock::kDeadline);
    EXPECT_LT(waited, kEnds);
    if (!holder_exclusive) {
      EXPECT_TRUE(lock->lock_content_shared());  // the gate is free again
    }
    holder.kill();
    EXPECT_TRUE(lock->lock_content_exclusive());
  }
}

}  // namespace
}  // namespace movra::platform
