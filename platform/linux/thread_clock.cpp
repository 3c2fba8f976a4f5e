// The threads of this process and their CPU clocks, as Linux lists and names
// them: /proc/self/task, a clock id made of a thread's id, and the name a
// thread gives itself (15 bytes, as `ps -L` and debuggers show it).

#include <pthread.h>

#include <charconv>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/clock.hpp"
#include "platform/posix/system_calls.hpp"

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

namespace movra::platform::posix {

void name_calling_thread(const char* name) noexcept {
  // Cosmetic: a name the system refuses leaves the inherited one.
  (void)::pthread_setname_np(::pthread_self(), name);
}

}  // namespace movra::platform::posix
