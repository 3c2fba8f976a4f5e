#pragma once
// A console stream for tests: it keeps what reaches it, answers the terminal
// questions as the test tells it, and can fail, throw or hold a write, so the
// code above the console is tested without a terminal. Workers write to it
// while the test reads it, so every member takes its lock.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.hpp"

namespace movra::platform::testing {

class RecordingConsole final : public ConsoleStream {
 public:
  struct Options {
    // A file or a pipe unless told otherwise.
    bool terminal = false;
    // What enable_escape_sequences answers.
    bool escape_sequences = true;
  };

  // Runs first in every write, outside the console's lock, with the write's
  // text and failure notice: a test blocks in it to stand for a slow or
  // stalled console. Returning false fails the write as fail_writes does.
  using WriteHook = std::function<bool(std::string_view text, std::string_view failure_notice)>;

  static constexpr std::size_t kEveryWrite = std::numeric_limits<std::size_t>::max();
  static constexpr std::chrono::milliseconds kDefaultWait = std::chrono::seconds(10);

  RecordingConsole() = default;
  explicit RecordingConsole(Options options);

  bool is_terminal() override;
  // Counted, then answered as told.
  bool enable_escape_sequences() override;
  // Keeps `text` and returns true. A failing write keeps its failure notice
  // instead (nothing when the notice is empty), as the real stream writes the
  // notice in place of a text it could not write, and returns false.
  bool write(std::string_view text, std::string_view failure_notice) override;

  void set_terminal(bool terminal);
  void set_escape_sequences(bool enabled);
  // The next `count` writes fail; by default every later one.
  void fail_writes(std::size_t count = kEveryWrite);
  // The next `count` writes throw std::runtime_error before anything is kept.
  void throw_from_writes(std::size_t count);
  // Replaces the hook; an empty one removes it.
  void set_write_hook(WriteHook hook);

  // What reached the console in order: each text written, and each failure
  // notice written for a failed one. Lines keep their line feed.
  [[nodiscard]] std::vector<std::string> writes();
  // The same, as one string.
  [[nodiscard]] std::string bytes();
  // How often write was called, failed and thrown writes included.
  [[nodiscard]] std::size_t write_calls();
  // How often enable_escape_sequences was called.
  [[nodiscard]] std::size_t enable_calls();
  // Forgets the writes and both counts; what the console was told to do stays.
  void clear();

  // Waits until the bytes hold `text`; false after `deadline`.
  bool wait_for(std::string_view text, std::chrono::milliseconds deadline = kDefaultWait);
  // Waits until at least `count` writes reached the console; false after `deadline`.
  bool wait_for_writes(std::size_t count, std::chrono::milliseconds deadline = kDefaultWait);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Options options_;
  std::size_t failing_ = 0;
  std::size_t throwing_ = 0;
  WriteHook hook_;
  std::vector<std::string> writes_;
  std::string bytes_;
  std::size_t write_calls_ = 0;
  std::size_t enable_calls_ = 0;
};

}  // namespace movra::platform::testing
