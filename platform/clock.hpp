#pragma once

// The process's two clocks, behind one seam so tests can drive time.

#include <cstdint>
#include <optional>
#include <vector>

namespace movra::platform {

// A pair of clock readings. The default source reads the operating system;
// tests install their own with ScopedClockOverride.
class ClockSource {
 public:
  virtual ~ClockSource() = default;
  // Seconds elapsed since some fixed origin; must never go backwards.
  virtual double monotonic_seconds() const = 0;
  // Nanoseconds since 1970-01-01T00:00:00Z; may jump when the system
  // time is set, negative before the epoch.
  virtual std::int64_t wall_clock_unix_ns() const = 0;
};

// Seconds elapsed since the process-wide origin, which is fixed the first
// time the operating-system clock is read through this function. Every SDK
// instance in the process shares it, so their times are comparable.
// Thread-safe; costs one atomic load plus the clock read.
double monotonic_seconds();

// Nanoseconds since the Unix epoch on the system's real-time clock.
// Thread-safe.
std::int64_t wall_clock_unix_ns();

// The kernel's ids of this process's threads now, for measuring which of
// them spend the CPU (benchmarks, diagnostics).
std::vector<std::uint64_t> process_thread_ids();

// CPU time the thread `thread_id` (one of process_thread_ids()) has used so
// far, in seconds; nullopt once it has ended.
std::optional<double> thread_cpu_seconds(std::uint64_t thread_id);

// The source that reads the operating system; it has the same origin as
// monotonic_seconds() when no override is installed.
const ClockSource& system_clock_source();

// Installs `source` process-wide for its lifetime and restores the previous
// source when destroyed. Overrides nest (last in, first out). The caller keeps
// `source` alive while installed, and no other thread should still be reading
// the clock when an override is removed and its source destroyed.
class ScopedClockOverride {
 public:
  explicit ScopedClockOverride(const ClockSource& source) noexcept;
  ~ScopedClockOverride();
  ScopedClockOverride(const ScopedClockOverride&) = delete;
  ScopedClockOverride& operator=(const ScopedClockOverride&) = delete;

 private:
  const ClockSource* previous_;
};

namespace detail {
// Backend readings, used only by clock.cpp.
double os_monotonic_seconds();
std::int64_t os_wall_clock_unix_ns();
}  // namespace detail

}  // namespace movra::platform
