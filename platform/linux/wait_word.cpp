// The wait word under the condition variable: a Linux futex. Another POSIX
// system needs a wait of its own in its own folder (an address wait, or a
// table of condition variables keyed by the word's address).

#if !defined(__linux__)
#error "the condition variable's wait word is written for Linux futexes only"
#endif

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "platform/mutex.hpp"

namespace movra::platform::detail {
namespace {

long futex(const std::atomic<std::uint32_t>& word, int operation, std::uint32_t value,
           const timespec* deadline) noexcept {
  // The kernel reads the word itself; std::atomic<uint32_t> is the plain
  // 32-bit value the call expects.
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return ::syscall(SYS_futex, const_cast<std::atomic<std::uint32_t>*>(&word), operation, value, deadline,
                   nullptr, FUTEX_BITSET_MATCH_ANY);
}

}  // namespace

void wait_on_word(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                  const std::chrono::steady_clock::time_point* deadline) noexcept {
  if (deadline == nullptr || *deadline == std::chrono::steady_clock::time_point::max()) {
    (void)futex(word, FUTEX_WAIT_BITSET_PRIVATE, expected, nullptr);
    return;
  }
  // An absolute deadline on CLOCK_MONOTONIC, the clock of steady_clock.
  const auto since_epoch = deadline->time_since_epoch();
  if (since_epoch.count() <= 0) {
    return;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  timespec at{};
  at.tv_sec = static_cast<time_t>(seconds.count());
  at.tv_nsec =
      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
  // EINTR, EAGAIN (the word moved) and ETIMEDOUT all end the wait alike.
  (void)futex(word, FUTEX_WAIT_BITSET_PRIVATE, expected, &at);
}

void wake_word(std::atomic<std::uint32_t>& word, bool all) noexcept {
  (void)futex(word, FUTEX_WAKE_PRIVATE, all ? INT_MAX : 1, nullptr);
}

}  // namespace movra::platform::detail
