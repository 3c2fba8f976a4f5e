/*
 * Shows a blocking run's progress on the console and takes the operator's answers there. The
 * factory reads the configuration and resolves the services once, and the hook it builds decides
 * at each install whether to take part. Installing claims the prompt, creates inactive
 * subscriptions, seeds a shared record from the newest samples, starts the driver from that
 * record, and then activates and replays. Callbacks and replay go through the same sequence test
 * under the record's lock, so a sample that arrives by both ways is handed over once. The session
 * that install returns owns the subscriptions, the driver and the prompt claim until the run ends.
 */
#include "terminal/hook/terminal_hook.hpp"

#include <atomic>

#include "algorithms/keys/keys.hpp"
#include "algorithms/topics/progress_topics.hpp"
#include "core/models/device_catalog.hpp"
#include "core/observability/diagnostics/diagnostics_hub.hpp"
#include "core/registry/kinds.hpp"

namespace movra::terminal {

namespace {

constexpr std::string_view kStatePoisoned = "terminal hook state lock poisoned";
constexpr std::string_view kPromptLabel = "terminal";

// Decides whether a sample is worth passing to the driver. A sample that differs in other members
// is still recorded, but it causes no update.
bool capture_changed(const algorithms::CaptureProgress& a, const algorithms::CaptureProgress& b) {
  return a.session_id() != b.session_id() || a.session_state() != b.session_state() ||
         a.failure() != b.failure() || a.stage() != b.stage();
}

BeforeExecuteError refusal(std::string text) {
  return BeforeExecuteError(BeforeExecuteError::Message{std::move(text)});
}

// The one "default" registration of K among the declared services, or none.
template <class K>
std::optional<typename K::Value> declared_default(const FactoryServices& services) {
  // A failed lookup and an empty result both become nullopt, so callers report either one as a
  // missing service.
  auto found = services.service<K>("default");
  if (!found || !*found) return std::nullopt;
  return std::move(**found);
}

// The retargeting service's route keys as routes; a key whose source text
// is not a source id names no glove source and cannot be drawn.
std::vector<Route> routes_of(RetargetingService& retargeting, std::span<const SourceId> sources) {
  std::vector<Route> routes;
  for (algorithms::RouteKey& key : retargeting.routes_for_sources(sources)) {
    auto source = SourceId::create(key.source);
    if (!source) continue;
    routes.push_back(Route{std::move(*source), std::move(key.target)});
  }
  return routes;
}

}  // namespace

// When the worker and the ending session call this together, the exchange under the lock gives the
// handle to one of them and the other finds nothing.
void complete_prompt_claim(TerminalPromptClaim& claim) noexcept {
  std::optional<algorithms::CapturePromptHandle> prompt;
  {
    // A poisoned lock is taken all the same: this function is noexcept and has no way to report
    // it, and the prompt would otherwise stay pending.
    auto held = claim.lock_ignoring_poison();
    // A plain move would leave the optional engaged with a moved-from handle, and the next caller
    // would complete it again. The exchange leaves it empty.
    prompt = std::exchange(*held, std::nullopt);
  }
  // Outside the lock: completing tells the service's listeners, which emit.
  if (prompt) prompt->complete();
}

// Each step empties its member, so an explicit release followed by the destructor does the work
// once. The subscriptions go first so that no new values head for a driver being stopped, and the
// prompt goes last so that nobody else can claim the console while the driver still uses it.
void TerminalSession::release() {
  for (auto& subscription : subscriptions_) (void)subscription.unsubscribe();
  subscriptions_.clear();
  if (driver_) {
    (void)driver_->stop();
    driver_.reset();
  }
  // The claim may already be empty if the driver handed captures over earlier; completing it again
  // does nothing.
  if (prompt_) {
    complete_prompt_claim(*prompt_);
    prompt_.reset();
  }
}

TerminalHook::TerminalHook(std::vector<SourceId> sources, TerminalHookServices services,
                           std::shared_ptr<TopicBuffer> topics, DiagnosticsHubHandle diagnostics,
                           bool enabled, TerminalConsole console)
    : sources_(std::move(sources)),
      services_(std::move(services)),
      topics_(std::move(topics)),
      diagnostics_(std::move(diagnostics)),
      enabled_(enabled),
      console_(std::move(console)) {}

void TerminalHook::on_capture_progress(TerminalHookState& state, const SourceId& source,
                                       const SharedTopicSample<algorithms::CaptureProgress>& sample) {
  std::optional<TerminalProgressHandle> handle;
  bool changed = false;
  {
    auto records = state.lock(kStatePoisoned);
    // A source seen for the first time gets the value 0 here, so any sequence from 1 upward counts
    // as newer.
    std::uint64_t& last = records->capture_sequences[source];
    // With last at 5, samples 4 and 5 are refused and 6 passes. While there is no handle yet, last
    // is left as it was, so the same sample can still be delivered by a later call.
    if (sample->topic_sequence <= last || !records->handle) return;
    last = sample->topic_sequence;
    const auto before = records->last_capture.find(source);
    // Has to be worked out before the insert below, which overwrites the value that before points
    // to.
    changed = before == records->last_capture.end() || capture_changed(before->second, *sample->value);
    records->last_capture.insert_or_assign(source, *sample->value);
    // The handle is copied so that the driver can be called after the lock is released and does
    // not hold up other callbacks.
    handle = records->handle;
  }
  if (changed) (void)handle->update_capture(sample->topic_sequence, *sample->value);
}

// Works as the capture callback does, but keeps the job view of the progress and compares its
// session id and job. The driver still receives the full progress, not the view.
void TerminalHook::on_calibration_progress(TerminalHookState& state, const Route& route,
                                           const SharedTopicSample<algorithms::CalibrationProgress>& sample) {
  std::optional<TerminalProgressHandle> handle;
  bool changed = false;
  {
    auto records = state.lock(kStatePoisoned);
    std::uint64_t& last = records->calibration_sequences[route];
    if (sample->topic_sequence <= last || !records->handle) return;
    last = sample->topic_sequence;
    auto view = CalibrationJobView::from_progress(*sample->value);
    const auto before = records->last_calibration.find(route);
    // The view is moved into the map just below, so the comparison must come first.
    changed = before == records->last_calibration.end() || before->second.session_id != view.session_id ||
              before->second.job != view.job;
    records->last_calibration.insert_or_assign(route, std::move(view));
    handle = records->handle;
  }
  if (changed) (void)handle->update_calibration(sample->topic_sequence, *sample->value);
}

// Extracting removes the values, so a second call answers nullopt for every source and route. The
// sources and routes come back in the order given, with an empty entry where nothing was seeded.
std::pair<std::vector<std::pair<SourceId, std::optional<algorithms::CaptureProgress>>>,
          std::vector<std::pair<Route, std::optional<algorithms::CalibrationProgress>>>>
TerminalHook::retained_progress(TerminalHookState& state, std::span<const SourceId> sources,
                                std::span<const Route> routes) {
  // One lock covers both lists, so no callback can change the records between them.
  auto records = state.lock(kStatePoisoned);
  std::vector<std::pair<SourceId, std::optional<algorithms::CaptureProgress>>> captures;
  for (const SourceId& source : sources) {
    std::optional<algorithms::CaptureProgress> value;
    if (auto node = records->initial_capture.extract(source)) value = std::move(node.mapped());
    captures.emplace_back(source, std::move(value));
  }
  std::vector<std::pair<Route, std::optional<algorithms::CalibrationProgress>>> calibrations;
  for (const Route& route : routes) {
    std::optional<algorithms::CalibrationProgress> value;
    if (auto node = records->initial_calibration.extract(route)) value = std::move(node.mapped());
    calibrations.emplace_back(route, std::move(value));
  }
  return {std::move(captures), std::move(calibrations)};
}

// A null guard means the hook stays out and the run goes on without it; an error means it had
// claimed the prompt and then failed. Conditions checked before the claim lead to null, failures
// after it to an error.
std::expected<std::unique_ptr<BeforeExecuteGuard>, BeforeExecuteError> TerminalHook::install(
    const BeforeExecuteRunContext& context) {
  using algorithms::CalibrationProgress;
  using algorithms::CaptureProgress;
  // Only a blocking run of an enabled hook looks at the console.
  if (context.mode != RunnerKind::Foreground || !enabled_ || !is_interactive_console(console_.context))
    return nullptr;
  // An instance assembled with empty service handles has nothing to draw.
  if (!services_.retargeting || !services_.control || !services_.interaction) return nullptr;
  // The run's glove sources in the hook's order, and their routes.
  std::vector<SourceId> run_sources;
  // The outer loop sets the order and the break drops duplicates: a hook with A, B and a run with
  // B, A, B give A, B.
  for (const SourceId& source : sources_) {
    for (const SourceId& wanted : context.sources) {
      if (wanted == source) {
        run_sources.push_back(source);
        break;
      }
    }
  }
  const std::vector<Route> routes = routes_of(*services_.retargeting, run_sources);
  if (routes.empty()) return nullptr;
  // Take the capture interaction, unless another party holds it.
  auto posted = services_.interaction->post_prompt(std::string(kPromptLabel));
  // A prompt that cannot be posted is no error for the run; the hook just stays out.
  if (!posted) return nullptr;
  // Shared because both the driver's hand-over and the session complete it, and either may come
  // first.
  auto prompt = std::make_shared<TerminalPromptClaim>(std::move(*posted));
  // From here on a failure drops the pending subscriptions and completes the
  // prompt (the members' destruction does both).
  auto state = std::make_shared<TerminalHookState>();
  // Declared after the prompt, so on an early return the subscriptions are destroyed before it.
  std::vector<SubscriptionHandle> subscriptions;
  std::vector<std::shared_ptr<TopicSlot<CaptureProgress>>> capture_slots;
  std::vector<std::shared_ptr<TopicSlot<CalibrationProgress>>> calibration_slots;
  // Pending subscriptions, sources first, then routes.
  for (const SourceId& source : run_sources) {
    auto slot = topics_->slot<CaptureProgress>(Topic::source(source, algorithms::capture_progress_key));
    if (!slot)
      return std::unexpected(refusal("failed to store runtime operation: " + slot.error().message()));
    // The callback owns a share of the state and a copy of the source, because it runs on after
    // install has returned. It stays silent until activated below.
    subscriptions.push_back(
        (*slot)->subscribe(diagnostics_, DeliveryPolicy::latest_only(),
                           SubscriberCallbacks<CaptureProgress>::create(
                               [state, source](SharedTopicSample<CaptureProgress> sample) {
                                 on_capture_progress(*state, source, sample);
                               })));
    // Kept at the same index as its source; the seeding and the replay below rely on that.
    capture_slots.push_back(std::move(*slot));
  }
  for (const Route& route : routes) {
    auto slot = topics_->slot<CalibrationProgress>(
        Topic::route(route.source, route.target, algorithms::calibration_state_key));
    if (!slot)
      return std::unexpected(refusal("failed to store runtime operation: " + slot.error().message()));
    subscriptions.push_back(
        (*slot)->subscribe(diagnostics_, DeliveryPolicy::latest_only(),
                           SubscriberCallbacks<CalibrationProgress>::create(
                               [state, route](SharedTopicSample<CalibrationProgress> sample) {
                                 on_calibration_progress(*state, route, sample);
                               })));
    calibration_slots.push_back(std::move(*slot));
  }
  // Seed from each slot's newest sample.
  for (std::size_t i = 0; i < run_sources.size(); ++i) {
    const auto sample = capture_slots[i]->latest();
    // A slot without a sample leaves no record, and its snapshot entry becomes nullopt.
    if (!sample) continue;
    auto records = state->lock(kStatePoisoned);
    std::uint64_t& last = records->capture_sequences[run_sources[i]];
    if (sample->topic_sequence > last) {
      last = sample->topic_sequence;
      // Stored twice on purpose: last_capture stays as the value later samples are compared with,
      // while initial_capture is taken out for the driver's snapshot.
      records->last_capture.insert_or_assign(run_sources[i], *sample->value);
      records->initial_capture.insert_or_assign(run_sources[i], *sample->value);
    }
  }
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const auto sample = calibration_slots[i]->latest();
    if (!sample) continue;
    auto records = state->lock(kStatePoisoned);
    std::uint64_t& last = records->calibration_sequences[routes[i]];
    if (sample->topic_sequence > last) {
      last = sample->topic_sequence;
      // The view is for later comparisons, the full progress below for the snapshot.
      records->last_calibration.insert_or_assign(routes[i],
                                                 CalibrationJobView::from_progress(*sample->value));
      records->initial_calibration.insert_or_assign(routes[i], *sample->value);
    }
  }
  // The snapshot the driver starts from.
  auto [capture_snapshot, calibration_snapshot] = retained_progress(*state, run_sources, routes);
  // The run's cancellation reaches the driver through its own flag.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // The callback shares ownership of the flag, so a cancellation that arrives after the session is
  // gone still writes to live memory.
  context.cancellation->register_callback([cancelled] { cancelled->store(true, std::memory_order_release); });
  // The driver, from that snapshot.
  TerminalProgressStart start;
  // Copied, not moved, because the replay after the start walks the same sources and routes again.
  start.sources = run_sources;
  start.routes = routes;
  start.capture_snapshot = std::move(capture_snapshot);
  start.calibration_snapshot = std::move(calibration_snapshot);
  start.console = console_.context;
  start.output = console_.output;
  start.control = services_.control;
  start.cancelled = cancelled;
  start.hand_over = [prompt] { complete_prompt_claim(*prompt); };
  auto driver = TerminalProgressDriver::start(std::move(start));
  // The console passed the look above, so a failure here is reported as a refusal and not as a
  // silent null.
  if (!driver) return std::unexpected(refusal(driver.error().message()));
  // The callbacks may hand values over from now on.
  state->lock(kStatePoisoned)->handle = driver->handle();
  // Activate, sources first.
  for (auto& subscription : subscriptions) subscription.activate();
  // Replay what was published between the seeding and the activation;
  // what the seeding recorded is ignored by the sequence test.
  for (std::size_t i = 0; i < run_sources.size(); ++i) {
    // With 3 seeded and 4 published before the activation, 4 is handed over here. If nothing new
    // came, the newest is still 3 and is refused.
    if (const auto sample = capture_slots[i]->latest()) on_capture_progress(*state, run_sources[i], sample);
  }
  for (std::size_t i = 0; i < routes.size(); ++i) {
    if (const auto sample = calibration_slots[i]->latest())
      on_calibration_progress(*state, routes[i], sample);
  }
  return std::make_unique<TerminalSession>(std::move(subscriptions), std::move(*driver), std::move(prompt));
}

// Has to list each kind that resolve_terminal_services asks for, since a service that is
// registered but not declared counts as missing.
std::vector<ServiceDescriptor> terminal_hook_services() {
  return {ServiceDescriptor::of<RetargetingServiceKind>("default"),
          ServiceDescriptor::of<CaptureControlServiceKind>("default"),
          ServiceDescriptor::of<CaptureInteractionServiceKind>("default")};
}

// Stops at the first service it cannot get, so the error names the earliest one even when several
// are absent; what was resolved until then is discarded.
std::expected<TerminalHookServices, std::string> resolve_terminal_services(const FactoryServices& services) {
  TerminalHookServices resolved;
  auto retargeting = declared_default<RetargetingServiceKind>(services);
  if (!retargeting) return std::unexpected(std::string("missing retargeting_service"));
  resolved.retargeting = std::move(*retargeting);
  auto control = declared_default<CaptureControlServiceKind>(services);
  if (!control) return std::unexpected(std::string("missing capture_control_service"));
  resolved.control = std::move(*control);
  auto interaction = declared_default<CaptureInteractionServiceKind>(services);
  if (!interaction) return std::unexpected(std::string("missing capture_interaction_service"));
  resolved.interaction = std::move(*interaction);
  return resolved;
}

BeforeExecuteFactory terminal_hook_factory(TerminalServiceResolver resolve, TerminalConsole console) {
  // The closure owns the resolver and the console, so it can be called repeatedly; each hook gets
  // its own copy of the console.
  return [resolve = std::move(resolve), console = std::move(console)](const BeforeExecuteContext& context)
             -> std::expected<std::vector<std::shared_ptr<BeforeExecuteHook>>, std::string> {
    algorithms::CalibrationConfig calibration;
    if (const json::Value* section = context.config.extension("algorithms")) {
      // A section that is present but cannot be read fails the factory; the defaults apply when
      // the section is absent.
      auto read = algorithms::AlgorithmsConfig::read_members(*section);
      if (!read) return std::unexpected(read.error());
      calibration = read->calibration;
    }
    const bool enabled = calibration.interaction == algorithms::CalibrationInteractionMode::AutoTerminal;
    // Resolved even when the mode leaves the hook disabled, so a missing service is an error in
    // external mode too.
    auto services = resolve(context.services);
    if (!services) return std::unexpected(services.error());
    std::vector<SourceId> sources;
    for (const DeviceCatalogSource& entry : context.device_catalog) {
      if (entry.type != "glove") continue;
      // A glove entry whose id is not a valid source id is skipped without an error.
      if (auto source = SourceId::create(entry.source_id)) sources.push_back(std::move(*source));
    }
    std::vector<std::shared_ptr<BeforeExecuteHook>> hooks;
    // The hook is made even when disabled or without glove sources; install then answers null.
    hooks.push_back(std::make_shared<TerminalHook>(std::move(sources), std::move(*services),
                                                   context.topic_buffer, context.diagnostics.handle(),
                                                   enabled, console));
    return hooks;
  };
}

}  // namespace movra::terminal
