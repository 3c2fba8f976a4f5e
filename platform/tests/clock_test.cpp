/*
 * Checks the monotonic and wall clocks against a real sleep, another thread and the system clock,
 * then the scoped override that replaces both. FixedClock supplies the unchanging readings that
 * the override test recognises.
 */
#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace movra::platform {
namespace {

class FixedClock final : public ClockSource {
 public:
  FixedClock(double seconds, std::int64_t wall_ns) : seconds_(seconds), wall_ns_(wall_ns) {}
  double monotonic_seconds() const override { return seconds_; }
  std::int64_t wall_clock_unix_ns() const override { return wall_ns_; }

 private:
  double seconds_;
  std::int64_t wall_ns_;
};

TEST(Clock, MonotonicNeverGoesBackAndAdvancesWithRealTime) {
  const double start = monotonic_seconds();
  EXPECT_GE(start, 0.0);
  double previous = start;
  for (int i = 0; i < 10000; ++i) {
    const double now = monotonic_seconds();
    // Not strictly greater: two readings in a row may be equal.
    ASSERT_GE(now, previous);
    previous = now;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double elapsed = monotonic_seconds() - start;
  // The lower bound leaves 1 ms of slack under the sleep. The upper one allows for a loaded
  // machine, yet still catches a wrong unit, such as 20 ms counted as 20.
  EXPECT_GE(elapsed, 0.019);
  EXPECT_LT(elapsed, 5.0);
}

TEST(Clock, OriginIsSharedByAllThreads) {
  // Readings from another thread are on the same scale: a reading taken
  // there after one here is not smaller.
  const double before = monotonic_seconds();
  double there = -1.0;
  // Joining before the next reading puts the three in a fixed order, and the initial -1.0 would
  // fail the check if the thread stored nothing.
  std::thread([&] { there = monotonic_seconds(); }).join();
  const double after = monotonic_seconds();
  EXPECT_GE(there, before);
  EXPECT_LE(there, after);
}

TEST(Clock, WallClockIsUnixNanoseconds) {
  const auto reference = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const std::int64_t ours = wall_clock_unix_ns();
  // The readings are taken one after the other, so up to a second apart is accepted; a wrong unit
  // or epoch would miss by far more.
  EXPECT_LT(std::llabs(ours - reference), 1'000'000'000LL);
}

TEST(Clock, SystemSourceMatchesFreeFunctions) {
  const double a = monotonic_seconds();
  // Bracketed by two free-function readings, so a source with a different origin would fall
  // outside them.
  const double b = system_clock_source().monotonic_seconds();
  const double c = monotonic_seconds();
  EXPECT_LE(a, b);
  EXPECT_LE(b, c);
}

TEST(Clock, OverridesNestAndRestore) {
  // 100.5 and 7.25 are exact in binary, so the tests below can compare doubles for equality.
  const FixedClock outer(100.5, 42);
  const FixedClock inner(7.25, -3);
  {
    ScopedClockOverride first(outer);
    EXPECT_EQ(monotonic_seconds(), 100.5);
    EXPECT_EQ(wall_clock_unix_ns(), 42);
    {
      ScopedClockOverride second(inner);
      EXPECT_EQ(monotonic_seconds(), 7.25);
      EXPECT_EQ(wall_clock_unix_ns(), -3);
      // The override is process-wide, not per thread.
      double seen = 0.0;
      std::thread([&] { seen = monotonic_seconds(); }).join();
      EXPECT_EQ(seen, 7.25);
    }
    // The end of the inner override brings back the outer one, not the system clock.
    EXPECT_EQ(monotonic_seconds(), 100.5);
    // The OS source stays reachable while overridden.
    EXPECT_LT(system_clock_source().monotonic_seconds(), 100.5 * 1e6);
  }
  const double real = monotonic_seconds();
  EXPECT_NE(real, 100.5);
  EXPECT_NE(real, 7.25);
  // 1.5 billion seconds after the epoch, far above the fixed 42 and -3, so neither override can
  // still be in effect.
  EXPECT_GT(wall_clock_unix_ns(), 1'500'000'000LL * 1'000'000'000LL);
}

}  // namespace
}  // namespace movra::platform
