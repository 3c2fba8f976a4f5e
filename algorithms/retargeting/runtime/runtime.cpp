// The retargeting runtime's construction and teardown: each binding
// prepared into a route, the route workers started, an orchestrator per
// source, and the lookups of what construction built.
#include "algorithms/retargeting/runtime/runtime.hpp"

#include <algorithm>
#include <utility>

#include "algorithms/retargeting/runtime/route_slot.hpp"
#include "core/topic_pubsub/topic_buffer.hpp"

namespace movra::algorithms {

using runtime_detail::is_skeleton_target;
using runtime_detail::route_text;
using runtime_detail::stage_record_digests;

namespace {

// A route as construction prepares it, before its worker starts.
struct PreparedRoute {
  SourceId source;
  TargetId target;
  // Stays empty for a pass-through binding, which has no stages to calibrate; create tests it
  // before asking for digests.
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

// Turns one binding into a route without starting anything, so create can drop it freely on
// failure. The checks run from the binding outwards: source id, configured route, capabilities,
// calibration state, required artifact. The first that fails gives the error text.
std::expected<PreparedRoute, std::string> prepare_route(const RetargetingBinding& binding,
                                                        const CalibrationContext& context) {
  auto source = SourceId::create(binding.source);
  if (!source) {
    return std::unexpected("retargeting binding source is not a source id: " + binding.source);
  }
  // These are the values of a route still waiting for calibration. Only the pass-through branch
  // below replaces the chain; a route with stages keeps AwaitingCalibrationChain and gets its
  // readiness at the end.
  PreparedRoute route{*source,
                      binding.target,
                      std::nullopt,
                      AwaitingCalibrationChain{},
                      CalibrationReadinessState::NeedsCalibration,
                      !is_skeleton_target(binding.target)};
  // Leaves before the registry is asked, so a pass-through binding needs no configured calibration
  // route, capabilities or calibration state.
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
  // Asked for every kind, NotRequired included, so an error from the package ends construction
  // even where the artifact would not be used.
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
    // A stored calibration takes its manifest from the registry's entry, while Missing and
    // Incompatible carry their own manifest in the binding. Only this case fills stage.applied,
    // which is where the route's capture digests later come from.
    case BindingCalibrationKind::Stored: {
      stage.calibration = entry->package.calibration;
      stage.required_artifact = *required;
      CalibrationRecord record = std::get<BindingStored>(binding.calibration).record;
      std::optional<std::filesystem::path> path;
      {
        // The block ends the store lock before the lifecycle, which shares the same store, is
        // created. The path must be looked up before the record is moved into stage.applied. When
        // no path is found, the record is applied without one.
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
    // Already refused above, so this case is not reached; it only names the enumerator for the
    // switch.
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
    // Reads the stages the lifecycle now owns, since the local ones were moved away. A Stored
    // binding is therefore not assumed Ready: a single pending stage makes the whole route
    // NeedsCalibration.
    const bool pending =
        std::ranges::any_of(route.lifecycle->stages(), [](const RouteStage& s) { return s.pending(); });
    route.readiness =
        pending ? CalibrationReadinessState::NeedsCalibration : CalibrationReadinessState::Ready;
  }
  return route;
}

}  // namespace

RetargetingRuntime::RetargetingRuntime(CalibrationContext context, CaptureStore capture_store)
    : context_(std::move(context)), capture_store_(std::move(capture_store)) {}

// Builds in two phases: first the shared context, topics and prepared routes, then the worker
// threads and orchestrators. Bindings are handled in the order given, and that order becomes the
// order of the route table.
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
  // With this empty registry only pass-through bindings can be prepared; another kind of binding
  // fails for want of a calibration route.
  if (!context.registry) {
    // A runtime built without a registry has no calibration routes.
    auto empty = AlgorithmRegistry::create(ResolvedBindings{});
    if (!empty) return std::unexpected(std::move(empty.error()));
    context.registry = std::move(*empty);
  }

  std::vector<ProgressRoute> progress_routes;
  progress_routes.reserve(bindings.size());
  // All source ids are checked before the first topic is registered, so a bad id leaves the topic
  // buffer untouched.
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
  // The second registration may take progress_routes by move because the capture topics above have
  // already used them.
  auto calibration_topic =
      register_calibration_progress_topics(config.topic_buffer, config.recorder, std::move(progress_routes));
  if (!calibration_topic) {
    return std::unexpected(std::move(calibration_topic.error()));
  }
  context.capture_progress = *capture_topic;
  context.calibration_progress = *calibration_topic;
  // config.capture_store is passed without a move, as the runtime's constructor further down still
  // needs it.
  context.capture_sessions = std::make_shared<CaptureSessionCoordinator>(
      config.capture_store, std::make_shared<CaptureTopicSink>(*capture_topic));
  // Copies of the context share this cell through the pointer, so a claim made through one of them
  // is seen by the others.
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

  // The constructor is private, which rules out std::make_shared. The local context is moved from
  // here on, so later steps must use runtime->context_.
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
    // The digests must be read before the lifecycle is moved into remembered below.
    if (route.lifecycle) {
      spawned->worker->set_capture_payload_hashes(stage_record_digests(*route.lifecycle));
    }
    // A slot holds an atomic and cannot be moved, so it lives on the heap and keeps its address
    // while routes_ grows.
    auto slot = std::make_unique<RouteSlot>();
    slot->worker = spawned->worker;
    slot->thread = std::move(spawned->thread);
    slot->enabled.store(route.enabled);
    runtime->table_.push_back(route_table_entry(slot->worker));
    runtime->routes_.push_back(std::move(slot));
    // The orchestrator's route holds the worker weakly; the slot and the table entry are what keep
    // it alive.
    remembered.push_back(Remembered{route.source, OrchestratorRoute{route.target, std::move(route.lifecycle),
                                                                    spawned->worker, route.enabled}});
  }

  if (config.orchestrators) {
    std::vector<SourceId> sources;
    // Collects each source once, in order of first appearance. Routes with sources a, b, a give
    // the sources a, b; the group of a then holds the first and third routes.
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
        // Shuts down the orchestrators made for earlier sources as well as the workers, all of
        // which are running by now.
        runtime->stop_all();
        return std::unexpected(std::move(orchestrator.error()));
      }
      runtime->orchestrators_.push_back(SourceOrchestrator{source.text(), std::move(*orchestrator)});
    }
  }
  return runtime;
}

RetargetingRuntime::~RetargetingRuntime() { stop_all(); }

// Orchestrators go first, while the workers they may refer to still exist. Each step catches its
// own exceptions, because one leaving a noexcept function would end the process and would skip the
// remaining joins.
void RetargetingRuntime::stop_all() noexcept {
  for (SourceOrchestrator& entry : orchestrators_) {
    try {
      entry.orchestrator->shutdown();
    } catch (...) {
      // A failed shutdown must not keep the workers from being joined.
    }
  }
  // All workers are told to stop before the first join, so they wind down side by side instead of
  // one after another.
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
    // After a failed create the destructor runs this function again; threads joined the first time
    // are skipped here.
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

// Matches the exact source text. create adds one entry per distinct source, so the first match is
// the only one; without an orchestrator factory the list is empty and the answer is null.
std::shared_ptr<AutomaticCalibrationOrchestratorInterface> RetargetingRuntime::orchestrator(
    std::string_view source) const {
  for (const SourceOrchestrator& entry : orchestrators_) {
    if (entry.source == source) {
      return entry.orchestrator;
    }
  }
  return nullptr;
}

std::vector<TargetId> RetargetingRuntime::routes_for_source(std::string_view source) const {
  // The namespace must be spelled out, since the plain name would find this member instead of the
  // free function.
  return algorithms::routes_for_source(table_, source);
}

std::vector<RouteKey> RetargetingRuntime::routes_for_sources(std::span<const std::string> sources) const {
  return algorithms::routes_for_sources(table_, sources);
}

}  // namespace movra::algorithms
