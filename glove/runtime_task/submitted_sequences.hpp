#pragma once
// The telemetry sequences of the frames the retargeting task submitted, by
// frame timestamp, so a result (which carries only the timestamp) can be
// matched with its frame's sequence. Bounded: the entries with the smallest
// timestamps go first. Allocates once, at construction.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace movra {

inline constexpr std::size_t kSubmittedSequenceCapacity = 256;

// The timestamp's bits turned so that unsigned order is the order of the
// timestamps, negative ones included: a negative value has every bit
// flipped, any other only the sign bit set. (The raw bits of a negative
// double grow as the value falls, so ordering by them would evict the
// newest frames of a host that numbers its clock below zero.)
[[nodiscard]] constexpr std::uint64_t submitted_timestamp_key(double timestamp) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(timestamp);
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  return (bits & kSign) != 0 ? ~bits : bits | kSign;
}

// Not thread-safe; the task guards it with its own lock.
class SubmittedSequences {
 public:
  explicit SubmittedSequences(std::size_t capacity = kSubmittedSequenceCapacity);

  // Stores the frame's sequence (a second frame of the same timestamp
  // replaces it), then removes the smallest keys while more than the
  // capacity remain.
  void insert(double timestamp, std::optional<std::uint64_t> sequence);
  // The stored entry of the timestamp: none when the frame is not (or no
  // longer) there; otherwise the frame's sequence, which may be absent.
  [[nodiscard]] std::optional<std::optional<std::uint64_t>> find(double timestamp) const;
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  // The stored keys, ascending.
  [[nodiscard]] std::vector<std::uint64_t> keys() const;

 private:
  std::size_t capacity_;
  // Ascending by key.
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> entries_;
};

}  // namespace movra
