// The OS-independent half of threads: the thread-number counter.

#include "platform/thread.hpp"

#include <atomic>
#include <utility>

namespace movra::platform {
namespace {

std::atomic<std::uint64_t> g_next_thread_number{1};
thread_local std::uint64_t t_thread_number = 0;
thread_local SpawnSeam t_spawn_seam;

}  // namespace

void set_spawn_seam_for_this_thread(SpawnSeam seam) { t_spawn_seam = std::move(seam); }

namespace detail {

std::optional<std::string> consult_spawn_seam(std::function<void()>& body) {
  if (!t_spawn_seam) {
    return std::nullopt;
  }
  return t_spawn_seam(body);
}

std::uint64_t reserve_thread_number() noexcept {
  return g_next_thread_number.fetch_add(1, std::memory_order_relaxed);
}

void adopt_thread_number(std::uint64_t number) noexcept { t_thread_number = number; }

std::string os_thread_name(std::string_view name) {
  if (name.size() <= kMaxThreadNameBytes) {
    return std::string(name);
  }
  std::size_t cut = kMaxThreadNameBytes;
  // Back off over continuation bytes (10xxxxxx) so the cut lands on the
  // first byte of a character and no half character reaches the OS.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0U) == 0x80U) {
    --cut;
  }
  return std::string(name.substr(0, cut));
}

}  // namespace detail

std::uint64_t current_thread_number() noexcept {
  if (t_thread_number == 0) {
    t_thread_number = detail::reserve_thread_number();
  }
  return t_thread_number;
}

}  // namespace movra::platform
