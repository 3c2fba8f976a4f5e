#pragma once
// Lifecycle errors of the robot system.

#include <string>
#include <utility>
#include <variant>

#include "core/errors/device_runtime_error.hpp"
#include "core/errors/error_base.hpp"
#include "core/errors/runtime_operation_error.hpp"
#include "core/errors/runtime_schedule_error.hpp"

namespace movra {

class RobotSystemError final : public ErrorBase {
 public:
  // "robot system is already connected"
  struct AlreadyConnected {};
  // "robot system is already started"
  struct AlreadyStarted {};
  // "robot system is not connected"
  struct NotConnected {};
  // "robot system is not started"
  struct NotStarted {};
  // "robot system has no enabled devices"
  struct NoDevices {};
  // "robot system has no enabled source: {source}"
  struct UnknownSource {
    std::string source;
  };
  // "robot system has no scheduled runtime tasks"
  struct NoScheduledRuntimeTasks {};
  // "runtime start failed: {error}"; cause: the error.
  struct RuntimeSchedule {
    RuntimeScheduleError error;
  };
  // "runtime update failed: {error}"; cause: the error.
  struct Runtime {
    RuntimeOperationError error;
  };
  // "before-execute preparation failed: {message}"
  struct BeforeExecute {
    std::string message;
  };
  // "before-execute hook panicked"
  struct BeforeExecutePanicked {};
  // "{operation} failed for {source}: {error}"; `operation` is a fixed text
  // such as a lifecycle stage name. Cause: the error, whose own source is
  // kept, so a glove control error can still be found below it.
  struct Device {
    std::string source;
    std::string operation;
    DeviceRuntimeError error;
  };

  using Variant = std::variant<AlreadyConnected, AlreadyStarted, NotConnected, NotStarted, NoDevices,
                               UnknownSource, NoScheduledRuntimeTasks, RuntimeSchedule, Runtime,
                               BeforeExecute, BeforeExecutePanicked, Device>;

  MOVRA_VARIANT_ERROR_MEMBERS(RobotSystemError)

  [[nodiscard]] std::string message() const override;
  [[nodiscard]] std::string diagnostic() const override;
  [[nodiscard]] const ErrorBase* cause() const override;
};

}  // namespace movra
