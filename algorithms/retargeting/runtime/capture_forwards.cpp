// The capture answers the runtime passes on to the orchestrator of their
// source.
#include <string>

#include "algorithms/retargeting/runtime/runtime.hpp"

namespace movra::algorithms {

namespace {
constexpr std::string_view kCaptureSourceNotConfigured = "capture source is not configured";
}  // namespace

std::expected<void, std::string> RetargetingRuntime::confirm_capture(const SourceId& source,
                                                                     std::string_view request_id) {
  auto found = orchestrator(source.text());
  if (!found) {
    return std::unexpected(std::string(kCaptureSourceNotConfigured));
  }
  return found->confirm_capture(source, request_id);
}

std::expected<void, std::string> RetargetingRuntime::skip_capture_stage(const SourceId& source,
                                                                        std::string_view request_id) {
  auto found = orchestrator(source.text());
  if (!found) {
    return std::unexpected(std::string(kCaptureSourceNotConfigured));
  }
  return found->skip_capture_stage(source, request_id);
}

std::expected<void, std::string> RetargetingRuntime::retry_capture_stage(const SourceId& source,
                                                                         std::string_view stage_id) {
  auto found = orchestrator(source.text());
  if (!found) {
    return std::unexpected(std::string(kCaptureSourceNotConfigured));
  }
  return found->retry_capture_stage(source, stage_id);
}

std::expected<void, std::string> RetargetingRuntime::cancel_capture(const SourceId& source,
                                                                    std::string_view request_id) {
  auto found = orchestrator(source.text());
  if (!found) {
    return std::unexpected(std::string(kCaptureSourceNotConfigured));
  }
  return found->cancel_capture(source, request_id);
}

}  // namespace movra::algorithms
