// Preparing an execution with the modules' hooks and tearing it down.
#include "core/system/before_execute.hpp"

#include "platform/invariant.hpp"

namespace movra {

std::string BeforeExecuteError::message() const {
  if (const auto* message = get_if<Message>()) return message->message;
  return "before-execute hook panicked";
}

std::string BeforeExecuteError::diagnostic() const {
  if (const auto* message = get_if<Message>()) return "Message { message: \"" + message->message + "\" }";
  return "Fault";
}

PreparedExecution& PreparedExecution::operator=(PreparedExecution&& other) noexcept {
  // Without this check a self-move would release the very guards it is meant to keep.
  if (this != &other) {
    // The execution held so far is torn down before its members are overwritten; plain moves would
    // destroy its guards without calling release() on them.
    release();
    guards_ = std::move(other.guards_);
    cancellation_ = std::move(other.cancellation_);
  }
  return *this;
}

bool PreparedExecution::release_guards() noexcept {
  bool failed = false;
  while (!guards_.empty()) {
    std::unique_ptr<BeforeExecuteGuard> guard = std::move(guards_.back());
    // The guard leaves the list before its release() runs, so a throwing release() can neither be
    // repeated nor keep the loop from ending.
    guards_.pop_back();
    try {
      if (guard) guard->release();
      guard.reset();
    } catch (...) {
      failed = true;
    }
  }
  return failed;
}

void PreparedExecution::release() noexcept {
  if (cancellation_) cancellation_->cancel();
  release_guards();
  // With the guards gone and this pointer null, a second call finds nothing to do.
  cancellation_.reset();
}

BeforeExecuteError BeforeExecuteFailure::into_error() && {
  const bool cancel_failed = prepared_.cancellation() ? prepared_.cancellation()->cancel() : false;
  const bool release_failed = prepared_.release_guards();
  // Checked only after cancelling and releasing, so the teardown has happened even when this
  // throws.
  if (!error_) throw InvariantFailure(std::string(kBeforeExecuteFailureLostError));
  BeforeExecuteError error = std::move(*error_);
  error_.reset();
  // The guards are already gone here; this cancels once more, ignoring the result, and drops the
  // reference.
  prepared_.release();
  if (cancel_failed || release_failed) return BeforeExecuteError::Fault{};
  return error;
}

std::expected<PreparedExecution, BeforeExecuteFailure> run_before_execute_hooks(
    const BeforeExecuteHooks& hooks, const std::vector<SourceId>& sources,
    std::shared_ptr<ExecutionCancellation> cancellation, RunnerKind mode) {
  BeforeExecuteGuards guards;
  for (const auto& hook : hooks) {
    std::expected<std::unique_ptr<BeforeExecuteGuard>, BeforeExecuteError> installed =
        std::unexpected(BeforeExecuteError::Fault{});
    try {
      // The context gets a copy of the pointer, leaving this function's own for the next hook and
      // for the final move into the result.
      installed = hook->install(BeforeExecuteRunContext{sources, cancellation, mode});
    } catch (...) {
      installed = std::unexpected(BeforeExecuteError::Fault{});
    }
    if (!installed) {
      return std::unexpected(
          BeforeExecuteFailure(std::move(guards), std::move(installed.error()), std::move(cancellation)));
    }
    // A null guard means the hook has nothing to undo, so it is not stored.
    if (*installed) guards.push_back(std::move(*installed));
  }
  return PreparedExecution(std::move(guards), std::move(cancellation));
}

}  // namespace movra
