/*
 * Runs real threads to check three things: the process-wide thread numbers, what spawn_thread does
 * with stack size, name and escaping exceptions, and the states of the Thread handle. Bodies write
 * into locals captured by reference, so the tests join, or wait on an atomic flag, before they
 * read the results. Two tests swap process-wide state, standard error and in one case the SIGPIPE
 * action, and put it back only after their threads have been joined.
 */
#include "platform/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/invariant.hpp"

namespace movra::platform {
namespace {

// A failed spawn is recorded with ADD_FAILURE because a fatal assertion can't be used in a
// function that returns a value. The caller then gets an empty handle, whose join() throws
// InvariantFailure instead of letting the test go on as if a body had run.
Thread spawn_or_fail(ThreadOptions options, std::function<void()> body,
                     std::function<void(std::string_view)> on_failure = {}) {
  auto spawned = spawn_thread(std::move(options), std::move(body), std::move(on_failure));
  if (!spawned) {
    ADD_FAILURE() << "spawn failed: " << spawned.error();
    return Thread();
  }
  return std::move(*spawned);
}

TEST(ThreadNumber, StableNonZeroAndDistinctFromOtherThreads) {
  const std::uint64_t mine = current_thread_number();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(current_thread_number(), mine);
  std::uint64_t other = 0;
  // A plain std::thread has no number adopted for it, so it draws one on its first ask. Joining in
  // the same statement makes the write to `other` visible before the checks.
  std::thread([&] { other = current_thread_number(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, mine);
}

TEST(ThreadNumber, NeverReusedAcrossManyShortLivedThreads) {
  // glibc hands the same pthread_t / std::thread::id to a thread created
  // after another was joined; the numbers must stay unique regardless.
  constexpr int kThreads = 200;
  std::set<std::uint64_t> numbers;
  std::set<std::thread::id> ids;
  // Each thread is joined before the next is made, which is the situation in which the C library
  // may hand out an old id again.
  for (int i = 0; i < kThreads; ++i) {
    std::uint64_t seen = 0;
    std::thread::id id;
    Thread thread = spawn_or_fail({}, [&] {
      seen = current_thread_number();
      id = std::this_thread::get_id();
    });
    // Taken from the handle while the body may still be running; `seen` may be read only after the
    // join.
    const std::uint64_t announced = thread.thread_number();
    thread.join();
    ASSERT_EQ(seen, announced) << "the handle knows the number the body sees";
    numbers.insert(seen);
    ids.insert(id);
  }
  // The set drops duplicates, so its size reaches 200 only if no number came up twice.
  EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(numbers.count(current_thread_number()), 0u);
  // Not asserted (it is the C library's behaviour), only shown.
  std::cout << "distinct std::thread::id values over " << kThreads << " threads: " << ids.size() << '\n';
}

TEST(SpawnThread, StackSizeIsHonoured) {
  // glibc may hand out a cached stack larger than asked for, so only a
  // lower bound is checked; sizes above the 8 MiB default show the request
  // reached the OS.
  struct Case {
    std::size_t requested;
    std::size_t at_least;
  };
  const std::size_t min_stack = static_cast<std::size_t>(::sysconf(_SC_THREAD_STACK_MIN));
  // The odd 123 bytes catch rounding in the wrong direction: with 4096-byte pages, rounding down
  // would give 25165824 bytes, 123 short of the request.
  const Case cases[] = {
      {24 * 1024 * 1024 + 123, 24 * 1024 * 1024 + 123},  // not a page multiple
      {12 * 1024 * 1024, 12 * 1024 * 1024},
      {1, min_stack},  // below the minimum: raised, not refused
      {0, min_stack},  // the default
  };
  for (const auto& c : cases) {
    // Stays 0 if the attributes can't be read, which then fails the lower bound rather than
    // passing unnoticed.
    std::size_t actual = 0;
    Thread thread = spawn_or_fail({.name = std::nullopt, .stack_size = c.requested}, [&] {
      pthread_attr_t attr;
      if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &actual);
        pthread_attr_destroy(&attr);
      }
    });
    thread.join();
    EXPECT_GE(actual, c.at_least) << "requested " << c.requested;
  }
}

TEST(SpawnThread, NameIsCutToFifteenBytesAtACharacterBoundary) {
  struct Case {
    std::string name;
    std::string os_name;
  };
  // In the last case the name has 17 bytes, so the cut starts at 15. Byte 15 is the continuation
  // byte A9, so it backs off to 14, where the lead byte C3 stops it, and 14 bytes remain. A name
  // of exactly 15 bytes is returned whole.
  const Case cases[] = {
      {"movra-calibration-session", "movra-calibrati"},
      {"short", "short"},
      {"exactly15bytes!", "exactly15bytes!"},
      // 14 ASCII bytes then a two-byte character that would be split at 15.
      {"abcdefghijklmn\xc3\xa9z", "abcdefghijklmn"},
  };
  for (const auto& c : cases) {
    // The cut is checked alone first, then through the name the OS reports, so a failure shows
    // which of the two steps went wrong.
    EXPECT_EQ(detail::os_thread_name(c.name), c.os_name);
    std::string seen;
    Thread thread = spawn_or_fail({.name = c.name, .stack_size = 0}, [&] {
      char buffer[64] = {};
      pthread_getname_np(pthread_self(), buffer, sizeof buffer);
      seen = buffer;
    });
    thread.join();
    EXPECT_EQ(seen, c.os_name);
  }
}

TEST(SpawnThread, EscapingExceptionsReachTheFailureHandler) {
  struct Case {
    std::function<void()> body;
    std::string what;
  };
  // The thrown int carries no what(), so it has to arrive as the fixed text.
  const Case cases[] = {
      {[] { throw InvariantFailure("worker state should be valid"); }, "worker state should be valid"},
      {[] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {[] { throw 17; }, "unknown exception"},
  };
  for (const auto& c : cases) {
    std::string reported;
    std::uint64_t reporter = 0;
    Thread thread = spawn_or_fail({.name = "failing", .stack_size = 0}, c.body, [&](std::string_view what) {
      // Copied into a string because the view need not outlive the handler call.
      reported = std::string(what);
      reporter = current_thread_number();
    });
    const std::uint64_t number = thread.thread_number();
    thread.join();
    EXPECT_EQ(reported, c.what);
    EXPECT_EQ(reporter, number) << "the handler runs on the failed thread";
  }
}

TEST(SpawnThread, WithoutHandlerTheFailureIsOneStderrLine) {
  ::testing::internal::CaptureStderr();
  // Each thread is joined before the next one starts, which fixes the order of the lines and has
  // them all written before the capture ends. This name is longer than 15 bytes, yet the line must
  // show it in full, unlike the OS name.
  Thread named = spawn_or_fail({.name = "movra-calibration-session", .stack_size = 0},
                               [] { throw std::runtime_error("boom"); });
  named.join();
  Thread unnamed = spawn_or_fail({}, [] { throw 1; });
  const std::uint64_t number = unnamed.thread_number();
  unnamed.join();
  // A throwing handler falls back to the line as well.
  Thread bad_handler = spawn_or_fail(
      {.name = "h", .stack_size = 0}, [] { throw std::runtime_error("first"); },
      [](std::string_view) { throw std::runtime_error("handler"); });
  bad_handler.join();
  const std::string output = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(output,
            "[movra-sdk] thread movra-calibration-session stopped: boom\n"
            "[movra-sdk] thread #" +
                std::to_string(number) +
                " stopped: unknown exception\n"
                "[movra-sdk] thread h stopped: first\n");
}

TEST(SpawnThread, ClosedStderrDoesNotKillTheProcess) {
  // With SIGPIPE at its default action a plain write to a pipe without a
  // reader ends the process; the failure line must not.
  int fds[2];
  // Standard error becomes the write end of a pipe whose read end is closed, so an unprotected
  // write there would raise SIGPIPE. `saved` keeps the real one for the way back.
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ::close(fds[0]);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  // Set explicitly because a process started with SIGPIPE ignored would survive whatever the code
  // under test did.
  auto previous = ::signal(SIGPIPE, SIG_DFL);

  Thread thread = spawn_or_fail({.name = "pipe", .stack_size = 0}, [] { throw std::runtime_error("x"); });
  // The join must come before the restoring calls, or the failure line could be written to the
  // real standard error and prove nothing.
  thread.join();

  ::signal(SIGPIPE, previous);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  SUCCEED() << "still alive";
}

TEST(ThreadHandle, StatesAndDetachOnDestruction) {
  Thread empty;
  EXPECT_FALSE(empty.joinable());
  EXPECT_EQ(empty.thread_number(), 0u);
  EXPECT_THROW(empty.join(), InvariantFailure);

  // The body holds references to both flags, so they are declared outside the inner scope and
  // outlive the handle.
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  {
    Thread thread = spawn_or_fail({}, [&] {
      while (!release.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      finished.store(true);
    });
    EXPECT_TRUE(thread.joinable());
    // After the move only `moved` owns the thread, so leaving the scope detaches it once.
    Thread moved = std::move(thread);
    EXPECT_FALSE(thread.joinable());
    EXPECT_TRUE(moved.joinable());
    EXPECT_NE(moved.thread_number(), 0u);
    // `moved` goes out of scope still running: detached, no terminate.
  }
  release.store(true);
  // A detached thread can't be joined, so its end is polled for, up to 5000 rounds of at least 1
  // ms.
  for (int i = 0; i < 5000 && !finished.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(finished.load());

  Thread detached = spawn_or_fail({}, [] {});
  const std::uint64_t number = detached.thread_number();
  detached.detach();
  EXPECT_FALSE(detached.joinable());
  EXPECT_EQ(detached.thread_number(), number);
  EXPECT_THROW(detached.join(), InvariantFailure);
}

TEST(ThreadHandle, JoiningItselfIsRefused) {
  Thread thread;
  std::atomic<bool> ready{false};
  std::atomic<bool> done{false};
  std::string error;
  thread = spawn_or_fail({}, [&] {
    // Holds the body back until the assignment to `thread` is complete. Without it the body could
    // find the handle still empty and get the error for a handle that isn't joinable.
    while (!ready.load()) {
      std::this_thread::yield();
    }
    try {
      thread.join();
    } catch (const InvariantFailure& failure) {
      error = failure.what();
    }
    done.store(true);
  });
  ready.store(true);
  // The body must be done with the handle before this thread joins it.
  for (int i = 0; i < 5000 && !done.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Succeeds only if the refused join left the handle joinable.
  thread.join();
  EXPECT_EQ(error, "a thread cannot join itself");
}

}  // namespace
}  // namespace movra::platform
