#pragma once
// One published value as the history, the debug observer and every
// subscriber's queue share it. Built once by the slot's publication and never
// changed, so any number of threads may read it without a lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace movra {

template <class T>
struct TopicSample {
  // The publisher's own time for the value, when it gave one.
  std::optional<double> source_time;
  // The slot's key text, shared by every sample of the slot (not copied).
  std::shared_ptr<const std::string> key;
  // The published value, moved once into its own allocation.
  std::shared_ptr<const T> value;
  // Seconds on the store's clock when the sample was stamped.
  double observed_at = 0.0;
  // Unique and increasing across every topic of one store; first 1.
  std::uint64_t observation_sequence = 0;
  // The topic's publication count after this publication; first 1, not reset
  // when the history is cleared.
  std::uint64_t topic_sequence = 0;
};

// What subscribers, readers and the history hold: a shared, read-only sample.
template <class T>
using SharedTopicSample = std::shared_ptr<const TopicSample<T>>;

}  // namespace movra
