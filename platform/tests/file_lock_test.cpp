#include "platform/file_lock.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/folder_lock.hpp"
#include "platform/testing/child_process.hpp"
#include "platform/tests/temp_dir.hpp"

namespace movra::platform {
namespace {

using FileLockTest = testing::TempDirTest;
using testing::ChildProcess;
using testing::ChildSide;

FileLock open_lock(const std::filesystem::path& path) {
  auto file = FileLock::open(path);
  EXPECT_TRUE(file) << file.error().message();
  return std::move(*file);
}

bool busy(const std::expected<void, LockError>& r) { return !r && r.error().busy; }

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
    return !exclusive && exclusive.error().busy && shared_ok ? 0 : 1;
  });
  EXPECT_EQ(child.wait(), 0);
}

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
  ASSERT_TRUE(a.wait_lock_byte(LockMode::Exclusive, 1));
  EXPECT_TRUE(b.try_lock_byte(LockMode::Exclusive, 2));  // another byte
  EXPECT_TRUE(busy(b.try_lock_byte(LockMode::Shared, 1)));
  EXPECT_TRUE(busy(b.try_lock(LockMode::Shared)));     // the whole file covers both
  ASSERT_TRUE(a.wait_lock_byte(LockMode::Shared, 1));  // converts without waiting
  EXPECT_TRUE(b.try_lock_byte(LockMode::Shared, 1));
  a.unlock_byte(1);
  b.unlock_byte(1);
  EXPECT_TRUE(a.try_lock_byte(LockMode::Exclusive, 1));
}

TEST_F(FileLockTest, AFolderLockSitsBesideItsFolderAndKnowsWhenNoSaveRuns) {
  EXPECT_EQ(FolderLock::lock_file_of("/home/d/glove/calibrations"), "/home/d/glove/.calibrations.lock");
  EXPECT_EQ(FolderLock::lock_file_of("/home/d/glove/captures/"), "/home/d/glove/.captures.lock");
  EXPECT_EQ(FolderLock::lock_file_of("captures"), ".captures.lock");
  const auto folder = dir_ / "store";
  ChildProcess saver([&](const ChildSide& side) {
    auto lock = FolderLock::open(folder);
    if (!lock) return 2;
    auto saving = lock->save();
    if (!saving) return 2;
    side.ready();
    side.wait_released();
    return 0;
  });
  ASSERT_TRUE(saver.wait_ready());
  auto lock = FolderLock::open(folder);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(entries(), std::vector<std::string>{".store.lock"});
  auto saving = lock->save();  // saves share
  ASSERT_TRUE(saving);
  {
    auto reading = lock->read();  // apart from the saves
    ASSERT_TRUE(reading);
  }
  saving = std::move(*lock->write());  // the hold it replaces lets go of its lock
  auto other = FolderLock::open(folder);
  ASSERT_TRUE(other);
  auto busy_saves = other->try_no_saves();
  ASSERT_TRUE(busy_saves);
  EXPECT_FALSE(busy_saves->has_value());  // the child still saves
  saver.kill();
  auto no_saves = other->try_no_saves();
  ASSERT_TRUE(no_saves);
  EXPECT_TRUE(no_saves->has_value());
}

}  // namespace
}  // namespace movra::platform
