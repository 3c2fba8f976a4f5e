#pragma once
// The progress sink the capture session's tests read back: every published
// value in order, and a hook run after each.

#include <functional>
#include <utility>
#include <vector>

#include "algorithms/capture/session/session.hpp"

namespace movra::algorithms::testing {

class Recorder : public CaptureProgressSink {
 public:
  void publish(CaptureProgress value) override {
    values.push_back(std::move(value));
    if (on_publish) on_publish();
  }
  std::vector<CaptureProgress> values;
  std::function<void()> on_publish;
};

}  // namespace movra::algorithms::testing
