#include "platform/mutex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/invariant.hpp"
#include "platform/thread.hpp"

namespace movra::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kText = "topic worker lock should not be poisoned";

std::string lock_failure_text(Mutex<int>& mutex) {
  try {
    auto guard = mutex.lock(kText);
  } catch (const InvariantFailure& failure) {
    return failure.what();
  }
  return "<no failure>";
}

TEST(Mutex, GuardGivesAccessAndNormalReleaseKeepsItSound) {
  Mutex<std::vector<int>> mutex(std::in_place, 3, 7);
  {
    auto guard = mutex.lock(kText);
    EXPECT_EQ(guard->size(), 3u);
    (*guard)[0] = 1;
    guard->push_back(9);
  }
  EXPECT_FALSE(mutex.is_poisoned());
  auto guard = mutex.lock(kText);
  EXPECT_EQ(*guard, (std::vector<int>{1, 7, 7, 9}));
}

TEST(Mutex, HolderThatFailsPoisonsWithTheLocksOwnText) {
  Mutex<int> mutex(5);
  try {
    auto guard = mutex.lock(kText);
    *guard = 6;
    throw InvariantFailure("state should be valid");
  } catch (const InvariantFailure&) {
  }
  EXPECT_TRUE(mutex.is_poisoned());
  EXPECT_EQ(lock_failure_text(mutex), kText);
  // The failed lock() does not keep the lock.
  EXPECT_TRUE(mutex.try_lock().error() == TryLockError::poisoned);

  {
    auto guard = mutex.lock_ignoring_poison();
    EXPECT_EQ(*guard, 6);
  }
  EXPECT_TRUE(mutex.is_poisoned()) << "ignoring the mark does not clear it";
  mutex.clear_poison();
  EXPECT_FALSE(mutex.is_poisoned());
  EXPECT_EQ(*mutex.lock(kText), 6);
}

TEST(Mutex, AnyEscapingExceptionPoisonsEvenOnAnotherThread) {
  Mutex<int> mutex(0);
  std::string reported;
  auto thread = spawn_thread(
      {},
      [&] {
        auto guard = mutex.lock(kText);
        throw std::runtime_error("driver failed");
      },
      [&](std::string_view what) { reported = std::string(what); });
  ASSERT_TRUE(thread.has_value());
  thread->join();
  EXPECT_EQ(reported, "driver failed");
  EXPECT_TRUE(mutex.is_poisoned());
}

// Takes and releases the lock from a destructor, i.e. during unwinding of
// an exception that started before the lock was taken.
struct LocksInDestructor {
  Mutex<int>& mutex;
  ~LocksInDestructor() {
    auto guard = mutex.lock(kText);
    ++*guard;
  }
};

TEST(Mutex, ExceptionsThatDoNotCrossTheHeldRegionDoNotPoison) {
  Mutex<int> mutex(0);
  struct Case {
    const char* what;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"thrown before taking the lock",
       [&] {
         (void)mutex;
         throw std::runtime_error("early");
       }},
      {"lock taken and released during unwinding",
       [&] {
         LocksInDestructor locker{mutex};
         throw std::runtime_error("unwinding");
       }},
      {"released early, then thrown",
       [&] {
         auto guard = mutex.lock(kText);
         guard.unlock();
         throw std::runtime_error("late");
       }},
      {"caught inside the held region",
       [&] {
         auto guard = mutex.lock(kText);
         try {
           throw std::runtime_error("handled");
         } catch (const std::runtime_error&) {
         }
       }},
      {"lock taken inside a catch handler",
       [&] {
         try {
           throw std::runtime_error("handled");
         } catch (const std::runtime_error&) {
           auto guard = mutex.lock(kText);
         }
       }},
  };
  for (const auto& c : cases) {
    try {
      c.run();
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(mutex.is_poisoned()) << c.what;
  }
  EXPECT_EQ(*mutex.lock(kText), 1);
}

TEST(Mutex, MovedGuardKeepsTheLockAndThePoisonRule) {
  Mutex<int> mutex(1);
  auto outer = mutex.lock(kText);
  auto inner = std::move(outer);
  EXPECT_FALSE(outer.owns_lock());
  EXPECT_TRUE(inner.owns_lock());
  EXPECT_THROW(*outer, InvariantFailure);
  EXPECT_TRUE(mutex.try_lock().error() == TryLockError::would_block);
  *inner = 2;
  inner.unlock();
  EXPECT_FALSE(inner.owns_lock());
  EXPECT_THROW(*inner, InvariantFailure);

  auto again = mutex.try_lock();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(**again, 2);

  // Move-assigning releases the lock the target held before.
  Mutex<int> other(10);
  auto target = other.lock(kText);
  target = std::move(*again);
  EXPECT_TRUE(other.try_lock().has_value());
  EXPECT_EQ(*target, 2);
  EXPECT_TRUE(mutex.try_lock().error() == TryLockError::would_block);
}

TEST(PoisonMutex, SameRulesWithoutData) {
  PoisonMutex mutex;
  try {
    auto guard = mutex.lock("topic history lock should not be poisoned");
    throw InvariantFailure("stop");
  } catch (const InvariantFailure&) {
  }
  ASSERT_TRUE(mutex.is_poisoned());
  try {
    (void)mutex.lock("topic history lock should not be poisoned");
    FAIL() << "a poisoned lock must stop the caller";
  } catch (const InvariantFailure& failure) {
    EXPECT_STREQ(failure.what(), "topic history lock should not be poisoned");
  }
  EXPECT_TRUE(mutex.lock_ignoring_poison().owns_lock());
  mutex.clear_poison();
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(CondVar, WaitForTimesOut) {
  Mutex<bool> mutex(false);
  CondVar cv;
  auto guard = mutex.lock(kText);

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(cv.wait_for(guard, 30ms, [&] { return *guard; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_TRUE(guard.owns_lock()) << "the lock is held again after the wait";

  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(cv.wait_until(guard, start + 20ms, [&] { return *guard; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  // Without a predicate a timeout reports as such (a spurious wakeup can
  // end it early, so loop until the deadline).
  const auto deadline = std::chrono::steady_clock::now() + 10ms;
  while (cv.wait_until(guard, deadline) != std::cv_status::timeout) {
  }
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
}

TEST(CondVar, NotifyWakesAWaiterThatSeesTheChange) {
  Mutex<int> mutex(0);
  CondVar cv;
  auto producer = spawn_thread({}, [&] {
    for (int i = 1; i <= 3; ++i) {
      std::this_thread::sleep_for(2ms);
      *mutex.lock(kText) = i;
      cv.notify_all();
    }
  });
  ASSERT_TRUE(producer.has_value());
  {
    auto guard = mutex.lock(kText);
    EXPECT_TRUE(cv.wait_for(guard, 10s, [&] { return *guard == 3; }));
    cv.wait(guard, [&] { return *guard == 3; });  // already true: returns at once
  }
  producer->join();
}

TEST(CondVar, WaitAfterUnlockIsRefused) {
  PoisonMutex mutex;
  CondVar cv;
  auto guard = mutex.lock(kText);
  guard.unlock();
  EXPECT_THROW(cv.wait_for(guard, 1ms), InvariantFailure);
}

TEST(CondVar, WaiterCanSeeAPoisonMarkSetDuringItsWait) {
  Mutex<int> mutex(0);
  CondVar cv;
  auto guard = mutex.lock(kText);
  auto failing = spawn_thread(
      {},
      [&] {
        auto inner = mutex.lock(kText);
        cv.notify_all();
        throw InvariantFailure("stop");
      },
      [](std::string_view) {});
  ASSERT_TRUE(failing.has_value());
  while (!mutex.is_poisoned()) {
    cv.wait_for(guard, 5ms);
  }
  EXPECT_THROW(guard.ensure_not_poisoned(kText), InvariantFailure);
  guard.unlock();
  failing->join();
}

}  // namespace
}  // namespace movra::platform
