#include "platform/file_lock.hpp"

#include <gtest/gtest.h>

#include <cerrno>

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

}  // namespace
}  // namespace movra::platform
