#pragma once
// A monotonic clock that moves only when a test moves it, installed
// process-wide for its lifetime: timing behaviour is asserted exactly and
// without sleeping.

#include <atomic>
#include <cstdint>

#include "platform/clock.hpp"

namespace movra::testing {

class ManualClock final : public platform::ClockSource {
 public:
  explicit ManualClock(double start = 100.0) : now_(start) {}

  double monotonic_seconds() const override { return now_.load(); }
  std::int64_t wall_clock_unix_ns() const override { return 0; }

  void set(double now) { now_.store(now); }
  void advance(double seconds) { now_.store(now_.load() + seconds); }

 private:
  std::atomic<double> now_;
};

// The clock installed for the lifetime of the object.
class InstalledManualClock {
 public:
  explicit InstalledManualClock(double start = 100.0) : clock_(start), override_(clock_) {}

  ManualClock& operator*() noexcept { return clock_; }
  ManualClock* operator->() noexcept { return &clock_; }

 private:
  ManualClock clock_;
  platform::ScopedClockOverride override_;
};

}  // namespace movra::testing
