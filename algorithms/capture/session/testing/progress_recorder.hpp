#pragma once
// The capture progress sink of the capture tests: it keeps every value, in
// publication order, and lets a test wait for the one it expects with a
// generous deadline. Publishers may be on any thread.

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "algorithms/capture/session/session.hpp"
#include "platform/mutex.hpp"

namespace movra::algorithms::testing {

class ProgressRecorder final : public CaptureProgressSink {
 public:
  void publish(CaptureProgress value) override;
  // The first value from position `from` on, published before or within
  // the deadline, that `matches`; none at the deadline.
  [[nodiscard]] std::optional<CaptureProgress> wait_for(
      const std::function<bool(const CaptureProgress&)>& matches,
      std::chrono::steady_clock::duration deadline = std::chrono::seconds(20), std::size_t from = 0);
  [[nodiscard]] std::size_t count();
  [[nodiscard]] std::vector<CaptureProgress> values();
  // Forgets the values kept so far.
  void clear();
  // Run after each value is kept, outside the recorder's lock, so that it
  // may call into the publisher; empty: nothing.
  void on_publish(std::function<void()> hook);

 private:
  platform::Mutex<std::vector<CaptureProgress>> values_;
  platform::CondVar published_;
  platform::Mutex<std::function<void()>> on_publish_;
};

// The stage request a value awaits confirmation with, if any.
[[nodiscard]] std::optional<std::string> awaited_request(const CaptureProgress& value);

}  // namespace movra::algorithms::testing
