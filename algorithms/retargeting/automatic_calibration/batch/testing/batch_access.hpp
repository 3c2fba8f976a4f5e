#pragma once
// The batch's steps with hooks around their session starts, for tests: the
// seams AutomaticCalibrationBatchSteps leaves to a subclass, filled with
// functions a test sets.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "algorithms/retargeting/automatic_calibration/batch/batch.hpp"

namespace movra::algorithms {

// Which session start a hook stands in.
enum class AutomaticSessionKind : std::uint8_t { Capture, Calibration, Records };

class HookedAutomaticCalibrationBatchSteps final : public AutomaticCalibrationBatchSteps {
 public:
  // Runs after a session start returned a session and before its phase
  // commit (AutomaticCalibrationBatchSteps::after_capture_start and the
  // others): the capture session, or the calibration session, that was
  // started.
  using SessionStartHook = std::function<void(AutomaticSessionKind, const std::shared_ptr<CaptureSession>&,
                                              const std::shared_ptr<CalibrationSession>&)>;

 private:
  friend struct AutomaticCalibrationBatchStepsTestAccess;

  void after_capture_start(const std::shared_ptr<CaptureSession>& session) const override {
    if (session_start_hook_) session_start_hook_(AutomaticSessionKind::Capture, session, nullptr);
  }
  void after_calibration_start(const std::shared_ptr<CalibrationSession>& session) const override {
    if (session_start_hook_) session_start_hook_(AutomaticSessionKind::Calibration, nullptr, session);
  }
  void after_records_start(const std::shared_ptr<CalibrationSession>& session) const override {
    if (session_start_hook_) session_start_hook_(AutomaticSessionKind::Records, nullptr, session);
  }
  void adjust_calibration_start(CalibrationSessionStart& start) const override {
    if (calibration_start_hook_) calibration_start_hook_(start);
  }

  SessionStartHook session_start_hook_;
  std::function<void(CalibrationSessionStart&)> calibration_start_hook_;
};

struct AutomaticCalibrationBatchStepsTestAccess {
  static void set_session_start_hook(HookedAutomaticCalibrationBatchSteps& steps,
                                     HookedAutomaticCalibrationBatchSteps::SessionStartHook hook) {
    steps.session_start_hook_ = std::move(hook);
  }
  // Adjusts each calibration session start before it is made (e.g. its
  // thread creation, through CalibrationSessionStartTestAccess).
  static void set_calibration_start_hook(HookedAutomaticCalibrationBatchSteps& steps,
                                         std::function<void(CalibrationSessionStart&)> hook) {
    steps.calibration_start_hook_ = std::move(hook);
  }
};

}  // namespace movra::algorithms
