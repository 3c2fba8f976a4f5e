#pragma once
// The glove module's before-execute hook "glove-terminal": for a blocking
// run in auto_terminal mode on an interactive console, it takes the capture
// interaction ("terminal" prompt), subscribes to the capture progress of the
// run's glove sources and the calibration progress of their routes, and
// runs a progress driver over them until the run ends. Everything else
// (single updates, background runs, external mode, a piped console, no
// routes, a prompt another party holds) leaves it silently not installed.

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "algorithms/config/config.hpp"
#include "algorithms/services/capture/interaction/prompt_broker.hpp"
#include "algorithms/services/retargeting_service.hpp"
#include "core/registry/factories.hpp"
#include "core/system/before_execute.hpp"
#include "core/topic_pubsub/subscription_handle.hpp"
#include "core/topic_pubsub/topic_buffer.hpp"
#include "terminal/progress/progress_driver.hpp"
#include "terminal/render/render.hpp"

namespace movra::terminal {

// The three services the hook calls: the retargeting service for the routes
// of the run's sources, the capture control for the operator's answers and
// the capture interaction for the console's prompt.
struct TerminalHookServices {
  std::shared_ptr<RetargetingService> retargeting;
  std::shared_ptr<CaptureControlService> control;
  std::shared_ptr<movra::CaptureInteractionService> interaction;
};

// Where the console is judged and drawn; the process's standard streams by
// default.
struct TerminalConsole {
  ConsoleContext context;
  std::shared_ptr<platform::ConsoleStream> output = platform::standard_error_console();
};

// What the callbacks of one installation share, under one lock.
struct TerminalHookRecords {
  std::unordered_map<SourceId, algorithms::CaptureProgress> initial_capture;
  RouteMap<algorithms::CalibrationProgress> initial_calibration;
  std::unordered_map<SourceId, algorithms::CaptureProgress> last_capture;
  RouteMap<CalibrationJobView> last_calibration;
  std::unordered_map<SourceId, std::uint64_t> capture_sequences;
  RouteMap<std::uint64_t> calibration_sequences;
  std::optional<TerminalProgressHandle> handle;
};
using TerminalHookState = platform::Mutex<TerminalHookRecords>;

// The console's claim on the capture interaction (its "terminal" prompt),
// completed by whichever comes first: the worker handing captures over to
// the application once the console's input has ended, or the session's end.
using TerminalPromptClaim = platform::Mutex<std::optional<algorithms::CapturePromptHandle>>;

// Completes the claim once; later calls do nothing. Any thread.
void complete_prompt_claim(TerminalPromptClaim& claim) noexcept;

// Kept by the runner until the run ends; releasing it unsubscribes, stops
// the driver and completes the prompt, in that order.
class TerminalSession final : public BeforeExecuteGuard {
 public:
  TerminalSession(std::vector<SubscriptionHandle> subscriptions, std::optional<TerminalProgressDriver> driver,
                  std::shared_ptr<TerminalPromptClaim> prompt)
      : subscriptions_(std::move(subscriptions)), driver_(std::move(driver)), prompt_(std::move(prompt)) {}
  ~TerminalSession() override { release(); }
  void release() override;

 private:
  std::vector<SubscriptionHandle> subscriptions_;
  std::optional<TerminalProgressDriver> driver_;
  std::shared_ptr<TerminalPromptClaim> prompt_;
};

class TerminalHook final : public BeforeExecuteHook {
 public:
  TerminalHook(std::vector<SourceId> sources, TerminalHookServices services,
               std::shared_ptr<TopicBuffer> topics, DiagnosticsHubHandle diagnostics, bool enabled,
               TerminalConsole console = {});

  // Nothing (not installed), the session, or the refusal's text as a
  // BeforeExecuteError message.
  std::expected<std::unique_ptr<BeforeExecuteGuard>, BeforeExecuteError> install(
      const BeforeExecuteRunContext& context) override;

  // The subscription callbacks, on their callback worker threads: a newer
  // sequence is recorded; a changed value goes to the driver once it runs.
  static void on_capture_progress(TerminalHookState& state, const SourceId& source,
                                  const SharedTopicSample<algorithms::CaptureProgress>& sample);
  static void on_calibration_progress(TerminalHookState& state, const Route& route,
                                      const SharedTopicSample<algorithms::CalibrationProgress>& sample);
  // Takes the retained initial values out, one entry per source and route.
  static std::pair<std::vector<std::pair<SourceId, std::optional<algorithms::CaptureProgress>>>,
                   std::vector<std::pair<Route, std::optional<algorithms::CalibrationProgress>>>>
  retained_progress(TerminalHookState& state, std::span<const SourceId> sources,
                    std::span<const Route> routes);

  [[nodiscard]] bool enabled() const noexcept { return enabled_; }
  [[nodiscard]] const std::vector<SourceId>& sources() const noexcept { return sources_; }

 private:
  std::vector<SourceId> sources_;
  TerminalHookServices services_;
  std::shared_ptr<TopicBuffer> topics_;
  DiagnosticsHubHandle diagnostics_;
  bool enabled_;
  TerminalConsole console_;
};

// Resolves the three services the hook needs from the factory's services,
// or answers "missing retargeting_service", "missing
// capture_control_service" or "missing capture_interaction_service".
using TerminalServiceResolver =
    std::function<std::expected<TerminalHookServices, std::string>(const FactoryServices& services)>;

// The services the "glove-terminal" registration declares, in order:
// retargeting_service, capture_control_service, capture_interaction_service,
// each "default".
[[nodiscard]] std::vector<ServiceDescriptor> terminal_hook_services();

// Each service in the order above, resolved when it is declared and listed
// exactly once under "default"; the first that is not is missing.
[[nodiscard]] std::expected<TerminalHookServices, std::string> resolve_terminal_services(
    const FactoryServices& services);

// The "glove-terminal" before-execute factory: reads the calibration
// interaction mode of the "algorithms" section (absent: auto_terminal),
// resolves the services and builds the one hook of the glove sources of the
// device catalog, in catalog order.
[[nodiscard]] BeforeExecuteFactory terminal_hook_factory(
    TerminalServiceResolver resolve = resolve_terminal_services, TerminalConsole console = {});

}  // namespace movra::terminal
