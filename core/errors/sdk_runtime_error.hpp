#pragma once
// Errors of the SDK runtime: the lifecycle errors it passes on, and its own
// refusals around the runner, updates and closing.

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "core/errors/error_base.hpp"
#include "core/errors/robot_system_error.hpp"
#include "core/ids/ids.hpp"

namespace movra {

class SdkRuntimeError final : public ErrorBase {
 public:
  // The robot system error's message unchanged; cause: the error.
  struct Lifecycle {
    RobotSystemError error;
  };
  // "runtime runner is active"
  struct RunnerActive {};
  // "runtime runner is not active"
  struct RunnerNotActive {};
  // "background runner is not active"
  struct BackgroundRunnerNotActive {};
  // "update result is stale or already consumed"
  struct StaleUpdate {};
  // "update result is already being waited"
  struct UpdateAlreadyWaiting {};
  // "SDK close is already in progress"
  struct CloseInProgress {};
  // "SDK close is incomplete and must be retried"
  struct CloseIncomplete {};
  // "SDK close cleanup failed: {cleanup}", followed by "; runner also
  // failed: {runner}" when the runner failed too. Cause: the cleanup error.
  struct CloseCleanup {
    RobotSystemError cleanup;
    std::shared_ptr<const SdkRuntimeError> runner;  // null when the runner did not fail
  };
  // "runtime source is closed: {source}"
  struct SourceClosed {
    SourceId source;
  };
  // "runtime domain is closed: {domain}"
  struct DomainClosed {
    std::string domain;
  };
  // "SDK runtime is closed"
  struct Closed {};
  // "failed to start background runner: {message}"
  struct WorkerStart {
    std::string message;
  };
  // "background runner panicked"
  struct WorkerPanicked {};
  // "background runner has no worker"
  struct MissingBackgroundWorker {};
  // "before-execute preparation failed: {message}"
  struct BeforeExecute {
    std::string message;
  };
  // "before-execute hook panicked"
  struct BeforeExecutePanicked {};

  using Variant = std::variant<Lifecycle, RunnerActive, RunnerNotActive, BackgroundRunnerNotActive,
                               StaleUpdate, UpdateAlreadyWaiting, CloseInProgress, CloseIncomplete,
                               CloseCleanup, SourceClosed, DomainClosed, Closed, WorkerStart, WorkerPanicked,
                               MissingBackgroundWorker, BeforeExecute, BeforeExecutePanicked>;

  MOVRA_VARIANT_ERROR_MEMBERS(SdkRuntimeError)

  [[nodiscard]] std::string message() const override;
  [[nodiscard]] std::string diagnostic() const override;
  [[nodiscard]] const ErrorBase* cause() const override;
};

}  // namespace movra
