// Runtime errors to C interface kinds, statuses and texts.

#include "ffi-core/runtime_error_mapping.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace movra::ffi {
namespace {

using S = SdkRuntimeError;
using R = RobotSystemError;
using O = RuntimeOperationError;

// Wraps a robot system error in one layer, as a failed lifecycle step reports it.
S lifecycle(const R& robot) { return S::Lifecycle{robot}; }
// Adds a second layer: the operation error sits inside a Runtime error, which sits inside
// Lifecycle. The mapping has to look through both to find a refusal.
S runtime(const O& op) { return S::Lifecycle{R::Runtime{op}}; }

struct RuntimeCase {
  SdkRuntimeError error;
  FfiErrorKind kind;
  std::int32_t status;
  std::string message;
};

// Checks kind, status and full text for each runtime error. Where the error is nested, the row
// also fixes whether the inner or the wrapped text reaches the caller.
TEST(RuntimeErrorMapping, Table) {
  // Nesting decides the result. A device failure inside a runtime operation is Internal with
  // status 5, but the same kind of failure in a lifecycle step such as connect is InvalidState
  // with 6. Likewise the prefix "runtime update failed: " is absent for the two rejections and the
  // operation's device failure, and present for the other wrapped operation errors. A
  // before-execute failure maps alike whether it arrives inside Lifecycle or directly.
  const std::vector<RuntimeCase> cases = {
      // A refused operation inside a lifecycle step surfaces as itself.
      {runtime(O::RejectedByEstop{"button pressed"}), FfiErrorKind::Rejected, 8,
       "motion command rejected by e-stop: button pressed"},
      {runtime(O::Rejected{"limits"}), FfiErrorKind::Rejected, 8, "runtime operation rejected: limits"},
      {runtime(O::Device{"glove.a.left", DeviceRuntimeError("port gone")}), FfiErrorKind::Internal, 5,
       "runtime operation failed for glove.a.left: port gone"},
      // Any other operation error keeps the wrapped text as a state error.
      {runtime(O::LifecycleNotStarted{}), FfiErrorKind::InvalidState, 6,
       "runtime update failed: runtime operation rejected because system is not started"},
      {runtime(O::UnsupportedOperation{}), FfiErrorKind::InvalidState, 6,
       "runtime update failed: unsupported runtime operation"},
      {lifecycle(R::BeforeExecute{"hook failed"}), FfiErrorKind::Internal, 5,
       "before-execute preparation failed: hook failed"},
      {lifecycle(R::BeforeExecutePanicked{}), FfiErrorKind::Faulted, 4, "before-execute hook panicked"},
      {lifecycle(R::NotStarted{}), FfiErrorKind::InvalidState, 6, "robot system is not started"},
      {lifecycle(R::Device{"glove.a.left", "connect", DeviceRuntimeError("busy")}),
       FfiErrorKind::InvalidState, 6, "connect failed for glove.a.left: busy"},
      {S::RunnerActive{}, FfiErrorKind::InvalidState, 6, "runtime runner is active"},
      {S::RunnerNotActive{}, FfiErrorKind::InvalidState, 6, "runtime runner is not active"},
      {S::BackgroundRunnerNotActive{}, FfiErrorKind::InvalidState, 6, "background runner is not active"},
      {S::UpdateAlreadyWaiting{}, FfiErrorKind::InvalidState, 6, "update result is already being waited"},
      {S::CloseInProgress{}, FfiErrorKind::InvalidState, 6, "SDK close is already in progress"},
      {S::CloseIncomplete{}, FfiErrorKind::InvalidState, 6, "SDK close is incomplete and must be retried"},
      {S::CloseCleanup{R::NotConnected{}, nullptr}, FfiErrorKind::InvalidState, 6,
       "SDK close cleanup failed: robot system is not connected"},
      {S::StaleUpdate{}, FfiErrorKind::Stale, 11, "update result is stale or already consumed"},
      {S::SourceClosed{SourceId::create("glove.a.left").value()}, FfiErrorKind::Closed, 10,
       "runtime source is closed: glove.a.left"},
      {S::DomainClosed{"glove"}, FfiErrorKind::Closed, 10, "runtime domain is closed: glove"},
      {S::Closed{}, FfiErrorKind::Closed, 10, "SDK runtime is closed"},
      {S::WorkerStart{"no threads"}, FfiErrorKind::Internal, 5,
       "failed to start background runner: no threads"},
      {S::MissingBackgroundWorker{}, FfiErrorKind::Internal, 5, "background runner has no worker"},
      {S::BeforeExecute{"x"}, FfiErrorKind::Internal, 5, "before-execute preparation failed: x"},
      {S::WorkerPanicked{}, FfiErrorKind::Faulted, 4, "background runner panicked"},
      {S::BeforeExecutePanicked{}, FfiErrorKind::Faulted, 4, "before-execute hook panicked"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const FfiError mapped = map_runtime_error(cases[i].error);
    // The diagnostic text is printed with the index, so a failing row can be recognised without
    // counting through the table.
    EXPECT_EQ(mapped.kind(), cases[i].kind) << "case " << i << ": " << cases[i].error.diagnostic();
    EXPECT_EQ(mapped.status(), cases[i].status) << "case " << i;
    EXPECT_EQ(mapped.message(), cases[i].message) << "case " << i;
  }
}

// Covers operation errors mapped directly, without the lifecycle layers. The two routes differ:
// UnsupportedOperation is InvalidArgument here, but InvalidState when it comes wrapped in a
// lifecycle error.
TEST(RuntimeOperationErrorMapping, Table) {
  struct OpCase {
    RuntimeOperationError error;
    FfiErrorKind kind;
  };
  // A panic inside a task or callback counts as Internal, whereas a panicked background worker or
  // before-execute hook in the table above is Faulted. The e-stop row leaves out the reason, so a
  // rejection without one must map too.
  const std::vector<OpCase> cases = {
      {O::UnsupportedOperation{}, FfiErrorKind::InvalidArgument},
      {O::LifecycleNotStarted{}, FfiErrorKind::InvalidState},
      {O::RejectedByEstop{std::nullopt}, FfiErrorKind::Rejected},
      {O::Rejected{"x"}, FfiErrorKind::Rejected},
      {O::MissingRuntimeTaskSource{}, FfiErrorKind::Internal},
      {O::TaskPanicked{"glove.retarget", "boom"}, FfiErrorKind::Internal},
      {O::CallbackPanicked{"topic", "glove.pose", "boom"}, FfiErrorKind::Internal},
      {O::Device{"s", DeviceRuntimeError("d")}, FfiErrorKind::Internal},
  };
  for (const OpCase& c : cases) {
    const FfiError mapped = map_runtime_operation_error(c.error);
    EXPECT_EQ(mapped.kind(), c.kind) << c.error.diagnostic();
    // The text passes through unchanged, so the expected value comes from the error itself and the
    // rows need no message column.
    EXPECT_EQ(mapped.message(), c.error.message());
  }
}

}  // namespace
}  // namespace movra::ffi
