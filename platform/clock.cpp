// Routes clock reads to the installed override or to the OS backend.

#include "platform/clock.hpp"

#include <atomic>

namespace movra::platform {
namespace {

// Null means "read the OS": the common path is one load and a branch,
// with no lock and no virtual call.
std::atomic<const ClockSource*> g_override{nullptr};

class SystemClockSource final : public ClockSource {
 public:
  double monotonic_seconds() const override { return detail::os_monotonic_seconds(); }
  std::int64_t wall_clock_unix_ns() const override { return detail::os_wall_clock_unix_ns(); }
};

}  // namespace

double monotonic_seconds() {
  if (const ClockSource* source = g_override.load(std::memory_order_acquire)) {
    return source->monotonic_seconds();
  }
  return detail::os_monotonic_seconds();
}

std::int64_t wall_clock_unix_ns() {
  if (const ClockSource* source = g_override.load(std::memory_order_acquire)) {
    return source->wall_clock_unix_ns();
  }
  return detail::os_wall_clock_unix_ns();
}

const ClockSource& system_clock_source() {
  static const SystemClockSource source;
  return source;
}

ScopedClockOverride::ScopedClockOverride(const ClockSource& source) noexcept
    : previous_(g_override.exchange(&source, std::memory_order_acq_rel)) {}

ScopedClockOverride::~ScopedClockOverride() { g_override.store(previous_, std::memory_order_release); }

}  // namespace movra::platform
