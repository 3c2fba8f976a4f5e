#pragma once
// The generation automatic work of a source serves, and the guard an
// automatic capture or calibration session holds on it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/mutex.hpp"

namespace movra::algorithms {

inline constexpr std::string_view kSourceGenerationCommitLockPoisoned =
    "source generation commit lock poisoned";

// The generation the automatic work of a source currently serves; 0 for none.
// Changed only under the source generation commit lock.
using SourceGenerationCell = std::atomic<std::uint64_t>;

// Automatic sessions only: the session is stale once the cell no longer holds
// the expected generation.
struct SourceGenerationGuard {
  std::shared_ptr<SourceGenerationCell> cell;
  std::shared_ptr<platform::PoisonMutex> commit_lock;  // the "source generation commit lock"
  std::uint64_t expected = 0;

  [[nodiscard]] bool stale() const noexcept { return cell->load(std::memory_order_acquire) != expected; }
  [[nodiscard]] platform::PoisonMutex::Guard lock() const {
    return commit_lock->lock(kSourceGenerationCommitLockPoisoned);
  }
  // Gives the generation up, unless the cell has moved on already.
  void retire() const noexcept {
    std::uint64_t held = expected;
    cell->compare_exchange_strong(held, 0, std::memory_order_acq_rel);
  }
};

}  // namespace movra::algorithms
