#pragma once
// Spawn faults for tests of code that starts several threads: while one is in
// scope, the n-th spawn_thread of the calling thread fails, and every thread
// the calling thread does start is counted when it starts and when its body
// ends, so a test can tell whether a failed start left a thread behind.

#include <atomic>
#include <cstddef>
#include <memory>

namespace movra::platform::testing {

class SpawnFaults {
 public:
  // `fail_at`: the 1-based spawn to refuse (0: none) with "Resource
  // temporarily unavailable".
  explicit SpawnFaults(std::size_t fail_at);
  ~SpawnFaults();
  SpawnFaults(const SpawnFaults&) = delete;
  SpawnFaults& operator=(const SpawnFaults&) = delete;

  // Spawns asked for, the refused one included.
  [[nodiscard]] std::size_t attempts() const noexcept { return counts_->attempts.load(); }
  [[nodiscard]] std::size_t started() const noexcept { return counts_->started.load(); }
  [[nodiscard]] std::size_t ended() const noexcept { return counts_->ended.load(); }

 private:
  struct Counts {
    std::atomic<std::size_t> attempts{0};
    std::atomic<std::size_t> started{0};
    std::atomic<std::size_t> ended{0};
  };
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

}  // namespace movra::platform::testing
