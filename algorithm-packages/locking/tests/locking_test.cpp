/*
 * Checks the catalog lock, the activity lock and the package leases, each test on its own
 * temporary root. Contention comes from child processes holding or trying file locks, from a
 * second thread that meets the in-process lock, and from scoped faults that refuse locks or leave
 * lock files read-only. A child that must hold a lock signals ready() first, and the parent waits
 * for that before it tries. Children that run to their end answer through the exit code, where 0
 * means that they saw what was expected.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "algorithm-packages/locking/leases.hpp"
#include "algorithm-packages/locking/store_locks.hpp"
#include "core/digest/sha256.hpp"
#include "platform/foreign_trees.hpp"
#include "platform/testing/child_process.hpp"
#include "platform/testing/file_faults.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::packages {
namespace {

namespace fs = std::filesystem;
using Kind = AlgorithmPackageErrorKind;
using platform::testing::ChildProcess;
using platform::testing::ChildSide;

// Platform and arch are fixed, so two records differ only by the id and version a test passes.
CatalogRecord release(std::string id = "a", std::string version = "1.0.0") {
  CatalogRecord r;
  r.package_id = std::move(id);
  r.package_version = std::move(version);
  r.platform = "windows";
  r.arch = "x86_64";
  return r;
}

class LockingTest : public ::testing::Test {
 protected:
  platform::testing::TemporaryFolder folder_{"movra-locks"};
  // Must stay declared after folder_, whose path its initialiser reads. It is canonical because
  // store_root_lock expects that and the error texts are compared with paths built from it.
  fs::path root_ = platform::canonical_path(folder_.path()).value();
};

// Proves L2 (docs/stores.md).
TEST_F(LockingTest, ChildHoldingTheCatalogLockMakesTheStoreBusyUntilItIsKilled) {
  ChildProcess child([&](const ChildSide& side) {
    auto guard = lock_catalog_exclusive(root_, store_root_lock(root_));
    if (!guard) return 2;
    side.ready();
    side.wait_released();
    return 0;
  });
  // Without this wait the parent could win the lock before the child has it.
  ASSERT_TRUE(child.wait_ready());
  EXPECT_TRUE(fs::exists(root_ / "locks" / "catalog.lock"));
  const auto started = std::chrono::steady_clock::now();
  for (auto mode : {CatalogLockMode::Shared, CatalogLockMode::Exclusive}) {
    const auto refused = lock_catalog(root_, store_root_lock(root_), mode);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::StoreBusy);
    EXPECT_EQ(refused.error().message(), "algorithm package store is busy");
  }
  // Each of the two refusals has to wait out its full 500 ms, so together they take at least 1000
  // ms; an early refusal would fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2 * kCatalogLockDeadline);
  // Killed, the child never runs its guard's destructor: the lock must go with the process itself.
  child.kill();
  const auto guard = lock_catalog_shared(root_, store_root_lock(root_));
  ASSERT_TRUE(guard) << guard.error().message();
  EXPECT_EQ(guard->mode(), CatalogLockMode::Shared);
}

TEST_F(LockingTest, SharedHoldersRunTogetherAcrossProcesses) {
  const auto mine = lock_catalog_shared(root_, store_root_lock(root_));
  ASSERT_TRUE(mine);
  ChildProcess child([&](const ChildSide&) {
    // This guard is a temporary and gone at the end of the statement, so it cannot be what refuses
    // the exclusive request below.
    const bool shared = lock_catalog_shared(root_, store_root_lock(root_)).has_value();
    const auto exclusive = lock_catalog_exclusive(root_, store_root_lock(root_));
    return shared && !exclusive && exclusive.error().kind() == Kind::StoreBusy ? 0 : 1;
  });
  EXPECT_EQ(child.wait(), 0);
}

// Proves L6 (docs/stores.md).
TEST_F(LockingTest, InProcessBusyLockFailsWithoutOpeningTheLockFile) {
  const auto root_lock = store_root_lock(root_);
  ASSERT_TRUE(root_lock->try_lock());
  std::optional<AlgorithmPackageError> refused;
  // A second thread is needed because trying a shared_mutex on the thread that already owns it is
  // undefined.
  std::thread other([&] {
    auto r = lock_catalog_shared(root_, store_root_lock(root_));
    if (!r) refused = r.error();
  });
  other.join();
  root_lock->unlock();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), Kind::StoreBusy);
  // The request gave up in the in-process stage, before the step that makes "locks".
  EXPECT_FALSE(fs::exists(root_ / "locks"));
}

// A lock refused for another reason than a holder is an I/O error that
// names the lock file and says why; without locks a reader goes on
// uncoordinated and says so once per process; a read-only lock file still
// serves a listing's shared lock.
// Proves L7 (docs/stores.md).
TEST_F(LockingTest, ACatalogLockRefusedForAnotherReasonThanAHolderNamesItsFile) {
  const std::string file = (root_ / "locks" / "catalog.lock").string();
  {
    platform::testing::ScopedLockRefusal no_locks;
    const std::string refusal = "lock file " + file + " cannot be locked, the file system keeps no locks: " +
                                platform::os_error_text(ENOLCK);
    // This refusal gives no warning, so it does not use up the process's single one, which the
    // readers below expect to see.
    const auto refused = lock_catalog_exclusive(root_, store_root_lock(root_));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::IoError);
    EXPECT_EQ(refused.error().message(), "acquire catalog lock: " + refusal);
    std::vector<std::string> warnings;
    const StoreWarnings sink = [&](const std::string& text) { warnings.push_back(text); };
    for (int reader = 0; reader < 2; ++reader) {
      const auto shared = lock_catalog_shared(root_, store_root_lock(root_), sink);
      ASSERT_TRUE(shared) << shared.error().message();
      EXPECT_FALSE(shared->coordinated());
    }
    const auto settling = lock_catalog_to_settle(root_, store_root_lock(root_), sink);
    ASSERT_TRUE(settling);
    ASSERT_TRUE(settling->cannot_settle());
    EXPECT_EQ(settling->cannot_settle()->message(), "acquire catalog lock: " + refusal);
    // Two readers and one settling request went on uncoordinated, yet one warning arrives. It is
    // given once per process, so an earlier uncoordinated request in the same process would leave
    // this list empty.
    EXPECT_EQ(warnings,
              std::vector<std::string>{"package store: " + refusal +
                                       "; processes that share this data home are not coordinated"});
  }
  platform::testing::ScopedReadOnlyLockFiles read_only;
  // Taken and dropped within the statement, so the exclusive refusal that follows is due to the
  // read-only file and not to this hold.
  EXPECT_TRUE(lock_catalog_shared(root_, store_root_lock(root_)));
  const auto refused = lock_catalog_exclusive(root_, store_root_lock(root_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::IoError);
  EXPECT_TRUE(refused.error().message().starts_with("acquire catalog lock: lock file " + file +
                                                    " is open for reading only"))
      << refused.error().message();
  const auto reader = lock_catalog_to_settle(root_, store_root_lock(root_));
  ASSERT_TRUE(reader) << reader.error().message();
  // The fallback took a real shared file lock, so other processes are still kept from writing,
  // although the store cannot be settled.
  EXPECT_TRUE(reader->coordinated());
  EXPECT_FALSE(reader->lock_file_writable());
  ASSERT_TRUE(reader->cannot_settle());
  EXPECT_EQ(reader->cannot_settle()->message(), refused.error().message());
}

TEST_F(LockingTest, RootLocksAreSharedByCanonicalPathAndRenewedAfterTheLastHolder) {
  fs::create_directories(root_ / "s");
  fs::create_directories(root_ / "x");
  auto a = store_root_lock(platform::canonical_path(root_ / "s").value());
  auto b = store_root_lock(platform::canonical_path(root_ / "x" / ".." / "s").value());
  EXPECT_EQ(a.get(), b.get());
  // The trailing slash is passed on uncanonicalised, which leaves it to the registry's own key to
  // strip it.
  EXPECT_EQ(store_root_lock(root_ / "s" / "").get(), a.get());
  EXPECT_NE(store_root_lock(root_ / "x").get(), a.get());
  // Watches the lock without keeping it alive. Both a and b must go before it expires, and the
  // poison goes with it.
  const std::weak_ptr<StoreRootLock> old = a;
  a->poison();
  a.reset();
  b.reset();
  EXPECT_TRUE(old.expired());
  EXPECT_FALSE(store_root_lock(root_ / "s")->poisoned());  // a fresh lock
}

TEST_F(LockingTest, AnExceptionUnwindingAnExclusiveHoldPoisonsTheRootForGood) {
  // Held for the whole test and passed to each request, so that they all meet the same lock object
  // and its poison.
  const auto root_lock = store_root_lock(root_);
  {
    // A shared hold unwound by an exception poisons nothing.
    try {
      // The guard is destroyed while the exception unwinds, with the count risen from 0 to 1, but
      // its mode is Shared and so the root stays usable.
      const auto guard = lock_catalog_shared(root_, root_lock);
      ASSERT_TRUE(guard);
      throw std::runtime_error("reader failed");
    } catch (const std::runtime_error&) {
    }
    // Succeeds only if the unwound reader both released its locks and left no poison.
    ASSERT_TRUE(lock_catalog_exclusive(root_, root_lock));
  }
  try {
    const auto guard = lock_catalog_exclusive(root_, root_lock);
    ASSERT_TRUE(guard);
    throw std::runtime_error("writer failed half way");
  } catch (const std::runtime_error&) {
  }
  // Repeated in both modes because a refusal must also give the in-process lock back; one that
  // kept it would turn a later exclusive request into StoreBusy.
  for (int i = 0; i < 2; ++i) {
    for (auto mode : {CatalogLockMode::Shared, CatalogLockMode::Exclusive}) {
      const auto refused = lock_catalog(root_, root_lock, mode);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind(), Kind::CatalogInconsistent);
      EXPECT_EQ(refused.error().message(), "in-process catalog lock is poisoned");
    }
  }
}

// Proves L6 (docs/stores.md).
TEST_F(LockingTest, ActivityLockIsNeverRetried) {
  fs::create_directories(root_ / ".staging" / "b");
  const auto staging = root_ / ".staging" / "b";
  const auto held = lock_transaction_activity(staging);
  ASSERT_TRUE(held) << held.error().message();
  // Same process, second handle: the lock has to belong to the opened file and not to the process
  // as a whole for this to be refused.
  const auto refused = lock_transaction_activity(staging);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::IoError);
  EXPECT_EQ(refused.error().message(), "lock transaction activity: " + platform::os_error_text(EAGAIN));
  // Fails while opening the folder itself, before a lock file is tried.
  const auto missing = lock_transaction_activity(root_ / ".staging" / "gone");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("open transaction activity lock: "));
}

TEST_F(LockingTest, LeaseNameHashesTheFourTextsEachEndedByAZeroByte) {
  // The length is given because a plain C string would end at the first 0 byte: 2 + 6 + 8 + 7 =
  // 23. The pieces are separate literals since "\0" directly followed by "1" would be read as one
  // octal escape.
  const std::string input(
      "a\0"
      "1.0.0\0"
      "windows\0"
      "x86_64\0",
      23);
  ASSERT_EQ(input.size(), 23u);
  EXPECT_EQ(lease_name(release()), digest::sha256_hex(input));
  EXPECT_EQ(lease_file_path(root_, release()), root_ / "leases" / (digest::sha256_hex(input) + ".lock"));
  // Joined without separators, both pairs would read "a1.0.0"; only the 0 bytes tell them apart.
  EXPECT_NE(lease_name(release("a", "1.0.0")), lease_name(release("a1", ".0.0")));
}

TEST_F(LockingTest, LeasesAreCountedPerProcessAndSeenByOtherProcesses) {
  const CatalogRecord record = release();
  EXPECT_FALSE(fs::exists(root_ / "leases"));
  auto first = acquire_package_lease(root_, record);
  ASSERT_TRUE(first) << first.error().message();
  auto second = acquire_package_lease(root_, record);
  ASSERT_TRUE(second);
  const auto path = lease_file_path(root_, record);
  EXPECT_EQ(lease_holder_count(path), 2u);
  auto copy = *first;  // a copy of one lease is no new holder
  // Resets the shared pointer inside the expected. The lease lives on through copy, so the count
  // stays at 2 until copy goes too.
  first->reset();
  EXPECT_EQ(lease_holder_count(path), 2u);
  copy.reset();
  EXPECT_EQ(lease_holder_count(path), 1u);
  EXPECT_TRUE(lease_is_held(root_, record));
  { auto other = open_lease_file(root_, record); }  // closing another handle keeps the lock
  // Exit codes: 2 when the file cannot be opened, 1 when the lock is won or fails for another
  // reason, 0 when it is busy, which is due to the lease second still holds.
  ChildProcess child([&](const ChildSide&) {
    auto mine = open_lease_file(root_, record);
    if (!mine) return 2;
    const auto exclusive = mine->try_lock(platform::LockMode::Exclusive);
    return !exclusive && exclusive.error().busy() ? 0 : 1;
  });
  EXPECT_EQ(child.wait(), 0);
  second->reset();
  EXPECT_EQ(lease_holder_count(path), 0u);
  EXPECT_FALSE(lease_is_held(root_, record));
  // With the last lease gone its shared lock must be gone too, or this exclusive try would be
  // busy.
  auto exclusive = open_lease_file(root_, record);
  ASSERT_TRUE(exclusive);
  EXPECT_TRUE(exclusive->try_lock(platform::LockMode::Exclusive));
}

// Proves L6 (docs/stores.md).
TEST_F(LockingTest, ALeaseHeldByAChildBlocksExclusiveTriesUntilTheChildIsKilled) {
  const CatalogRecord record = release("hand", "2.0.0");
  ChildProcess child([&](const ChildSide& side) {
    auto lease = acquire_package_lease(root_, record);
    if (!lease) return 2;
    side.ready();
    side.wait_released();
    return 0;
  });
  ASSERT_TRUE(child.wait_ready());
  // The same handle is tried before and after the kill, which shows that a refused try leaves it
  // usable.
  auto mine = open_lease_file(root_, record);
  ASSERT_TRUE(mine);
  const auto refused = mine->try_lock(platform::LockMode::Exclusive);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().busy());
  EXPECT_FALSE(lease_is_held(root_, record));  // the registry counts this process only
  child.kill();
  EXPECT_TRUE(mine->try_lock(platform::LockMode::Exclusive));
  // Now held exclusively here: a runtime acquisition is busy.
  const auto busy = acquire_package_lease(root_, record);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), Kind::StoreBusy);
  EXPECT_EQ(busy.error().message(), "the package lease is busy");
}

}  // namespace
}  // namespace movra::packages
