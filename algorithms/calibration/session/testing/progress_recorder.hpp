#pragma once
// The calibration progress a session publishes, kept for a test to read
// back as lines; publishers may be on any thread.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/calibration/progress/progress.hpp"

namespace movra::algorithms::testing {

class CalibrationProgressRecorder final : public CalibrationProgressSink {
 public:
  void publish(CalibrationProgress progress) override {
    std::lock_guard lock(mutex_);
    samples_.push_back(std::move(progress));
  }
  // "target:state" per value, in publication order.
  [[nodiscard]] std::vector<std::string> lines() const { return lines_of(false); }
  // The same, with ":message" after the state of a failed job.
  [[nodiscard]] std::vector<std::string> lines_with_failures() const { return lines_of(true); }
  void clear() {
    std::lock_guard lock(mutex_);
    samples_.clear();
  }

 private:
  std::vector<std::string> lines_of(bool failures) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& s : samples_) {
      std::string line = s.job.target.text() + ":" + std::string(name(s.job.state));
      if (failures && s.job.failure) line += ":" + s.job.failure->message;
      out.push_back(std::move(line));
    }
    return out;
  }

  mutable std::mutex mutex_;
  std::vector<CalibrationProgress> samples_;
};

}  // namespace movra::algorithms::testing
