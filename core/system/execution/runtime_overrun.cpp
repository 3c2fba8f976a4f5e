// The runtime overrun observer.
#include "core/system/execution/runtime_overrun.hpp"

#include <memory>

namespace movra {

std::optional<RuntimeOverrunObserver> install_runtime_overrun_observer(const DebugTraceRecorder& recorder) {
  // Never sampled away, and offered without waiting: an overrun must not
  // slow the cycle that is already late.
  DebugContext context;
  context.always_record = true;
  auto projection = share_debug_projection<RuntimeOverrunPayload>(runtime_overrun_debug_fields);
  return recorder.observer(DebugProbe<RuntimeOverrunPayload>::create(
      "runtime", "overrun", /*lossy=*/true, std::move(context), projection, projection));
}

void observe_runtime_overrun(const std::optional<RuntimeOverrunObserver>& observer, const std::string& task,
                             double elapsed, double period) {
  if (!observer) return;
  observer->observe(
      std::make_shared<const RuntimeOverrunPayload>(RuntimeOverrunPayload{task, elapsed, period}));
}

}  // namespace movra
