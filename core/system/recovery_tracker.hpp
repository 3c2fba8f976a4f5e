#pragma once
// The robot system's record of connection recovery: per physical device, the
// recovery entry of a device whose transport failed and whose recovery has
// not yet succeeded or been cancelled, and the device's failure epoch, which
// makes late answers of an abandoned attempt harmless.
//
// Threads: part of the robot system; used under the SDK runtime's lock.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/ids/ids.hpp"

namespace movra {

// The back-off between recovery attempts, indexed by an entry's step; the
// last delay repeats without limit.
inline constexpr double kRecoveryBackoffSeconds[] = {0.1, 0.25, 0.5, 1.0, 2.0, 5.0};

// One device's recovery in progress.
struct RecoveryEntry {
  // The device's sources that were connected or waiting for their peer when
  // the transport failed, in the device's source order.
  std::vector<SourceId> sources;
  // Those of `sources` that shall be started again.
  std::vector<SourceId> resume;
  // Monotonic seconds at which the next attempt is due.
  double next_attempt = 0.0;
  // The device's epoch when the entry was made.
  std::uint64_t epoch = 0;
  // Index into kRecoveryBackoffSeconds for the next retry, 0 to 5.
  std::uint64_t backoff_step = 0;
  // Attempts begun for this entry; the first is number 1.
  std::uint64_t attempts = 0;
  // An attempt was started in the driver and has not finished.
  bool in_flight = false;
};

class RecoveryTracker {
 public:
  using Entries = std::unordered_map<std::string, RecoveryEntry>;
  using Epochs = std::unordered_map<std::string, std::uint64_t>;

  // Both tables empty.
  [[nodiscard]] static RecoveryTracker create() { return RecoveryTracker(); }

  // By physical device identifier.
  [[nodiscard]] const Entries& entries() const noexcept { return entries_; }
  [[nodiscard]] Entries& entries() noexcept { return entries_; }
  // The failure count of each device seen so far; a device never seen is at
  // 0. Never reset.
  [[nodiscard]] const Epochs& epochs() const noexcept { return epochs_; }
  [[nodiscard]] Epochs& epochs() noexcept { return epochs_; }

  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }

 private:
  RecoveryTracker() = default;

  Entries entries_;
  Epochs epochs_;
};

}  // namespace movra
