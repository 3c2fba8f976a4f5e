// The runtime and runtime-operation error tables of the C interface.

#include "ffi-core/runtime_error_mapping.hpp"

#include "core/errors/overloaded.hpp"

namespace movra::ffi {

namespace {

// Sorts a lifecycle failure by what stopped the step. The caller passes in the text it has already
// built from the whole runtime error, and that text is used on every path except the one handing
// over to map_runtime_operation_error, which builds a new text from the inner error alone.
FfiError map_lifecycle(const RobotSystemError& robot, std::string message) {
  using R = RobotSystemError;
  using O = RuntimeOperationError;
  if (const auto* runtime = robot.get_if<R::Runtime>()) {
    const auto& inner = runtime->error;
    // Only these three causes outrank the lifecycle step: both rejections come back as rejected
    // and a device failure as internal. Another inner error stays a state problem here, so
    // TaskPanicked inside a lifecycle step maps to invalid state, although
    // map_runtime_operation_error on its own would make it internal.
    if (inner.get_if<O::RejectedByEstop>() != nullptr || inner.get_if<O::Rejected>() != nullptr ||
        inner.get_if<O::Device>() != nullptr) {
      return map_runtime_operation_error(inner);
    }
    return FfiError::invalid_state(std::move(message));
  }
  // This and the next test agree with the alternatives of the same names in map_runtime_error, so
  // a failing hook gets the same kind whether or not a lifecycle error wraps it.
  if (robot.get_if<R::BeforeExecute>() != nullptr) {
    return FfiError::internal(std::move(message));
  }
  if (robot.get_if<R::BeforeExecutePanicked>() != nullptr) {
    return FfiError::faulted(std::move(message));
  }
  // Catches each alternative not tested above. Unlike the visits below, this chain compiles
  // unchanged when RobotSystemError gains an alternative, which would then land here as invalid
  // state.
  return FfiError::invalid_state(std::move(message));
}

}  // namespace

FfiError map_runtime_error(const SdkRuntimeError& error) {
  using E = SdkRuntimeError;
  // Built once before the visit. The lambdas capture it by reference and each may move from it,
  // because a visit runs exactly one of them.
  std::string message = error.message();
  // There is no catch-all lambda, so a new alternative that no lambda accepts stops the build
  // until someone picks its kind.
  return std::visit(
      Overloaded{
          [&](const E::Lifecycle& e) { return map_lifecycle(e.error, std::move(message)); },
          [&](const E::RunnerActive&) { return FfiError::invalid_state(std::move(message)); },
          [&](const E::RunnerNotActive&) { return FfiError::invalid_state(std::move(message)); },
          [&](const E::BackgroundRunnerNotActive&) { return FfiError::invalid_state(std::move(message)); },
          [&](const E::UpdateAlreadyWaiting&) { return FfiError::invalid_state(std::move(message)); },
          [&](const E::CloseInProgress&) { return FfiError::invalid_state(std::move(message)); },
          [&](const E::CloseIncomplete&) { return FfiError::invalid_state(std::move(message)); },
          [&](const E::CloseCleanup&) { return FfiError::invalid_state(std::move(message)); },
          [&](const E::StaleUpdate&) { return FfiError::stale(std::move(message)); },
          [&](const E::SourceClosed&) { return FfiError::closed(std::move(message)); },
          [&](const E::DomainClosed&) { return FfiError::closed(std::move(message)); },
          [&](const E::Closed&) { return FfiError::closed(std::move(message)); },
          [&](const E::WorkerStart&) { return FfiError::internal(std::move(message)); },
          [&](const E::MissingBackgroundWorker&) { return FfiError::internal(std::move(message)); },
          [&](const E::BeforeExecute&) { return FfiError::internal(std::move(message)); },
          [&](const E::WorkerPanicked&) { return FfiError::faulted(std::move(message)); },
          [&](const E::BeforeExecutePanicked&) { return FfiError::faulted(std::move(message)); },
      },
      error.value());
}

FfiError map_runtime_operation_error(const RuntimeOperationError& error) {
  using O = RuntimeOperationError;
  // Taken from the operation error itself, so a refusal reached through map_lifecycle loses the
  // wording of the lifecycle error around it.
  std::string message = error.message();
  return std::visit(
      Overloaded{
          [&](const O::UnsupportedOperation&) { return FfiError::invalid_argument(std::move(message)); },
          [&](const O::LifecycleNotStarted&) { return FfiError::invalid_state(std::move(message)); },
          [&](const O::RejectedByEstop&) { return FfiError::rejected(std::move(message)); },
          [&](const O::Rejected&) { return FfiError::rejected(std::move(message)); },
          [&](const O::MissingRuntimeTaskSource&) { return FfiError::internal(std::move(message)); },
          [&](const O::TaskPanicked&) { return FfiError::internal(std::move(message)); },
          [&](const O::CallbackPanicked&) { return FfiError::internal(std::move(message)); },
          [&](const O::Serialize&) { return FfiError::internal(std::move(message)); },
          [&](const O::Buffer&) { return FfiError::internal(std::move(message)); },
          [&](const O::Device&) { return FfiError::internal(std::move(message)); },
      },
      error.value());
}

}  // namespace movra::ffi
