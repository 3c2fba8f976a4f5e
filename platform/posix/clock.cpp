// OS clock readings for the POSIX backend.

#include "platform/clock.hpp"

#include <ctime>

namespace movra::platform::detail {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

std::int64_t read_ns(clockid_t clock) {
  timespec now{};
  // Cannot fail for these clocks with a valid pointer.
  ::clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
}

}  // namespace

double os_monotonic_seconds() {
  // Fixed by the first reading in the process, shared by every caller.
  static const std::int64_t origin = read_ns(CLOCK_MONOTONIC);
  std::int64_t elapsed = read_ns(CLOCK_MONOTONIC) - origin;
  if (elapsed < 0) {
    elapsed = 0;  // a reading before the origin counts as zero
  }
  // Whole seconds plus the nanosecond remainder keeps full precision for
  // small elapsed times.
  return static_cast<double>(elapsed / kNanosPerSecond) +
         static_cast<double>(elapsed % kNanosPerSecond) / 1e9;
}

std::int64_t os_wall_clock_unix_ns() { return read_ns(CLOCK_REALTIME); }

}  // namespace movra::platform::detail
