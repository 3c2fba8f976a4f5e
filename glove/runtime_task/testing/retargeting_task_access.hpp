#pragma once
// Reaches into a GloveRetargetingTask for tests: its targets, the newest
// submitted frame, its monitor (whether it runs, its progress mark), its
// probes and the stored submissions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "glove/runtime_task/retargeting_task.hpp"

namespace movra {

struct GloveRetargetingTaskTestAccess {
  [[nodiscard]] static const std::vector<TargetId>& targets(const GloveRetargetingTask& task) noexcept {
    return *task.targets_;
  }
  [[nodiscard]] static const std::optional<FrameMarker>& last_submitted(
      const GloveRetargetingTask& task) noexcept {
    return task.last_submitted_;
  }
  [[nodiscard]] static bool monitor_running(const GloveRetargetingTask& task) {
    return task.monitor_->state_.lock(kCaptureInteractionMonitorLockPoisoned)->running;
  }
  // The topic sequence of the newest capture progress sample the monitor took.
  [[nodiscard]] static std::optional<std::uint64_t> capture_progress_mark(const GloveRetargetingTask& task) {
    return task.monitor_->state_.lock(kCaptureInteractionMonitorLockPoisoned)->capture_progress_mark;
  }
  [[nodiscard]] static bool has_submit_probe(const GloveRetargetingTask& task) noexcept {
    return task.submit_probe_.has_value();
  }
  [[nodiscard]] static std::size_t result_probe_count(const GloveRetargetingTask& task) noexcept {
    return task.result_probes_.size();
  }
  [[nodiscard]] static std::size_t error_probe_count(const GloveRetargetingTask& task) noexcept {
    return task.error_probes_.size();
  }
  // The stored keys of the submitted frames, ascending.
  [[nodiscard]] static std::vector<std::uint64_t> submitted_keys(const GloveRetargetingTask& task) {
    return task.submitted_sequences_->lock(kSubmittedSequencesLockPoisoned)->keys();
  }
};

}  // namespace movra
