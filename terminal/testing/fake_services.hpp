#pragma once
// A console stream for the terminal's tests that records what was written.
// It is written from the worker thread and read from the test's, so it
// locks.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "terminal/progress/progress_driver.hpp"

namespace movra::terminal::testing {

class RecordingConsole final : public platform::ConsoleStream {
 public:
  bool is_terminal() override { return true; }
  bool enable_escape_sequences() override { return true; }
  bool write(std::string_view text, std::string_view failure_notice) override;
  [[nodiscard]] std::string bytes();
  // Waits until the written bytes hold `text`; false after `deadline`.
  bool wait_for(std::string_view text, std::chrono::milliseconds deadline = std::chrono::seconds(10));

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string bytes_;
};

}  // namespace movra::terminal::testing
