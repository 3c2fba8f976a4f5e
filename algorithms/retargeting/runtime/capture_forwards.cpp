// The capture answers the runtime passes on to the orchestrator of their
// source.
#include <string>

#include "algorithms/retargeting/runtime/runtime.hpp"

namespace movra::algorithms {

namespace {

// `answer` given to the source's orchestrator, or refused when the source
// has none.
template <class Answer>
std::expected<void, std::string> pass_to_orchestrator(
    const std::shared_ptr<AutomaticCalibrationOrchestratorInterface>& orchestrator, Answer answer) {
  // The test comes before the call because `answer` receives a reference, which a null pointer
  // cannot give. The orchestrator's own result, error included, is returned unchanged.
  if (!orchestrator) return std::unexpected(std::string("capture source is not configured"));
  return answer(*orchestrator);
}

}  // namespace

// The lambda may capture by reference since it runs before pass_to_orchestrator returns; it must
// not be kept for later, as request_id is only a view of the caller's text.
std::expected<void, std::string> RetargetingRuntime::confirm_capture(const SourceId& source,
                                                                     std::string_view request_id) {
  return pass_to_orchestrator(orchestrator(source.text()),
                              [&](auto& found) { return found.confirm_capture(source, request_id); });
}

std::expected<void, std::string> RetargetingRuntime::skip_capture_stage(const SourceId& source,
                                                                        std::string_view request_id) {
  return pass_to_orchestrator(orchestrator(source.text()),
                              [&](auto& found) { return found.skip_capture_stage(source, request_id); });
}

// Unlike its neighbours, this one passes a stage id, not a request id. Both are plain string
// views, so the compiler would not notice a mix-up.
std::expected<void, std::string> RetargetingRuntime::retry_capture_stage(const SourceId& source,
                                                                         std::string_view stage_id) {
  return pass_to_orchestrator(orchestrator(source.text()),
                              [&](auto& found) { return found.retry_capture_stage(source, stage_id); });
}

// No worker or route is touched here: whatever cancelling changes is left to the orchestrator, and
// success only means that it accepted the call.
std::expected<void, std::string> RetargetingRuntime::cancel_capture(const SourceId& source,
                                                                    std::string_view request_id) {
  return pass_to_orchestrator(orchestrator(source.text()),
                              [&](auto& found) { return found.cancel_capture(source, request_id); });
}

}  // namespace movra::algorithms
