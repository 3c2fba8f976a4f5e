#pragma once
// Refusals and failures of runtime operations: admission, runtime tasks,
// callbacks and device operations.

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/errors/device_runtime_error.hpp"
#include "core/errors/error_base.hpp"
#include "core/errors/model_serialization_error.hpp"
#include "core/errors/topic_error_handle.hpp"

namespace movra {

class RuntimeOperationError final : public ErrorBase {
 public:
  // "unsupported runtime operation"
  struct UnsupportedOperation {};
  // "runtime operation rejected because system is not started"
  struct LifecycleNotStarted {};
  // "motion command rejected by e-stop", followed by ": {reason}" when
  // there is a reason
  struct RejectedByEstop {
    std::optional<std::string> reason;
  };
  // "runtime operation rejected: {message}"
  struct Rejected {
    std::string message;
  };
  // "runtime task operation requires a source"
  struct MissingRuntimeTaskSource {};
  // "runtime task {task} panicked: {message}"
  struct TaskPanicked {
    std::string task;
    std::string message;
  };
  // "{callback_type} callback for {endpoint} panicked: {message}"
  struct CallbackPanicked {
    std::string callback_type;
    std::string endpoint;
    std::string message;
  };
  // "failed to serialize runtime operation: {error}"; cause: the error.
  struct Serialize {
    ModelSerializationError error;
  };
  // "failed to store runtime operation: {error}"; cause: the topic error.
  // `error` must hold a TopicError (see topic_error_handle.hpp).
  struct Buffer {
    TopicErrorHandle error;
  };
  // "runtime operation failed for {source}: {error}"; cause: the error.
  struct Device {
    std::string source;
    DeviceRuntimeError error;
  };

  using Variant =
      std::variant<UnsupportedOperation, LifecycleNotStarted, RejectedByEstop, Rejected,
                   MissingRuntimeTaskSource, TaskPanicked, CallbackPanicked, Serialize, Buffer, Device>;

  MOVRA_VARIANT_ERROR_MEMBERS(RuntimeOperationError)

  [[nodiscard]] std::string message() const override;
  [[nodiscard]] std::string diagnostic() const override;
  [[nodiscard]] const ErrorBase* cause() const override;
};

}  // namespace movra
