// The OS-independent half of threads: the thread-number counter.

#include "platform/thread.hpp"

#include <atomic>

namespace movra::platform {
namespace {

std::atomic<std::uint64_t> g_next_thread_number{1};
thread_local std::uint64_t t_thread_number = 0;

}  // namespace

namespace detail {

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
