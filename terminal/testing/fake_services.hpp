#pragma once
// Stand-ins for the terminal's tests: a capture control that records each
// action (and can refuse or throw). It is used from the worker thread and
// read from the test's, so it locks.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "terminal/progress/progress_driver.hpp"

namespace movra::terminal::testing {

class RecordingCaptureControl final : public CaptureControlService {
 public:
  std::expected<void, std::string> confirm(const SourceId& source, std::string_view request_id) override;
  std::expected<void, std::string> skip(const SourceId& source, std::string_view request_id) override;
  std::expected<void, std::string> cancel(const SourceId& source, std::string_view request_id) override;
  std::expected<void, std::string> retry(const SourceId& source, std::string_view stage_id) override;

  // The next `count` actions are refused with "refused".
  void refuse_next(std::size_t count);
  // Every later action is recorded, then throws std::runtime_error.
  void throw_from_now_on();
  // "confirm glove.a.left r1", one line per action in call order, refused ones included.
  [[nodiscard]] std::vector<std::string> calls();
  // Waits until at least `count` actions were made; false after `deadline`.
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10));

 private:
  std::expected<void, std::string> record(std::string line);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::size_t refusals_ = 0;
  bool throwing_ = false;
};

}  // namespace movra::terminal::testing
