// Messages, diagnostic forms and causes of the SDK runtime errors.

#include "core/errors/sdk_runtime_error.hpp"

#include "core/errors/debug_format.hpp"
#include "core/errors/overloaded.hpp"
#include "core/text/debug_quote.hpp"

namespace movra {

// Renders the SDK runtime's errors as sentences and as structured diagnostics, and links the
// wrapping ones to the robot system error beneath them. The text methods dispatch on value_ with
// one lambda per alternative, so an unhandled alternative is a build error. A Lifecycle error
// passes its message through without a prefix, so a failed before-execute step reads the same
// whether it was wrapped or raised directly; only the diagnostic, or cause(), tells the two apart.
// CloseCleanup can carry a second SdkRuntimeError, which makes both text methods recursive.
std::string SdkRuntimeError::message() const {
  return std::visit(
      Overloaded{
          [](const Lifecycle& e) { return e.error.message(); },
          [](const RunnerActive&) { return std::string("runtime runner is active"); },
          [](const RunnerNotActive&) { return std::string("runtime runner is not active"); },
          [](const BackgroundRunnerNotActive&) { return std::string("background runner is not active"); },
          [](const StaleUpdate&) { return std::string("update result is stale or already consumed"); },
          [](const UpdateAlreadyWaiting&) { return std::string("update result is already being waited"); },
          [](const CloseInProgress&) { return std::string("SDK close is already in progress"); },
          [](const CloseIncomplete&) { return std::string("SDK close is incomplete and must be retried"); },
          [](const CloseCleanup& e) {
            std::string out = "SDK close cleanup failed: " + e.cleanup.message();
            // The runner error is optional and comes second. With cleanup NotConnected and runner
            // WorkerPanicked the text is "SDK close cleanup failed: robot system is not connected;
            // runner also failed: background runner panicked"; with a null runner it stops before
            // the semicolon.
            if (e.runner) {
              out += "; runner also failed: " + e.runner->message();
            }
            return out;
          },
          [](const SourceClosed& e) {
            return "runtime source is closed: " + bounded_escaped(e.source.text());
          },
          [](const DomainClosed& e) { return "runtime domain is closed: " + bounded_escaped(e.domain); },
          [](const Closed&) { return std::string("SDK runtime is closed"); },
          [](const WorkerStart& e) { return "failed to start background runner: " + e.message; },
          [](const WorkerPanicked&) { return std::string("background runner panicked"); },
          [](const MissingBackgroundWorker&) { return std::string("background runner has no worker"); },
          [](const BeforeExecute& e) { return "before-execute preparation failed: " + e.message; },
          [](const BeforeExecutePanicked&) { return std::string("before-execute hook panicked"); },
      },
      value_);
}

std::string SdkRuntimeError::diagnostic() const {
  using diag::text;
  using diag::tuple;
  return std::visit(
      Overloaded{
          [](const Lifecycle& e) { return tuple("Lifecycle", e.error.diagnostic()); },
          [](const RunnerActive&) { return std::string("RunnerActive"); },
          [](const RunnerNotActive&) { return std::string("RunnerNotActive"); },
          [](const BackgroundRunnerNotActive&) { return std::string("BackgroundRunnerNotActive"); },
          [](const StaleUpdate&) { return std::string("StaleUpdate"); },
          [](const UpdateAlreadyWaiting&) { return std::string("UpdateAlreadyWaiting"); },
          [](const CloseInProgress&) { return std::string("CloseInProgress"); },
          [](const CloseIncomplete&) { return std::string("CloseIncomplete"); },
          [](const CloseCleanup& e) {
            // The shared pointer is shown as an optional value, Some around the runner's own
            // diagnostic or None for null, so the runner field is present in both cases.
            const std::string runner = e.runner ? tuple("Some", e.runner->diagnostic()) : std::string("None");
            return diag::record("CloseCleanup", {{"cleanup", e.cleanup.diagnostic()}, {"runner", runner}});
          },
          [](const SourceClosed& e) {
            // The id type gets a tuple of its own inside the alternative's, whereas DomainClosed,
            // whose domain is a plain string, has just one level.
            return tuple("SourceClosed", tuple("SourceId", text(e.source.text())));
          },
          [](const DomainClosed& e) { return tuple("DomainClosed", text(e.domain)); },
          [](const Closed&) { return std::string("Closed"); },
          [](const WorkerStart& e) { return tuple("WorkerStart", text(e.message)); },
          [](const WorkerPanicked&) { return std::string("WorkerPanicked"); },
          [](const MissingBackgroundWorker&) { return std::string("MissingBackgroundWorker"); },
          [](const BeforeExecute& e) { return tuple("BeforeExecute", text(e.message)); },
          [](const BeforeExecutePanicked&) { return std::string("BeforeExecutePanicked"); },
      },
      value_);
}

// A chain of causes can follow only one error, so CloseCleanup reports the cleanup error, and a
// runner failure is reachable only through the alternative itself or the two texts. The returned
// pointer refers into value_ and is valid only while this error is.
const ErrorBase* SdkRuntimeError::cause() const {
  if (const auto* e = std::get_if<Lifecycle>(&value_)) {
    return &e->error;
  }
  if (const auto* e = std::get_if<CloseCleanup>(&value_)) {
    return &e->cleanup;
  }
  return nullptr;
}

}  // namespace movra
