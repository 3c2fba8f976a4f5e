#pragma once
// Shared pieces of the topic bus tests: a recording diagnostics sink, the
// shared test Signal that holds a callback until the test opens it, and a
// thread-safe log of what callbacks saw, all with bounded waits so a fault
// fails instead of hanging.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ids/ids.hpp"
#include "core/topic_pubsub/diagnostics_sink.hpp"
#include "core/topic_pubsub/topic_sample.hpp"
#include "platform/testing/signal.hpp"

namespace movra::test {

inline constexpr std::chrono::seconds kWait{5};

using Signal = platform::testing::Signal;

// An ordered log of texts written from any thread.
class Log {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    cv_.notify_all();
  }
  [[nodiscard]] bool wait_for_size(std::size_t size, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return entries_.size() >= size; });
  }
  [[nodiscard]] std::vector<std::string> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

class RecordingSink final : public DiagnosticsSink {
 public:
  void emit(DiagnosticEvent event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  [[nodiscard]] bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
  }
  [[nodiscard]] std::vector<DiagnosticEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<DiagnosticEvent> events_;
};

template <class T>
SharedTopicSample<T> make_sample(T value, std::uint64_t sequence = 0) {
  auto sample = std::make_shared<TopicSample<T>>();
  sample->key = std::make_shared<const std::string>("test/topic");
  sample->value = std::make_shared<const T>(std::move(value));
  sample->observation_sequence = sequence;
  sample->topic_sequence = sequence;
  return sample;
}

// A plain value type for the topics under test.
struct Count {
  int value = 0;
  static constexpr std::string_view type_name() { return "movra_tests::Count"; }
};

// Signals when the callbacks that capture it are destroyed, that is when
// their worker thread ends.
struct EndProbe {
  explicit EndProbe(Signal* ended) : ended(ended) {}
  EndProbe(const EndProbe&) = delete;
  EndProbe& operator=(const EndProbe&) = delete;
  ~EndProbe() { ended->notify(); }
  Signal* ended;
};

inline SourceId source(const char* text) { return *SourceId::create(text); }
inline TargetId target(const char* text) { return *TargetId::parse(text); }

}  // namespace movra::test
