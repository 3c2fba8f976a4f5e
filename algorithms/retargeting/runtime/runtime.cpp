#include "algorithms/retargeting/runtime/runtime.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "algorithms/retargeting/runtime/pending_failures.hpp"
#include "core/text/debug_quote.hpp"
#include "core/topic_pubsub/topic_buffer.hpp"
#include "platform/invariant.hpp"

namespace movra::algorithms {
namespace {

bool is_skeleton_target(const TargetId& target) { return !is_configured_route_target(target); }

std::string route_text(std::string_view source, const TargetId& target) {
  return bounded_escaped(source) + " -> " + bounded_escaped(target.text());
}

// The capture payload digests of the stages' records, in stage order.
std::vector<std::string> stage_record_digests(const RouteLifecycle& lifecycle) {
  std::vector<std::string> digests;
  for (const RouteStage& stage : lifecycle.stages()) {
    if (stage.applied && stage.applied->record.capture_payload_sha256) {
      digests.push_back(*stage.applied->record.capture_payload_sha256);
    }
  }
  return digests;
}

// A route as construction prepares it, before its worker starts.
struct PreparedRoute {
  SourceId source;
  TargetId target;
  std::optional<RouteLifecycle> lifecycle;
  RetargetingChain chain;
  CalibrationReadinessState readiness = CalibrationReadinessState::NotRequired;
  bool enabled = true;
};

// The progress topics see each capture progress through the sessions' sink.
class CaptureTopicSink final : public CaptureProgressSink {
 public:
  explicit CaptureTopicSink(std::shared_ptr<const CaptureProgressTopic> topic) : topic_(std::move(topic)) {}
  void publish(CaptureProgress value) override { topic_->publish(std::move(value)); }

 private:
  std::shared_ptr<const CaptureProgressTopic> topic_;
};

std::expected<PreparedRoute, std::string> prepare_route(const RetargetingBinding& binding,
                                                        const CalibrationContext& context) {
  auto source = SourceId::create(binding.source);
  if (!source) {
    return std::unexpected("retargeting binding source is not a source id: " + binding.source);
  }
  PreparedRoute route{*source,
                      binding.target,
                      std::nullopt,
                      AwaitingCalibrationChain{},
                      CalibrationReadinessState::NeedsCalibration,
                      !is_skeleton_target(binding.target)};
  if (binding.pass_through) {
    route.chain = PassThroughChain{};
    route.readiness = CalibrationReadinessState::NotRequired;
    return route;
  }
  const std::string name = route_text(binding.source, binding.target);
  const ConfiguredCalibrationRoute* entry =
      context.registry->calibration_route(binding.source, binding.target);
  if (entry == nullptr) {
    return std::unexpected("retargeting binding " + name + " has no configured calibration route");
  }
  if (!binding.capabilities) {
    return std::unexpected("retargeting binding " + name + " has no resolved package capability");
  }
  const BindingCalibrationKind kind = kind_of_calibration(binding.calibration);
  if (kind == BindingCalibrationKind::Unbound) {
    return std::unexpected("retargeting binding " + name + " has no calibration state");
  }
  const PackageCapabilities& capabilities = *binding.capabilities;
  auto required = capabilities.package->required_calibration_artifact(
      AlgorithmSelection{capabilities.retargeting.id, capabilities.retargeting.version});
  if (!required) {
    return std::unexpected(std::move(required.error().message));
  }

  RouteStage stage;
  stage.manifest = capabilities.retargeting;
  stage.package = capabilities.package;
  stage.set_bone_configuration(entry->bone_configuration);
  switch (kind) {
    case BindingCalibrationKind::NotRequired:
      break;
    case BindingCalibrationKind::Stored: {
      stage.calibration = entry->package.calibration;
      stage.required_artifact = *required;
      CalibrationRecord record = std::get<BindingStored>(binding.calibration).record;
      std::optional<std::filesystem::path> path;
      {
        auto store = context.calibration_store->lock(kCalibrationStoreLockPoisoned);
        if (auto found = store->record_file_path(record)) {
          path = std::move(*found);
        }
      }
      stage.applied = AppliedCalibration{std::move(record), std::move(path)};
      break;
    }
    case BindingCalibrationKind::Missing:
      stage.calibration = std::get<BindingMissing>(binding.calibration).manifest;
      stage.required_artifact = *required;
      break;
    case BindingCalibrationKind::Incompatible:
      stage.calibration = std::get<BindingIncompatible>(binding.calibration).manifest;
      stage.required_artifact = *required;
      break;
    case BindingCalibrationKind::Unbound:
      break;
  }
  std::vector<RouteStage> stages;
  stages.push_back(std::move(stage));
  route.lifecycle = RouteLifecycle::create(
      route.source, route.target, std::move(stages), context.calibration_store, context.operator_id,
      RouteLifecycleForce{context.capture_force, context.calibration_force});
  if (kind == BindingCalibrationKind::NotRequired) {
    route.readiness = CalibrationReadinessState::NotRequired;
  } else {
    const bool pending =
        std::ranges::any_of(route.lifecycle->stages(), [](const RouteStage& s) { return s.pending(); });
    route.readiness =
        pending ? CalibrationReadinessState::NeedsCalibration : CalibrationReadinessState::Ready;
  }
  return route;
}

}  // namespace

struct RetargetingRuntime::RouteSlot {
  std::shared_ptr<RouteWorker> worker;
  platform::Thread thread;
  // The runtime's own switch of the route: false only for a built-in
  // skeleton route until activate_builtin_skeleton, then true for good.
  std::atomic<bool> enabled{true};
};

RetargetingRuntime::RetargetingRuntime(CalibrationContext context, CaptureStore capture_store)
    : context_(std::move(context)), capture_store_(std::move(capture_store)) {}

std::expected<std::shared_ptr<RetargetingRuntime>, std::string> RetargetingRuntime::create(
    std::vector<RetargetingBinding> bindings, CalibrationStore calibration_store,
    RetargetingRuntimeConfig config) {
  CalibrationContext context;
  context.calibration_store =
      std::make_shared<platform::Mutex<CalibrationStore>>(std::in_place, std::move(calibration_store));
  context.registry = std::move(config.registry);
  context.operator_id = std::move(config.operator_id);
  context.capture_force = config.capture_force;
  context.calibration_force = config.calibration_force;
  if (!context.registry) {
    // A runtime built without a registry has no calibration routes.
    auto empty = AlgorithmRegistry::create(ResolvedBindings{});
    if (!empty) return std::unexpected(std::move(empty.error()));
    context.registry = std::move(*empty);
  }

  std::vector<ProgressRoute> progress_routes;
  progress_routes.reserve(bindings.size());
  for (const RetargetingBinding& binding : bindings) {
    auto source = SourceId::create(binding.source);
    if (!source) {
      return std::unexpected("retargeting binding source is not a source id: " + binding.source);
    }
    progress_routes.push_back(ProgressRoute{std::move(*source), binding.target});
  }
  auto capture_topic =
      register_capture_progress_topics(config.topic_buffer, config.recorder, progress_routes);
  if (!capture_topic) {
    return std::unexpected(std::move(capture_topic.error()));
  }
  auto calibration_topic =
      register_calibration_progress_topics(config.topic_buffer, config.recorder, std::move(progress_routes));
  if (!calibration_topic) {
    return std::unexpected(std::move(calibration_topic.error()));
  }
  context.capture_progress = *capture_topic;
  context.calibration_progress = *calibration_topic;
  context.capture_sessions = std::make_shared<CaptureSessionCoordinator>(
      config.capture_store, std::make_shared<CaptureTopicSink>(*capture_topic));
  context.owner =
      std::make_shared<platform::Mutex<OrchestrationOwner>>(std::in_place, OrchestrationOwner::Unclaimed);

  // Every failure up to here happens before any thread starts.
  std::vector<PreparedRoute> prepared;
  prepared.reserve(bindings.size());
  for (const RetargetingBinding& binding : bindings) {
    auto route = prepare_route(binding, context);
    if (!route) {
      return std::unexpected(std::move(route.error()));
    }
    prepared.push_back(std::move(*route));
  }

  std::shared_ptr<RetargetingRuntime> runtime(
      new RetargetingRuntime(std::move(context), std::move(config.capture_store)));
  // From here on a failure stops what was started before it is returned:
  // a thread left running would outlive the state it serves.
  struct Remembered {
    SourceId source;
    OrchestratorRoute route;
  };
  std::vector<Remembered> remembered;
  remembered.reserve(prepared.size());
  for (PreparedRoute& route : prepared) {
    auto spawned = RouteWorker::spawn(route.source, route.target, std::move(route.chain), route.readiness);
    if (!spawned) {
      runtime->stop_all();
      return std::unexpected(std::move(spawned.error()));
    }
    if (route.lifecycle) {
      spawned->worker->set_capture_payload_hashes(stage_record_digests(*route.lifecycle));
    }
    auto slot = std::make_unique<RouteSlot>();
    slot->worker = spawned->worker;
    slot->thread = std::move(spawned->thread);
    slot->enabled.store(route.enabled);
    runtime->table_.push_back(route_table_entry(slot->worker));
    runtime->routes_.push_back(std::move(slot));
    remembered.push_back(Remembered{route.source, OrchestratorRoute{route.target, std::move(route.lifecycle),
                                                                    spawned->worker, route.enabled}});
  }

  if (config.orchestrators) {
    std::vector<SourceId> sources;
    for (const Remembered& r : remembered) {
      if (std::ranges::find(sources, r.source) == sources.end()) {
        sources.push_back(r.source);
      }
    }
    for (const SourceId& source : sources) {
      std::vector<OrchestratorRoute> group;
      for (Remembered& r : remembered) {
        if (r.source == source) {
          group.push_back(r.route);
        }
      }
      auto orchestrator = config.orchestrators(source, std::move(group), runtime->context_);
      if (!orchestrator) {
        runtime->stop_all();
        return std::unexpected(std::move(orchestrator.error()));
      }
      runtime->orchestrators_.push_back(SourceOrchestrator{source.text(), std::move(*orchestrator)});
    }
  }
  return runtime;
}

RetargetingRuntime::~RetargetingRuntime() { stop_all(); }

void RetargetingRuntime::stop_all() noexcept {
  for (SourceOrchestrator& entry : orchestrators_) {
    try {
      entry.orchestrator->shutdown();
    } catch (...) {
      // A failed shutdown must not keep the workers from being joined.
    }
  }
  for (auto& slot : routes_) {
    try {
      slot->worker->deactivate();
      slot->worker->disable();
    } catch (...) {
      // A poisoned route lock: the thread is joined all the same below once
      // it sees the worker gone.
    }
  }
  for (auto& slot : routes_) {
    if (!slot->thread.joinable()) {
      continue;
    }
    try {
      slot->thread.join();
    } catch (...) {
      // A thread that ended by failing is ignored.
    }
  }
}

std::shared_ptr<AutomaticCalibrationOrchestratorInterface> RetargetingRuntime::orchestrator(
    std::string_view source) const {
  for (const SourceOrchestrator& entry : orchestrators_) {
    if (entry.source == source) {
      return entry.orchestrator;
    }
  }
  return nullptr;
}

void RetargetingRuntime::activate_source(const SourceId& source) {
  std::uint64_t generation = 0;
  {
    auto counters = generation_counters_.lock(kSourceGenerationCounterLockPoisoned);
    generation = ++(*counters)[source.text()];
  }
  bool was_active = false;
  {
    auto active = active_generations_.lock(kActiveSourceGenerationLockPoisoned);
    auto [position, inserted] = active->insert_or_assign(source.text(), generation);
    (void)position;
    was_active = !inserted;
  }
  for (auto& slot : routes_) {
    if (!slot->enabled.load() || slot->worker->source() != source) {
      continue;
    }
    // A worker still active at the previous generation would keep it, and
    // every host activation and automatic commit at the new one would find
    // it stale: move it to the new generation.
    if (was_active) {
      slot->worker->deactivate();
    }
    slot->worker->activate(generation);
  }
  if (auto found = orchestrator(source.text())) {
    found->on_new_generation(generation);
  }
}

void RetargetingRuntime::deactivate_source(const SourceId& source) {
  if (auto found = orchestrator(source.text())) {
    found->stop_source();
  }
  {
    auto active = active_generations_.lock(kActiveSourceGenerationLockPoisoned);
    active->erase(source.text());
  }
  for (auto& slot : routes_) {
    if (slot->enabled.load() && slot->worker->source() == source) {
      slot->worker->deactivate();
    }
  }
}

std::expected<TargetId, std::string> RetargetingRuntime::activate_builtin_skeleton(const SourceId& source) {
  for (const UnavailableSkeletonRoute& unavailable : context_.registry->unavailable_skeleton_routes()) {
    if (unavailable.source != source.text() || !is_skeleton_target(unavailable.target)) {
      continue;
    }
    std::string message = "built-in skeleton route " + route_text(unavailable.source, unavailable.target) +
                          " is unavailable: " + unavailable.reason;
    {
      auto failures = skeleton_failures_.lock(kSkeletonActivationFailureLockPoisoned);
      put_route_failure(*failures,
                        RouteOutputFailed{std::nullopt, unavailable.source, unavailable.target, message});
      queued_failures_.store(failures->size(), std::memory_order_release);
    }
    return std::unexpected(std::move(message));
  }
  for (auto& slot : routes_) {
    if (slot->worker->source() != source || !is_skeleton_target(slot->worker->target())) {
      continue;
    }
    // A route already on costs one read. Two callers may both read it off:
    // the compare-exchange lets only the one that switched it on activate
    // it and tell the orchestrator.
    bool expected = slot->enabled.load();
    if (skeleton_claim_hook_) {
      skeleton_claim_hook_();
    }
    if (!expected && slot->enabled.compare_exchange_strong(expected, true)) {
      const std::optional<std::uint64_t> generation = active_source_generation(source);
      if (generation) {
        slot->worker->activate(*generation);
      }
      if (auto found = orchestrator(source.text())) {
        found->on_builtin_skeleton_activated(slot->worker->target(), generation);
      }
    }
    return slot->worker->target();
  }
  return std::unexpected("built-in skeleton route is unavailable for source " +
                         bounded_escaped(source.text()));
}

void RetargetingRuntime::submit_frame(const SourceId& source, json::Value payload, double timestamp) {
  if (auto found = orchestrator(source.text())) {
    found->on_frame();
  }
  // Each route gets its own copy; the last one gets the payload itself, so
  // no copy is made beyond one per route. The routes whose threads sleep are
  // woken once all have their frame, with one wake from this thread: the
  // woken threads wake the others.
  thread_local std::vector<RouteWorker*> sleepers;
  sleepers.clear();
  RouteWorker* previous = nullptr;
  for (auto& slot : routes_) {
    if (slot->enabled.load() && slot->worker->source() == source) {
      if (previous != nullptr && previous->submit_deferring_wake(payload, timestamp)) {
        sleepers.push_back(previous);
      }
      previous = slot->worker.get();
    }
  }
  if (previous != nullptr && previous->submit_deferring_wake(std::move(payload), timestamp)) {
    sleepers.push_back(previous);
  }
  RouteWorker::wake_sleepers(sleepers);
}

std::vector<RouteOutput> RetargetingRuntime::take_results(const SourceId& source) {
  std::vector<RouteOutput> results;
  // Failures are rare: an empty queue is not locked.
  if (queued_failures_.load(std::memory_order_acquire) != 0) {
    auto failures = skeleton_failures_.lock(kSkeletonActivationFailureLockPoisoned);
    take_route_failures(*failures, source.text(), results);
    queued_failures_.store(failures->size(), std::memory_order_release);
  }
  for (auto& slot : routes_) {
    if (slot->enabled.load() && slot->worker->source() == source) {
      slot->worker->take_results_into(results);
    }
  }
  return results;
}

std::vector<RouteCallChange> RetargetingRuntime::take_call_changes(const SourceId& source, double now) {
  std::vector<RouteCallChange> changes;
  for (auto& slot : routes_) {
    if (slot->worker->source() != source) continue;
    for (NativeCallChange& change : slot->worker->native_calls().poll(now)) {
      changes.push_back(RouteCallChange{slot->worker->target(), std::move(change)});
    }
  }
  return changes;
}

std::shared_ptr<NativeCallWatch> RetargetingRuntime::native_calls(std::string_view source,
                                                                  const TargetId& target) const {
  for (const auto& slot : routes_) {
    if (slot->worker->source().text() == source && slot->worker->target() == target) {
      return std::shared_ptr<NativeCallWatch>(slot->worker, &slot->worker->native_calls());
    }
  }
  return nullptr;
}

void RetargetingRuntime::keep_calibration_events(std::string_view source, const TargetId& target) const {
  for (const auto& slot : routes_) {
    if (slot->worker->source().text() == source && slot->worker->target() == target) {
      slot->worker->keep_calibration_events();
    }
  }
}

std::optional<std::uint64_t> RetargetingRuntime::active_source_generation(const SourceId& source) {
  auto active = active_generations_.lock(kActiveSourceGenerationLockPoisoned);
  const auto found = active->find(source.text());
  if (found == active->end()) {
    return std::nullopt;
  }
  return found->second;
}

std::expected<void, std::string> RetargetingRuntime::activate_calibration(
    CalibrationRecord record, std::uint64_t generation, const ConfiguredCalibrationRoute& job_route) {
  if (record.source.text() != job_route.source || record.target != job_route.target) {
    return std::unexpected("calibration record does not match the retained route binding");
  }
  RouteSlot* route = nullptr;
  for (auto& slot : routes_) {
    if (slot->worker->source() == record.source && slot->worker->target() == record.target) {
      route = slot.get();
      break;
    }
  }
  if (route == nullptr) {
    return std::unexpected("calibration route " + route_text(record.source.text(), record.target) +
                           " is not configured");
  }
  if (!route->worker->is_current(generation)) {
    return std::unexpected("calibration source generation is no longer active");
  }
  const ResolvedNativePackage& package = job_route.package;
  if (record.package_id.value_or("") != package.package_id() ||
      record.package_version.value_or("") != package.version_text()) {
    return std::unexpected("calibration record does not match the resolved package");
  }
  auto required = package.package->required_calibration_artifact(
      AlgorithmSelection{record.retargeting_algorithm_id, record.retargeting_algorithm_version});
  if (!required) {
    return std::unexpected(std::move(required.error().message));
  }
  RouteStage stage;
  stage.manifest = package.retargeting;
  stage.calibration = package.calibration;
  stage.required_artifact = *required;
  stage.package = package.package;
  stage.set_bone_configuration(job_route.bone_configuration);
  std::vector<RouteStage> stages;
  stages.push_back(std::move(stage));
  RouteLifecycle lifecycle = RouteLifecycle::create(
      record.source, record.target, std::move(stages), context_.calibration_store, context_.operator_id,
      RouteLifecycleForce{context_.capture_force, context_.calibration_force});
  if (auto applied = lifecycle.apply_record(std::move(record)); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  auto chain = lifecycle.create_retargeting_chain();
  if (!chain) {
    return std::unexpected(std::move(chain.error()));
  }
  if (std::holds_alternative<RouteNotReady>(*chain)) {
    return std::unexpected("calibration route is not ready to activate");
  }
  if (!route->worker->commit_chain(std::move(std::get<RetargetingStages>(*chain)), generation)) {
    return std::unexpected("calibration source generation changed before activation");
  }
  route->worker->set_capture_payload_hashes(stage_record_digests(lifecycle));
  route->worker->set_readiness(false);
  return {};
}

std::optional<CalibrationReadiness> RetargetingRuntime::calibration_readiness(const SourceId& source,
                                                                              const TargetId& target) {
  for (auto& slot : routes_) {
    if (!slot->enabled.load() || slot->worker->source() != source || slot->worker->target() != target) {
      continue;
    }
    CalibrationReadinessState state = slot->worker->readiness();
    if (state == CalibrationReadinessState::Ready) {
      for (const std::string& digest : slot->worker->capture_payload_hashes()) {
        auto held = capture_store_.contains_payload(digest);
        if (!held || !*held) {
          state = CalibrationReadinessState::NeedsCalibration;
          break;
        }
      }
    }
    return CalibrationReadiness{state, context_.operator_id};
  }
  return std::nullopt;
}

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

std::vector<TargetId> RetargetingRuntime::routes_for_source(std::string_view source) const {
  return algorithms::routes_for_source(table_, source);
}

std::vector<RouteKey> RetargetingRuntime::routes_for_sources(std::span<const std::string> sources) const {
  return algorithms::routes_for_sources(table_, sources);
}

}  // namespace movra::algorithms
