#pragma once
// The debug observer of runtime task overruns (module "runtime", event
// "overrun"), made once while the robot system is built and fed by the
// runtime cycle for every run that took longer than its period.

#include <optional>
#include <string>

#include "core/observability/debug/core_projections.hpp"
#include "core/observability/debug/observer.hpp"
#include "core/observability/debug/recorder.hpp"

namespace movra {

using RuntimeOverrunObserver = DebugObserver<RuntimeOverrunPayload>;

// The observer of an always-recorded, lossy "runtime" / "overrun" probe
// without source or target, projecting the overrun payload the same way for
// both details; none when the recorder is inactive or does not record "runtime".
[[nodiscard]] std::optional<RuntimeOverrunObserver> install_runtime_overrun_observer(
    const DebugTraceRecorder& recorder);

// Hands one shared overrun payload to the observer; nothing without one.
void observe_runtime_overrun(const std::optional<RuntimeOverrunObserver>& observer, const std::string& task,
                             double elapsed, double period);

}  // namespace movra
