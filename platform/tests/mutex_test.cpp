/*
 * Exercises a mutex that owns its data, the same lock without data, and the condition variable
 * that waits on their guards. An exception that unwinds a guard still holding the lock poisons the
 * mutex, and lock() then throws an InvariantFailure with the text its caller passed, until
 * clear_poison(). The cases cause this with throwing blocks and threads and read the result back
 * through is_poisoned() and try_lock(). Where threads race, the outcome rests on predicates
 * checked under the lock, with long timeouts as limits and not as expected durations.
 */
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

// Returns the text lock() fails with, or a marker when the lock is granted. In that case the guard
// ends with the try block, so the mutex is free again when the caller goes on.
std::string lock_failure_text(Mutex<int>& mutex) {
  try {
    auto guard = mutex.lock(kText);
  } catch (const InvariantFailure& failure) {
    return failure.what();
  }
  return "<no failure>";
}

TEST(Mutex, GuardGivesAccessAndNormalReleaseKeepsItSound) {
  // The arguments after in_place build the vector as {7, 7, 7}; the write to index 0 and the
  // push_back turn it into {1, 7, 7, 9}.
  Mutex<std::vector<int>> mutex(std::in_place, 3, 7);
  {
    // This guard has to end with its block, because the second lock() below runs on the same
    // thread and would wait for it.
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
    // The throw destroys this guard while it still holds the lock, which sets the mark. The 6
    // written before stays: poisoning rolls nothing back.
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
    // Grants the lock despite the mark, so a caller can inspect or repair what the failed holder
    // left, here 6 and not the initial 5.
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
        // The exception unwinds the guard and leaves the thread's body; its text then reaches the
        // second callback.
        throw std::runtime_error("driver failed");
      },
      [&](std::string_view what) { reported = std::string(what); });
  ASSERT_TRUE(thread.has_value());
  // The callback fills `reported` for the other thread, so the join must come before the reads
  // below.
  thread->join();
  EXPECT_EQ(reported, "driver failed");
  EXPECT_TRUE(mutex.is_poisoned());
}

// Takes and releases the lock from a destructor, i.e. during unwinding of
// an exception that started before the lock was taken.
struct LocksInDestructor {
  Mutex<int>& mutex;
  ~LocksInDestructor() {
    // An exception is in flight both when this guard is made and when it is released, so a rule
    // that only asked whether one is in flight would poison here. The mutex must be sound at this
    // point: a throw from lock() would leave a noexcept destructor and end the program.
    auto guard = mutex.lock(kText);
    ++*guard;
  }
};

TEST(Mutex, ExceptionsThatDoNotCrossTheHeldRegionDoNotPoison) {
  // One mutex serves all cases, so a mark left by one case would also show in those after it.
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
         // After this the guard holds nothing, so unwinding it has no lock to poison.
         guard.unlock();
         throw std::runtime_error("late");
       }},
      {"caught inside the held region",
       [&] {
         auto guard = mutex.lock(kText);
         // The exception is caught while the guard is alive, and the guard then ends by a normal
         // exit.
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
           // An exception counts as caught once its handler is entered, so this is a normal
           // release.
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
  // Only the destructor case increments the value, so 1 also proves that it took the lock.
  EXPECT_EQ(*mutex.lock(kText), 1);
}

TEST(Mutex, MovedGuardKeepsTheLockAndThePoisonRule) {
  Mutex<int> mutex(1);
  auto outer = mutex.lock(kText);
  auto inner = std::move(outer);
  EXPECT_FALSE(outer.owns_lock());
  EXPECT_TRUE(inner.owns_lock());
  // A guard without the lock refuses access by throwing, whether it was moved from, as here, or
  // unlocked, as below. The macro catches the exception, so `inner` is not unwound and the mutex
  // stays sound.
  EXPECT_THROW(*outer, InvariantFailure);
  EXPECT_TRUE(mutex.try_lock().error() == TryLockError::would_block);
  *inner = 2;
  inner.unlock();
  EXPECT_FALSE(inner.owns_lock());
  EXPECT_THROW(*inner, InvariantFailure);

  auto again = mutex.try_lock();
  ASSERT_TRUE(again.has_value());
  // The first star reaches the guard inside the result, the second the int it protects.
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
  // Nobody notifies and the predicate stays false, so the wait runs its full time and returns the
  // predicate's last answer.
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
      // The temporary guard of the statement above is already gone, so a woken waiter can take the
      // lock at once.
      cv.notify_all();
    }
  });
  ASSERT_TRUE(producer.has_value());
  {
    auto guard = mutex.lock(kText);
    // The producer may finish before this wait begins. Checking the predicate first covers that,
    // and it also sends the waiter back to sleep on 1 and 2.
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
  // Taken before the thread starts, so that thread can get in only while a wait below has given up
  // the lock.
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
  // The wait itself does not throw on a mark. The loop has to look for it after each 5 ms slice,
  // and ensure_not_poisoned() turns it into a failure.
  while (!mutex.is_poisoned()) {
    cv.wait_for(guard, 5ms);
  }
  EXPECT_THROW(guard.ensure_not_poisoned(kText), InvariantFailure);
  guard.unlock();
  failing->join();
}

// Two threads hand a turn back and forth through one condition variable, each
// waiting untimed (a lost notification would stop the test at its time
// limit); the timed form is raced the same way.
TEST(CondVar, NoNotificationIsLostInAHandOffStorm) {
  constexpr int kRounds = 20000;
  Mutex<int> turn(0);
  CondVar cv;
  auto other = spawn_thread({}, [&] {
    // The value says whose turn it is: odd is this thread's, even the main one's. From 0 the main
    // thread makes 1, this one 2, and so on up to 40000. At most one side waits at a time, so
    // notify_one() is enough.
    for (int i = 0; i < kRounds; ++i) {
      auto guard = turn.lock(kText);
      cv.wait(guard, [&] { return *guard % 2 == 1; });
      ++*guard;
      guard.unlock();
      cv.notify_one();
    }
  });
  ASSERT_TRUE(other.has_value());
  int timeouts = 0;
  for (int i = 0; i < kRounds; ++i) {
    {
      auto guard = turn.lock(kText);
      ++*guard;
    }
    cv.notify_one();
    auto guard = turn.lock(kText);
    if (!cv.wait_for(guard, 30s, [&] { return *guard % 2 == 0; })) ++timeouts;
  }
  other->join();
  EXPECT_EQ(timeouts, 0);
  EXPECT_EQ(*turn.lock(kText), 2 * kRounds);
}

TEST(CondVar, NotifyAllWakesEveryWaiterAndNotifyOneAtLeastOne) {
  constexpr int kWaiters = 6;
  Mutex<int> released(0);
  Mutex<int> woken(0);
  CondVar cv;
  CondVar woke;
  std::vector<Thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    auto waiter = spawn_thread({}, [&] {
      {
        // The inner block releases `released` before `woken` is taken, so no waiter holds both
        // locks.
        auto guard = released.lock(kText);
        cv.wait(guard, [&] { return *guard > 0; });
      }
      *woken.lock(kText) += 1;
      woke.notify_all();
    });
    ASSERT_TRUE(waiter.has_value());
    waiters.push_back(std::move(*waiter));
  }
  *released.lock(kText) = 1;
  // The value stays above 0, so a thread that reaches its wait after this call passes at once.
  // Those already asleep may need the notify_all() below.
  cv.notify_one();
  {
    auto guard = woken.lock(kText);
    EXPECT_TRUE(woke.wait_for(guard, 30s, [&] { return *guard >= 1; }));
  }
  cv.notify_all();
  {
    auto guard = woken.lock(kText);
    EXPECT_TRUE(woke.wait_for(guard, 30s, [&] { return *guard == kWaiters; }));
  }
  // The threads use the locals above by reference, so they must be joined before those go away.
  for (auto& waiter : waiters) waiter.join();
}

TEST(CondVar, DeadlinesOfOtherClocksAndEndlessTimeouts) {
  Mutex<bool> mutex(false);
  CondVar cv;
  auto guard = mutex.lock(kText);
  // A deadline on the system clock is followed through the steady one.
  const auto deadline = std::chrono::system_clock::now() + 10ms;
  while (cv.wait_until(guard, deadline) != std::cv_status::timeout) {
  }
  EXPECT_GE(std::chrono::system_clock::now(), deadline);
  // Deadlines already passed return at once, whatever their clock.
  EXPECT_EQ(cv.wait_until(guard, std::chrono::steady_clock::time_point::min()), std::cv_status::timeout);
  EXPECT_EQ(cv.wait_until(guard, std::chrono::system_clock::now() - 1h), std::cv_status::timeout);
  EXPECT_EQ(cv.wait_for(guard, -5ms), std::cv_status::timeout);
  // A timeout longer than the steady clock can count is no timeout at all:
  // the predicate decides.
  *guard = true;
  // Neither timeout can be added to the current time in 64-bit nanoseconds without overflow. A
  // wrapped sum would look like a deadline long past, but the predicate is already true here, so
  // both calls return without sleeping.
  EXPECT_TRUE(cv.wait_for(guard, std::chrono::hours::max(), [&] { return *guard; }));
  EXPECT_TRUE(cv.wait_for(guard, std::chrono::nanoseconds::max(), [&] { return *guard; }));
  EXPECT_TRUE(guard.owns_lock());
}

}  // namespace
}  // namespace movra::platform
