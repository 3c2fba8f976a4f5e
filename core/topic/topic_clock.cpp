// Sequence numbers and observation times for topic samples.

#include "core/topic/topic_clock.hpp"

#include "platform/clock.hpp"

namespace movra {

TopicClock::TopicClock() : base_seconds_(platform::monotonic_seconds()) {}

TopicStamp TopicClock::next() {
  const double now = platform::monotonic_seconds();
  const double elapsed = now > base_seconds_ ? now - base_seconds_ : 0.0;
  const std::uint64_t sequence = sequence_.fetch_add(1, std::memory_order_seq_cst) + 1;
  return {sequence, elapsed};
}

}  // namespace movra
