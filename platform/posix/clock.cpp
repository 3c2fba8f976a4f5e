// OS clock readings for the POSIX backend.

#include "platform/clock.hpp"

#include <charconv>
#include <ctime>
#include <filesystem>
#include <system_error>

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

namespace movra::platform {

std::vector<std::uint64_t> process_thread_ids() {
  std::vector<std::uint64_t> ids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    const std::string name = entry.path().filename().string();
    std::uint64_t id = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
    if (ec == std::errc() && end == name.data() + name.size()) ids.push_back(id);
  }
  return ids;
}

std::optional<double> thread_cpu_seconds(std::uint64_t thread_id) {
  // Linux names the CPU clock of any thread of the process by its id: the
  // id inverted, shifted past the clock kind (scheduler time, per thread).
  const auto clock = static_cast<clockid_t>((~static_cast<clockid_t>(thread_id) << 3) | 6);
  timespec used{};
  if (::clock_gettime(clock, &used) != 0) return std::nullopt;
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

}  // namespace movra::platform
