#pragma once
// Shared pieces of the diagnostics tests: a console that records what it is
// given and answers the terminal questions as told, a clock the test moves by
// hand, and a scoped environment variable.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/testing/signal.hpp"

namespace movra::test {

inline constexpr std::chrono::seconds kWait{5};

class FakeConsole final : public platform::ConsoleStream {
 public:
  bool terminal = false;
  bool escapes_enabled = true;
  // The next this many writes fail (the failure notice is still recorded).
  int failing_writes = 0;
  // The next this many writes throw before recording anything.
  int throwing_writes = 0;

  bool is_terminal() override { return terminal; }

  bool enable_escape_sequences() override {
    enable_calls.fetch_add(1);
    return escapes_enabled;
  }

  bool write(std::string_view text, std::string_view failure_notice) override {
    if (before_write) {
      before_write(text);
    }
    std::lock_guard lock(mutex_);
    if (throwing_writes > 0) {
      --throwing_writes;
      throw std::runtime_error("console exploded");
    }
    if (failing_writes > 0) {
      --failing_writes;
      if (!failure_notice.empty()) {
        written_.emplace_back(failure_notice);
      }
      cv_.notify_all();
      return false;
    }
    written_.emplace_back(text);
    cv_.notify_all();
    return true;
  }

  // Every text written, each as one entry (lines keep their line feed).
  std::vector<std::string> written() {
    std::lock_guard lock(mutex_);
    return written_;
  }

  bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return written_.size() >= count; });
  }

  std::atomic<int> enable_calls{0};
  // Runs before each write, outside the console's lock (a test may block here
  // to stand for a slow console). Set before the console is in use.
  std::function<void(std::string_view)> before_write;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> written_;
};

// Monotonic time set by the test; installed for the object's lifetime.
class ManualClock final : public platform::ClockSource {
 public:
  explicit ManualClock(double start = 100.0) : seconds_(start), override_(*this) {}
  double monotonic_seconds() const override { return seconds_.load(); }
  std::int64_t wall_clock_unix_ns() const override { return 0; }
  void set(double seconds) { seconds_.store(seconds); }

 private:
  std::atomic<double> seconds_;
  platform::ScopedClockOverride override_;
};

// Sets (or, with nullopt, removes) an environment variable and restores the
// previous state on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), previous_(platform::env_var(name_)) {
    apply(value);
  }
  ~ScopedEnv() { apply(previous_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace movra::test

namespace movra::test {

using Signal = platform::testing::Signal;

}  // namespace movra::test
