#pragma once
// The one clock of a topic store: every publication in the store takes its
// sequence number and observation time from it, so sequence numbers are unique
// and increasing across every topic of the store.

#include <atomic>
#include <cstdint>

namespace movra {

// What TopicClock::next hands out: the sequence number and the observation
// time in seconds since the clock was created.
struct TopicStamp {
  std::uint64_t sequence = 0;
  double timestamp = 0.0;

  bool operator==(const TopicStamp&) const = default;
};

// Created once per topic store and shared by the store and all its slots.
// Lock-free and safe to call from any number of threads at once.
class TopicClock {
 public:
  // The counter starts at 0 (the first sequence number is 1) and the base
  // is the monotonic instant of construction.
  TopicClock();

  TopicClock(const TopicClock&) = delete;
  TopicClock& operator=(const TopicClock&) = delete;

  // Reads the time first, then takes the next sequence number. The two are
  // not one atomic step: across threads a larger sequence number may carry a
  // slightly smaller timestamp. Callers that need both ordered together
  // (one topic slot) serialise their calls themselves. A reading before the
  // base counts as zero.
  [[nodiscard]] TopicStamp next();

  // The monotonic reading (platform seconds) that timestamps count from.
  [[nodiscard]] double base_seconds() const noexcept { return base_seconds_; }

 private:
  std::atomic<std::uint64_t> sequence_{0};
  const double base_seconds_;
};

}  // namespace movra
