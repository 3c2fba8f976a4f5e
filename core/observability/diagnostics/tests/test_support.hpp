#pragma once
// Shared pieces of the diagnostics tests: a clock the test moves by hand and
// a scoped environment variable.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/testing/signal.hpp"

namespace movra::test {

inline constexpr std::chrono::seconds kWait{5};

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
