// The topic store's clock: sequence numbers and observation times.

#include "core/topic/topic_clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/clock.hpp"

namespace movra {
namespace {

// A monotonic clock the test moves by hand.
class ManualClock final : public platform::ClockSource {
 public:
  double monotonic_seconds() const override { return now.load(); }
  std::int64_t wall_clock_unix_ns() const override { return 0; }
  // Set directly between stamps; being atomic, it could also be read from another thread while the
  // test changes it.
  std::atomic<double> now{0.0};
};

// Runs without a clock override, so exact times are unknown and only their order and sign are
// checked.
TEST(TopicClock, FirstStampIsSequenceOneAtNonNegativeTime) {
  TopicClock clock;
  const TopicStamp first = clock.next();
  EXPECT_EQ(first.sequence, 1U);
  EXPECT_GE(first.timestamp, 0.0);
  const TopicStamp second = clock.next();
  EXPECT_EQ(second.sequence, 2U);
  EXPECT_GE(second.timestamp, first.timestamp);
}

TEST(TopicClock, TimesCountFromTheBaseAndNeverBelowZero) {
  ManualClock manual;
  manual.now = 100.0;
  // Must come before the TopicClock is built: the base is expected to be the 100.0 that the manual
  // clock reads at that point.
  const platform::ScopedClockOverride use(manual);
  TopicClock clock;
  EXPECT_EQ(clock.base_seconds(), 100.0);

  manual.now = 100.25;
  // 0.25 and 3.5 have exact binary forms, so the stamps can be compared with plain equality.
  EXPECT_EQ(clock.next(), (TopicStamp{1, 0.25}));
  manual.now = 103.5;
  EXPECT_EQ(clock.next(), (TopicStamp{2, 3.5}));
  // A reading before the base counts as zero.
  manual.now = 99.0;
  // The sequence still moves on to 3 although the time drops from 3.5 back to 0.0.
  EXPECT_EQ(clock.next(), (TopicStamp{3, 0.0}));
}

TEST(TopicClock, ClocksAreIndependent) {
  TopicClock a;
  TopicClock b;
  EXPECT_EQ(a.next().sequence, 1U);
  EXPECT_EQ(a.next().sequence, 2U);
  EXPECT_EQ(b.next().sequence, 1U);
}

TEST(TopicClockConcurrency, EightThreadsShareOneGaplessSequence) {
  constexpr std::size_t threads = 8;
  constexpr std::size_t per_thread = 20000;
  TopicClock clock;
  // Sized before the threads start, so the outer vector never reallocates and each worker writes
  // only to its own element.
  std::vector<std::vector<TopicStamp>> seen(threads);
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      seen[t].reserve(per_thread);
      // Holds the workers until all eight exist; otherwise the first could finish before the last
      // one starts, and the calls would hardly overlap.
      while (!go.load()) {
        std::this_thread::yield();
      }
      for (std::size_t i = 0; i < per_thread; ++i) {
        seen[t].push_back(clock.next());
      }
    });
  }
  go = true;
  for (std::thread& w : workers) {
    w.join();
  }

  std::vector<std::uint64_t> all;
  all.reserve(threads * per_thread);
  for (const auto& stamps : seen) {
    for (std::size_t i = 1; i < stamps.size(); ++i) {
      // Within one thread, numbers increase and times do not go back.
      ASSERT_GT(stamps[i].sequence, stamps[i - 1].sequence);
      ASSERT_GE(stamps[i].timestamp, stamps[i - 1].timestamp);
    }
    for (const TopicStamp& s : stamps) {
      all.push_back(s.sequence);
    }
  }
  std::sort(all.begin(), all.end());
  // After sorting, this one comparison rules out duplicates, gaps and a wrong start, up to 160000
  // for the last element.
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(all[i], i + 1) << "sequence numbers must be unique and start at 1 with no gaps";
  }
  EXPECT_EQ(clock.next().sequence, threads * per_thread + 1);
}

}  // namespace
}  // namespace movra
