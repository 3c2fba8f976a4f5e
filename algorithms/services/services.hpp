#pragma once
// The algorithm services of one SDK instance: six thin objects over the one
// retargeting runtime, each holding only a reference to it, and the rule of
// who drives capture and calibration (the orchestration owner): the first
// successful start, by the host or by automatic calibration, claims the
// instance for good, and the other side's starts are refused from then on.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "algorithms/calibration/session/run.hpp"
#include "algorithms/retargeting/runtime/runtime.hpp"
#include "algorithms/services/calibration_readiness_service.hpp"
#include "algorithms/services/calibration_services.hpp"
#include "algorithms/services/capture/interaction/capture_interaction_service.hpp"
#include "algorithms/services/capture_control_service.hpp"
#include "algorithms/services/capture_services.hpp"
#include "algorithms/services/retargeting_service.hpp"

namespace movra::algorithms {

// Under the owner cell's lock, taken even after a holder failed: refused
// with "{what} orchestration is owned by Automatic" while automatic
// calibration owns the instance; otherwise `start` runs with the lock held,
// and its success makes an unclaimed owner "Host". `what` is "capture" or
// "calibration"; `refuse` turns the text into the start's error.
template <class T, class E>
[[nodiscard]] std::expected<T, E> start_as_host(const OrchestrationOwnerCell& owner, std::string_view what,
                                                const std::function<E(std::string)>& refuse,
                                                const std::function<std::expected<T, E>()>& start) {
  auto held = owner->lock_ignoring_poison();
  if (*held == OrchestrationOwner::Automatic) {
    return std::unexpected(
        refuse(std::string(what) + " orchestration is owned by " + std::string(to_text(*held))));
  }
  std::expected<T, E> started = start();
  if (started && *held == OrchestrationOwner::Unclaimed) {
    *held = OrchestrationOwner::Host;
  }
  return started;
}

// What a host calibration session calls for each finished job: activation
// on the job's route at the generation the source had when the session
// started; "calibration source is not active for activation" when it had
// none.
[[nodiscard]] CalibrationActivationCallback host_activation_callback(
    std::optional<std::uint64_t> generation, std::shared_ptr<RetargetingRuntime> runtime);

// The seven services of one build; the interaction service is a new prompt
// broker of its own.
struct AlgorithmServices {
  std::shared_ptr<RetargetingService> retargeting;
  std::shared_ptr<::movra::CaptureInteractionService> capture_interaction;
  std::shared_ptr<CaptureControlService> capture_control;
  std::shared_ptr<CaptureReadinessService> capture_readiness;
  std::shared_ptr<CaptureSessionService> capture_session;
  std::shared_ptr<CalibrationReadinessService> calibration_readiness;
  std::shared_ptr<CalibrationSessionService> calibration_session;
};

// New service objects over `runtime`. `tracker` (may be null) counts the
// host calibration session threads for the instance's teardown; it must
// outlive the services.
[[nodiscard]] AlgorithmServices build_algorithm_services(std::shared_ptr<RetargetingRuntime> runtime,
                                                         CalibrationSessionTracker* tracker = nullptr);

}  // namespace movra::algorithms
